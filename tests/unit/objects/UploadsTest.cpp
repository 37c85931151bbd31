/*
 * Exercises the parsing of multipart request bodies into upload parts, and the reading, saving and
 * ownership of the files behind them. The Upload fixture writes a body file, ties it to a request
 * and fetches the uploads collection; asking for the count then triggers the parse. Parsed parts
 * refer to byte ranges of the request's body file, while parts made with AddPart have files of
 * their own. Several tests change or delete those files, or release the request or collection,
 * between calls to see what a part still delivers.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ObjectsTestUtil.h"
#include "objects/BodyFile.h"
#include "objects/WebHeaders.h"
#include "objects/WebRequest.h"
#include "objects/WebRequestUploads.h"
#include "rynplat/files.h"

namespace {

// Save reports this one code for a target that cannot be created, a failed write, unreadable
// content and a refused target alike.
constexpr HRESULT kFailedToCreate = static_cast<HRESULT>(0x800A7532);

// A request with a Content-Type and a body file, and its uploads collection.
struct Upload {
  // The two references are held separately so that a test can drop the request or the collection
  // alone and watch the effect on the other.
  ryn::ComPtr<CWebRequest> request;
  ryn::ComPtr<CWebRequestUploads> uploads;
  std::string bodyPath;

  Upload(const TempFolder& tmp, const char* contentType, const std::string& body) {
    EXPECT_EQ(ryn::CreateObject(&request), S_OK);
    // A null contentType leaves the request without the header at all, which differs from an empty
    // value.
    if (contentType) request->Headers->AddSzA("Content-Type", contentType);
    bodyPath = tmp.Path() + "/body.bin";
    WriteFile(bodyPath, body);
    CBstrString name(bodyPath.c_str());
    // The parser reads from this file, so a test can alter what is parsed by rewriting bodyPath
    // before the first successful count.
    request->put_Filename(name);
    IWebRequestUploads* u = nullptr;
    EXPECT_EQ(request->get_Uploads(&u), S_OK);
    // Attach takes over the reference that get_Uploads returned; adding another would keep the
    // collection alive past the fixture.
    uploads = ryn::ComPtr<CWebRequestUploads>::Attach(static_cast<CWebRequestUploads*>(u));
  }
  SHORT Count() {
    SHORT n = -1;
    EXPECT_EQ(uploads->get_Count(&n), S_OK);
    return n;
  }
  // Returns a borrowed pointer that is valid only while something else, normally the collection,
  // holds the part. It is null if get_Item fails, after recording a test failure.
  CWebRequestUploadPart* Part(SHORT i) {
    IWebRequestUploadPart* p = nullptr;
    EXPECT_EQ(uploads->get_Item(i, &p), S_OK);
    if (p) p->Release();  // the collection keeps its own reference
    return static_cast<CWebRequestUploadPart*>(p);
  }
};

std::u16string Body(CWebRequestUploadPart* part) {
  BSTR b = nullptr;
  EXPECT_EQ(part->get_Body(&b), S_OK);
  return Take(b);
}

std::u16string Boundary(const char* contentType) {
  TempFolder tmp;
  Upload u(tmp, contentType, "");
  // Setting AutoParse is what fills Boundary from the Content-Type. Passing 1 and reading back
  // VARIANT_TRUE (-1) shows that a nonzero input is normalised.
  EXPECT_EQ(u.uploads->put_AutoParse(1), S_OK);
  VARIANT_BOOL on = 0;
  u.uploads->get_AutoParse(&on);
  EXPECT_EQ(on, VARIANT_TRUE);
  return Str(u.uploads->Boundary);
}

// The contents are 9 and 6 bytes long; the line break before each boundary belongs to the
// boundary, not to the content.
const char kTwoParts[] =
    "--AaB03x\r\n"
    "Content-Disposition: form-data; name=\"field\"\r\n"
    "\r\n"
    "value one\r\n"
    "--AaB03x\r\n"
    "content-disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "second\r\n"
    "--AaB03x--\r\n";

TEST(Uploads, BoundaryFromContentType) {
  // A quoted value runs to the closing quote or the end, so it may hold spaces and semicolons. An
  // unquoted one stops at a space, semicolon, control byte or non-ASCII byte. A separator with
  // nothing after it yields "--", but a missing separator yields no boundary. The split literals
  // keep "cd" from being read as further hex digits of the escape before it.
  struct Case {
    const char* contentType;
    const char16_t* boundary;
  } cases[] = {
      {"multipart/form-data; boundary=AaB03x", u"--AaB03x"},
      {"multipart/form-data; boundary=\"AaB03x\"", u"--AaB03x"},
      {"multipart/form-data; boundary=\"a b;c\"; charset=x", u"--a b;c"},
      {"multipart/form-data; boundary=\"open", u"--open"},
      {"multipart/form-data; boundary=\"\"", u"--"},
      {"multipart/form-data; boundary=abc;charset=x", u"--abc"},
      {"Multipart/Form-Data; BOUNDARY=Xy z", u"--Xy"},
      {"multipart/form-data; boundary:ab\x01"
       "cd",
       u"--ab"},
      {"multipart/form-data; boundary=ab\xC3\xA9"
       "cd",
       u"--ab"},
      {"multipart/form-data; boundary=", u"--"},
      {"multipart/form-data; boundary", u""},
      {"multipart/form-data", u""},
      {"text/plain; boundary=AaB03x", u""},
      {nullptr, u""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Boundary(c.contentType), c.boundary) << (c.contentType ? c.contentType : "none");
}

TEST(Uploads, TwoPartsWithOffsetsHeadersAndBodies) {
  TempFolder tmp;
  const std::string body = kTwoParts;
  Upload u(tmp, "multipart/form-data; boundary=AaB03x", body);
  ASSERT_EQ(u.Count(), 2);

  CWebRequestUploadPart* first = u.Part(0);
  CWebRequestUploadPart* second = u.Part(1);
  // Expected offsets come from searching the body text. End is exclusive: "value one" gives Begin
  // + 9, which leaves out the line break that follows.
  const int64_t firstBegin = static_cast<int64_t>(body.find("value one"));
  const int64_t secondBegin = static_cast<int64_t>(body.find("second"));
  EXPECT_EQ(first->Begin, firstBegin);
  EXPECT_EQ(first->End, firstBegin + 9);
  EXPECT_EQ(second->Begin, secondBegin);
  EXPECT_EQ(second->End, secondBegin + 6);
  LONG begin = 0, end = 0;
  second->get_Begin(&begin);
  second->get_End(&end);
  EXPECT_EQ(begin, secondBegin);
  EXPECT_EQ(end, secondBegin + 6);
  EXPECT_EQ(Body(first), u"value one");
  EXPECT_EQ(Body(second), u"second");
  // Parsed parts are not copied out: each names the request's body file and is told apart by its
  // range alone.
  EXPECT_EQ(Narrow(first->Filename), u.bodyPath);
  EXPECT_EQ(first->Parent, u.uploads.Get());

  // Header lines keep their case and are found by any case.
  ASSERT_EQ(second->Headers->Items.size(), 2u);
  EXPECT_EQ(Narrow(second->Headers->Items[0]->Name), "content-disposition");
  EXPECT_EQ(Narrow(second->Headers->Items[1]->Name), "Content-Type");
  const char* disposition = first->Headers->GetValueA("content-disposition");
  ASSERT_NE(disposition, nullptr);
  EXPECT_STREQ(disposition, "form-data; name=\"field\"");

  // An index outside the range must leave the output pointer untouched, here null. A valid index
  // with a null output pointer is accepted, whereas get__NewEnum answers E_POINTER to the same.
  IWebRequestUploadPart* none = nullptr;
  EXPECT_EQ(u.uploads->get_Item(2, &none), E_INVALIDARG);
  EXPECT_EQ(u.uploads->get_Item(-1, &none), E_INVALIDARG);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(u.uploads->get_Item(1, nullptr), S_OK);

  IUnknown* unknown = nullptr;
  ASSERT_EQ(u.uploads->get__NewEnum(&unknown), S_OK);
  IEnumVARIANT* e = nullptr;
  ASSERT_EQ(unknown->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(&e)), S_OK);
  unknown->Release();
  VARIANT items[3];
  ULONG fetched = 0;
  // Asking for three items when two exist gives S_FALSE with both delivered, so only the first two
  // variants are initialised and may be cleared.
  EXPECT_EQ(e->Next(3, items, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 2u);
  // The enumerator hands out the very objects that get_Item returned, not copies. Both sides are
  // compared as IDispatch pointers so that the same interface is meant.
  EXPECT_EQ(items[0].pdispVal, static_cast<IDispatch*>(first));
  EXPECT_EQ(items[1].pdispVal, static_cast<IDispatch*>(second));
  for (ULONG i = 0; i < fetched; ++i) VariantClear(&items[i]);
  e->Release();
  EXPECT_EQ(u.uploads->get__NewEnum(nullptr), E_POINTER);

  // Releasing everything leaves the request's body file alone.
  u.uploads = nullptr;
  EXPECT_TRUE(Exists(u.bodyPath));
}

TEST(Uploads, ParseShapes) {
  struct Range {
    // End may be smaller than Begin. With empty content Begin is 13, just after the blank line,
    // and End is 11, because the two bytes of line break before the boundary are always taken off.
    // Body must treat such a range as empty.
    int64_t begin, end;
    const char16_t* body;
  };
  struct Case {
    const char* name;
    std::string body;
    std::vector<Range> parts;
  };
  const std::string h = "--b\r\nA: 1\r\n\r\n";  // a boundary line and a part's headers: 13 bytes
  const Case cases[] = {
      {"boundary in any case, also mid-line",
       h + "c\r\nx--B\r\nB: 2\r\n\r\nyz\r\n--b--",
       {{13, 14, u"c"}, {30, 32, u"yz"}}},
      {"epilogue after the final boundary", h + "c\r\n--b--\r\n--b\r\n\r\nlate\r\n", {{13, 14, u"c"}}},
      {"no final boundary: to the end of the file", h + "tail\r\nmore", {{13, 23, u"tail\r\nmore"}}},
      {"cut off in the headers", "--b\r\nA: 1\r\nB: 2", {{15, 0, u""}}},
      {"headers end with the file", "--b\r\nA: 1\r\n", {{11, 11, u""}}},
      {"empty content", h + "--b\r\n\r\nz\r\n--b--", {{13, 11, u""}, {20, 21, u"z"}}},
      {"preamble is skipped", "junk\r\n" + h + "c\r\n--b--", {{19, 20, u"c"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder tmp;
    Upload u(tmp, "multipart/form-data; boundary=b", c.body);
    ASSERT_EQ(u.Count(), static_cast<SHORT>(c.parts.size()));
    for (size_t i = 0; i < c.parts.size(); ++i) {
      CWebRequestUploadPart* part = u.Part(static_cast<SHORT>(i));
      EXPECT_EQ(part->Begin, c.parts[i].begin) << i;
      EXPECT_EQ(part->End, c.parts[i].end) << i;
      EXPECT_EQ(Body(part), c.parts[i].body) << i;
    }
  }
}

TEST(Uploads, ParsesAgainOnlyWhileNoPartIsFound) {
  TempFolder tmp;
  Upload u(tmp, "multipart/form-data; boundary=AaB03x", "no boundary here\r\n");
  EXPECT_EQ(u.Count(), 0);
  IWebRequestUploadPart* none = nullptr;
  // Looking up an item in a collection that found no parts fails like any other index out of
  // range.
  EXPECT_EQ(u.uploads->get_Item(0, &none), E_INVALIDARG);
  WriteFile(u.bodyPath, kTwoParts);
  EXPECT_EQ(u.Count(), 2) << "the file is read again";
  WriteFile(u.bodyPath, std::string(kTwoParts) + std::string(kTwoParts));
  EXPECT_EQ(u.Count(), 2) << "parts found stay; no second parse";

  // Not multipart: nothing, however often asked.
  Upload plain(tmp, "text/plain", kTwoParts);
  EXPECT_EQ(plain.Count(), 0);
  EXPECT_EQ(plain.Count(), 0);
  EXPECT_TRUE(plain.uploads->Boundary.IsEmpty());
}

TEST(Uploads, PartsAreCappedAtWhatCountCanReport) {
  TempFolder tmp;
  std::string body;
  // Each round adds a complete 10-byte part without headers. 33000 of them exceed 32767, the
  // largest count a SHORT can hold.
  for (int i = 0; i < 33000; ++i) body += "--b\r\n\r\nx\r\n";
  Upload u(tmp, "multipart/form-data; boundary=b", body);
  EXPECT_EQ(u.Count(), 32767);
  // 32766 is the highest index, as counting starts at 0.
  CWebRequestUploadPart* last = u.Part(32766);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(Body(last), u"x") << "the last part ends before the boundary that was not taken";
  // The cap holds for streamed parts as well, and AddPart signals it with null, so its callers
  // have to check the result.
  EXPECT_EQ(u.uploads->AddPart(), nullptr);
}

// A part keeps at most 100 header lines and 16384 bytes of them; the rest of
// its header block is skipped, its content is where it was, and the next
// part counts afresh.
TEST(Uploads, PartHeadersAreLimitedPerPart) {
  // Pads or cuts each line to exactly length bytes, not counting its line break. With length 10
  // the first line is "H0: vvvvvv".
  auto lines = [](int n, size_t length) {
    std::string block;
    for (int i = 0; i < n; ++i) {
      std::string line = "H" + std::to_string(i) + ": ";
      line.resize(length, 'v');
      block += line + "\r\n";
    }
    return block;
  };
  // Each of these lines has an empty name and an empty value, so the line limit has to stop them
  // long before the byte limit does.
  std::string separators;
  for (int i = 0; i < 1000000; ++i) separators += ": \r\n";
  // The line break is not charged: a single line of 16384 bytes still fits. Once a line goes over
  // the byte limit, the shorter ones after it are dropped too, hence 0 kept for 16385 bytes
  // followed by three short lines. A line without a separator uses up neither limit.
  struct Case {
    const char* name;
    std::string headers;
    size_t kept;
    const char* firstName;
  } const cases[] = {
      {"150 short lines", lines(150, 10), 100, "H0"},
      {"exactly 100 lines", lines(100, 10), 100, "H0"},
      {"40 lines of 500 bytes", lines(40, 500), 32, "H0"},  // 32 * 500 = 16000; one more is beyond 16384
      {"one line of 16384 bytes", lines(1, 16384), 1, "H0"},
      {"one line beyond 16384 bytes, then short ones", lines(1, 16385) + lines(3, 10), 0, nullptr},
      {"a million lines of only a separator", separators, 100, ""},
      {"lines without a separator cost nothing", std::string(120, 'x') + "\r\n" + lines(5, 10), 5, "H0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder tmp;
    // The second part has three headers of its own, which shows that the limits used up by the
    // first part do not carry over.
    const std::string body = "--b\r\n" + c.headers + "\r\ncontent\r\n--b\r\n" + lines(3, 10) + "\r\nz\r\n--b--";
    Upload u(tmp, "multipart/form-data; boundary=b", body);
    ASSERT_EQ(u.Count(), 2);
    CWebRequestUploadPart* first = u.Part(0);
    EXPECT_EQ(first->Headers->Items.size(), c.kept);
    if (c.firstName) {
      EXPECT_EQ(Narrow(first->Headers->Items[0]->Name), c.firstName);
    }
    EXPECT_EQ(first->Begin, static_cast<int64_t>(body.find("content")));
    EXPECT_EQ(Body(first), u"content");
    EXPECT_EQ(u.Part(1)->Headers->Items.size(), 3u);
    EXPECT_EQ(Body(u.Part(1)), u"z");
  }
}

TEST(Uploads, SaveCopiesExactlyAndReportsEveryFailure) {
  TempFolder tmp;
  // The explicit length of 15 is needed because the text holds a NUL. It also ends in a line break
  // of its own, so only the one directly before the boundary may be removed.
  const std::string content("bin\0ary\r\nline\r\n", 15);
  Upload u(tmp, "multipart/form-data; boundary=b", "--b\r\n\r\n" + content + "\r\n--b--\r\n");
  ASSERT_EQ(u.Count(), 1);
  CWebRequestUploadPart* part = u.Part(0);

  const std::string target = tmp.Path() + "/saved.bin";
  // The old file is longer than the content, so leftover bytes would show if Save did not truncate
  // it.
  WriteFile(target, "an older and longer file that is replaced");
  CBstrString targetName(target.c_str());
  EXPECT_EQ(part->Save(targetName), S_OK);
  EXPECT_EQ(ReadFile(target), content);

  // The target cannot be created.
  CBstrString missing((tmp.Path() + "/no/such/folder/x").c_str());
  EXPECT_EQ(part->Save(missing), kFailedToCreate);
  // Besides its return code, a failed Save leaves an error object for the thread, carrying the
  // description and the class of the part.
  IErrorInfo* info = nullptr;
  ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
  BSTR description = nullptr;
  info->GetDescription(&description);
  EXPECT_EQ(Take(description), u"Failed to create file.");
  GUID guid;
  info->GetGUID(&guid);
  EXPECT_EQ(guid, CLSID_WebRequestUploadPart);
  info->Release();
  // A null name is reported as a failure like any other target that cannot be created.
  EXPECT_EQ(part->Save(nullptr), kFailedToCreate);

  // A write that fails.
  if (Exists("/dev/full")) {
    CBstrString full("/dev/full");
    EXPECT_EQ(part->Save(full), kFailedToCreate);
  }

  // Content that cannot be read back: no target is made.
  const std::string notMade = tmp.Path() + "/not-made.bin";
  CBstrString notMadeName(notMade.c_str());
  // The part's content begins at byte 7, after the boundary line and the blank line, while the
  // file now has only 5 bytes.
  WriteFile(u.bodyPath, "short");
  EXPECT_EQ(part->Save(notMadeName), kFailedToCreate) << "the file ends before the content";
  unlink(u.bodyPath.c_str());
  // Clears the target name so that the Exists check below speaks only for the Save whose source
  // file is gone.
  unlink(notMade.c_str());
  EXPECT_EQ(part->Save(notMadeName), kFailedToCreate);
  EXPECT_FALSE(Exists(notMade));
  // Reading the body of a vanished file is no error: get_Body still returns S_OK, with empty text.
  EXPECT_EQ(Body(part), u"");
  unlink(target.c_str());
}

// Saving a part into the file its content lives in would truncate that file
// before the copy and lose every part: refused whatever name leads there.
TEST(Uploads, SaveIntoItsOwnContentFileIsRefusedAndTouchesNothing) {
  TempFolder tmp;
  const std::string body = kTwoParts;
  Upload u(tmp, "multipart/form-data; boundary=AaB03x", body);
  ASSERT_EQ(u.Count(), 2);
  CWebRequestUploadPart* parsed = u.Part(1);
  const std::string hardLink = tmp.Path() + "/hard";
  const std::string symLink = tmp.Path() + "/sym";
  // A hard link, a symbolic link and a path with a backslash separator all differ in spelling from
  // bodyPath yet lead to the same file, so comparing names alone would not catch them.
  ASSERT_EQ(link(u.bodyPath.c_str(), hardLink.c_str()), 0);
  ASSERT_EQ(symlink(u.bodyPath.c_str(), symLink.c_str()), 0);
  std::string backslashed = u.bodyPath;
  backslashed.replace(backslashed.rfind('/'), 1, "\\");
  for (const std::string& target : {u.bodyPath, hardLink, symLink, backslashed}) {
    CBstrString name(target.c_str());
    EXPECT_EQ(parsed->Save(name), kFailedToCreate) << target;
    // The whole body is compared after each refusal, since a truncation would damage both parts
    // and not just the one being saved.
    EXPECT_EQ(ReadFile(u.bodyPath), body) << target;
  }
  EXPECT_EQ(Body(u.Part(0)), u"value one");

  // A streamed part and its own file.
  CWebRequestUploadPart* streamed = u.uploads->AddPart();
  ASSERT_NE(streamed, nullptr);
  const std::string own = tmp.Path() + "/own.bin";
  WriteFile(own, "streamed");
  streamed->Filename = CBstrString(own.c_str());
  // 8 is the length of "streamed"; Begin is left as AddPart made it, so the range covers the whole
  // file.
  streamed->End = 8;
  CBstrString ownName(own.c_str());
  EXPECT_EQ(streamed->Save(ownName), kFailedToCreate);
  EXPECT_EQ(ReadFile(own), "streamed");

  // Another part's file is an ordinary target.
  EXPECT_EQ(parsed->Save(ownName), S_OK);
  EXPECT_EQ(ReadFile(own), "second");
}

TEST(Uploads, PartsWithoutARequestHaveNoContent) {
  TempFolder tmp;
  const std::string target = tmp.Path() + "/t";
  CBstrString targetName(target.c_str());

  // Made by the host: nothing behind it.
  ryn::ComPtr<CWebRequestUploadPart> lone;
  // The part has a name, a range and an existing file, but no collection or request. Save then
  // returns S_OK without creating the target, so S_OK alone does not prove that a file was
  // written.
  ASSERT_EQ(ryn::CreateObject(&lone), S_OK);
  CBstrString some((tmp.Path() + "/some").c_str());
  WriteFile(tmp.Path() + "/some", "data");
  lone->put_Filename(some);
  lone->End = 4;
  EXPECT_EQ(lone->Save(targetName), S_OK);
  EXPECT_FALSE(Exists(target));
  EXPECT_EQ(Body(lone.Get()), u"");
  // A collection created without a request counts 0 parts and accepts AutoParse, but has no
  // Content-Type to take a boundary from.
  ryn::ComPtr<CWebRequestUploads> hostMade;
  ASSERT_EQ(ryn::CreateObject(&hostMade), S_OK);
  SHORT n = -1;
  EXPECT_EQ(hostMade->get_Count(&n), S_OK);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(hostMade->put_AutoParse(VARIANT_TRUE), S_OK);
  EXPECT_TRUE(hostMade->Boundary.IsEmpty());

  // The request went away: its parts yield nothing more.
  ryn::ComPtr<CWebRequestUploadPart> orphan;
  {
    Upload u(tmp, "multipart/form-data; boundary=AaB03x", kTwoParts);
    ASSERT_EQ(u.Count(), 2);
    // Holds a reference of its own, so the part outlives both the request and the collection when
    // this block ends.
    orphan = ryn::ComPtr<CWebRequestUploadPart>(u.Part(0));
    // The collection does not keep its request alive. Its Request pointer has to be cleared when
    // the request goes, or the parts would follow a dangling pointer.
    u.request = nullptr;
    EXPECT_EQ(u.uploads->Request, nullptr);
    EXPECT_EQ(Body(orphan.Get()), u"");
    EXPECT_EQ(orphan->Save(targetName), S_OK);
  }
  EXPECT_EQ(orphan->Parent, nullptr) << "cleared by the collection's destruction";
  EXPECT_FALSE(Exists(target));
}

// What the engine does with a streamed part: a file of its own, Begin 0,
// End the bytes written, the handle closed by CloseHandles.
TEST(Uploads, StreamedPartFilesHandlesAndOwnership) {
  TempFolder tmp;
  Upload u(tmp, "multipart/form-data; boundary=b", "");
  CWebRequestUploadPart* part = u.uploads->AddPart();
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(part->Parent, u.uploads.Get());
  // Setting the field directly bypasses put_Filename and its deletion of an owned file. OwnsFile
  // must then be set too, or the temporary file would stay behind.
  part->Filename = MakeTempBodyFile();
  part->OwnsFile = TRUE;
  const std::string owned = Narrow(part->Filename);
  part->FileHandle = CreateFileW(part->Filename, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(part->FileHandle, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  // This overload is the platform call on a handle; the two-argument WriteFile used elsewhere is
  // the test helper that writes a whole file by path.
  ASSERT_TRUE(WriteFile(part->FileHandle, "streamed", 8, &written, nullptr));
  part->End = written;
  // CloseHandles resets the field, so the old value is kept here. The write through it must fail,
  // which shows that the handle was really closed and not merely forgotten.
  const HANDLE handle = part->FileHandle;
  u.uploads->CloseHandles();
  EXPECT_EQ(part->FileHandle, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(WriteFile(handle, "x", 1, &written, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  SHORT n = 0;
  u.uploads->get_Count(&n);
  EXPECT_EQ(n, 1) << "streamed parts are not parsed over";
  EXPECT_EQ(Body(part), u"streamed");

  // The same name deletes nothing; another name deletes the owned file.
  CBstrString same(part->Filename);
  EXPECT_EQ(part->put_Filename(same), S_OK);
  EXPECT_TRUE(Exists(owned));
  EXPECT_TRUE(part->OwnsFile);
  const std::string hostFile = tmp.Path() + "/host.txt";
  WriteFile(hostFile, "kept");
  CBstrString hostName(hostFile.c_str());
  // Giving the part another name deletes the file it owned and ends the ownership, so the host's
  // file survives the part's destruction.
  EXPECT_EQ(part->put_Filename(hostName), S_OK);
  EXPECT_FALSE(Exists(owned));
  EXPECT_FALSE(part->OwnsFile);

  // A second part owns its file until it is destroyed; a host-named one is kept.
  CWebRequestUploadPart* second = u.uploads->AddPart();
  second->Filename = MakeTempBodyFile();
  second->OwnsFile = TRUE;
  // The handle is left open on purpose: destroying the part has to remove its file even when
  // CloseHandles was never called.
  second->FileHandle = CreateFileW(second->Filename, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  const std::string secondFile = Narrow(second->Filename);
  // Both references are dropped before the checks, so that nothing in the fixture keeps the parts
  // alive.
  u.uploads = nullptr;
  u.request = nullptr;
  EXPECT_FALSE(Exists(secondFile));
  EXPECT_TRUE(Exists(hostFile));
  EXPECT_TRUE(Exists(u.bodyPath));
}

TEST(Uploads, FindNoCase) {
  // Null and empty texts give no match, and neither does searching for the character 0, where
  // strchr would return the terminator.
  EXPECT_EQ(FindCharNoCase("", 'a'), nullptr);
  EXPECT_EQ(FindCharNoCase(nullptr, 'a'), nullptr);
  EXPECT_EQ(FindCharNoCase("abc", 0), nullptr);
  const char* text = "xxBoUnDaRy=1";
  EXPECT_EQ(FindCharNoCase(text, 'b'), text + 2);
  EXPECT_EQ(FindCharNoCase(text, 'Y'), text + 9);
  const char* latin = "\xE9\xC9";
  EXPECT_EQ(FindCharNoCase(latin, 0xC9), latin + 1) << "non-ASCII bytes compare as they are";

  // "bbboundary" needs the search to start again after false starts at 0 and 1. An empty needle
  // finds nothing, unlike with strstr. In the last case 0xC9 at offset 0 must not match 0xE9, so
  // the result is 2.
  struct Case {
    const char* text;
    const char* needle;
    long at;  // -1: none
  } cases[] = {
      {"multipart/Form-Data; x", "multipart/form-data", 0},
      {"bbboundary", "boundary", 2},
      {"bounda", "boundary", -1},
      {"abc", "", -1},
      {"", "a", -1},
      {"\xC9t\xE9", "\xE9", 2},
  };
  for (const Case& c : cases) {
    const char* found = FindStringNoCase(c.text, c.needle);
    EXPECT_EQ(found ? found - c.text : -1, c.at) << c.text << " / " << c.needle;
  }
}

}  // namespace
