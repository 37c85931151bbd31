/*
 * Tests CWebResponse without a server or user: status line, body files, delivery mode, redirects,
 * script markers, tag and zlib compression. The tests go through the COM-style setters and
 * getters, but also read and set public fields to reach states directly. For bodies, Filename and
 * CompressedFilename name the files, while BodyIsTemp and CompressedIsTemp decide whether the
 * response may delete them. Compress needs a z_stream that the test has initialised first.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include "ObjectsTestUtil.h"
#include "objects/WebHeaders.h"
#include "objects/WebResponse.h"

namespace {

int g_notAServer;  // stands for a server object; never followed

ryn::ComPtr<CWebResponse> MakeResponse() {
  ryn::ComPtr<CWebResponse> r;
  EXPECT_EQ(ryn::CreateObject(&r), S_OK);
  return r;
}

std::u16string Get(CWebResponse* r, HRESULT (STDMETHODCALLTYPE CWebResponse::*getter)(BSTR*)) {
  BSTR b = nullptr;
  EXPECT_EQ((r->*getter)(&b), S_OK);
  return Take(b);
}

// Two lower-case digits per byte, high half first, so 0xda becomes "da". Without the unsigned cast
// a byte of 0x80 or more could be negative where char is signed, and the shifted value would index
// before the table.
std::string Hex(const CByteBuffer& b) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (uint32_t i = 0; i < b.GetLength(); ++i) {
    const unsigned char c = static_cast<unsigned char>(b.GetData()[i]);
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

TEST(Response, Defaults) {
  auto r = MakeResponse();
  // The locals in this test start at values other than the expected defaults, so a getter that
  // writes nothing is noticed.
  StatusCodes code = OK;
  r->get_StatusCode(&code);
  EXPECT_EQ(code, 0);
  // Empty version, blank, code 0, blank, empty text: the two blanks are there even when the parts
  // are empty.
  EXPECT_EQ(Get(r.Get(), &CWebResponse::get_StatusLine), u" 0 ");
  EXPECT_EQ(Get(r.Get(), &CWebResponse::get_StatusText), u"");
  EXPECT_EQ(Get(r.Get(), &CWebResponse::get_Body), u"");
  LONG end = 0;
  r->get_RangeEnd(&end);
  EXPECT_EQ(end, -1);
  DeliveryEnum delivery = Manual;
  r->get_Delivery(&delivery);
  EXPECT_EQ(delivery, Automatic);
  TransferEncodingsEnum te = ChunkedEncoding;
  r->get_TransferEncoding(&te);
  EXPECT_EQ(te, NoEncoding);
}

// The code is stored unchecked, so 299, 0 and -7 stay as given, while the text is looked up and
// falls back to "Unknown status code". Setting the code replaces any text set before it, so a
// custom text has to be set after the code.
TEST(Response, StatusTextTable) {
  struct Case {
    LONG code;
    const char16_t* text;
  } cases[] = {
      {200, u"OK"},
      {203, u"Non-Authoritative Information"},
      {302, u"Moved Temporarily"},
      {408, u"Request Time-out"},
      {412, u"Preconfition Failed"},
      {414, u"Request URI Too Large"},
      {416, u"Unknown status code"},
      {505, u"HTTP Version not supported"},
      {299, u"Unknown status code"},
      {0, u"Unknown status code"},
      {-7, u"Unknown status code"},
  };
  for (const Case& c : cases) {
    auto r = MakeResponse();
    Text custom(u"Custom");
    r->put_StatusText(custom);
    EXPECT_EQ(r->StatusCode, 0) << "the text alone changes no code";
    EXPECT_EQ(r->put_StatusCode(static_cast<StatusCodes>(c.code)), S_OK);
    EXPECT_EQ(r->StatusCode, c.code);
    EXPECT_EQ(Get(r.Get(), &CWebResponse::get_StatusText), c.text) << c.code;
  }
}

// The version ends at the first blank, further blanks before the code and before the text are
// skipped, and blanks inside the text stay. Code and text change only if a blank follows the code:
// "HTTP/1.0 204" sets just the version, while "HTTP/1.0 204 " also sets 204 and an empty text.
// Without a blank nothing changes. The code is read as far as its digits go, so "-12x" gives -12
// and "abc" gives 0.
TEST(Response, StatusLineSplitting) {
  struct Case {
    const char16_t* line;
    const char16_t* version;
    LONG code;
    const char16_t* text;
  } cases[] = {
      {u"HTTP/1.0 500 Server Error", u"HTTP/1.0", 500, u"Server Error"},
      {u"HTTP/1.1   404    Gone  Fishing\r\n", u"HTTP/1.1", 404, u"Gone  Fishing\r\n"},
      {u"HTTP/1.0 204", u"HTTP/1.0", 1, u"old"},
      {u"HTTP/1.0 204 ", u"HTTP/1.0", 204, u""},
      {u"NoBlankAtAll", u"v", 1, u"old"},
      {u"", u"v", 1, u"old"},
      {u"X abc def", u"X", 0, u"def"},
      {u" 301 Moved", u"", 301, u"Moved"},
      {u"V -12x t", u"V", -12, u"t"},
  };
  for (const Case& c : cases) {
    auto r = MakeResponse();
    // Known old values, so the rows can tell a part left alone from a part set to empty.
    r->HttpVersion = u"v";
    r->StatusCode = 1;
    r->StatusText = u"old";
    Text line(c.line);
    EXPECT_EQ(r->put_StatusLine(line), S_OK);
    EXPECT_EQ(Str(r->HttpVersion), c.version) << Narrow(line);
    EXPECT_EQ(r->StatusCode, c.code) << Narrow(line);
    EXPECT_EQ(Str(r->StatusText), c.text) << Narrow(line);
  }
  auto r = MakeResponse();
  Text line(u"HTTP/1.1 201 Made");
  r->put_StatusLine(line);
  EXPECT_EQ(Get(r.Get(), &CWebResponse::get_StatusLine), u"HTTP/1.1 201 Made");
}

TEST(Response, TemporaryBodyFile) {
  TempFolder tmp;
  auto r = MakeResponse();
  // The euro sign is one UTF-16 unit but three bytes in the file, so this shows the body being
  // stored as UTF-8 and converted back on reading.
  Text body(u"hello \u20ac");
  ASSERT_EQ(r->put_Body(body), S_OK);
  EXPECT_TRUE(r->FilenameSet);
  EXPECT_TRUE(r->BodyIsTemp);
  const std::string name = Narrow(r->Filename);
  ASSERT_EQ(name.rfind(tmp.Path() + "/RYN", 0), 0u) << name;
  struct stat st;
  ASSERT_EQ(stat(name.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFile(name), "hello \xE2\x82\xAC");
  EXPECT_EQ(Get(r.Get(), &CWebResponse::get_Body), u"hello \u20ac");
  // With no compressed copy made, the compressed name is simply the body's own name.
  EXPECT_STREQ(r->CompressedFilename.GetData(), name.c_str());

  // An empty body must truncate the same file, or the old text would be read back.
  Text empty(u"");
  ASSERT_EQ(r->put_Body(empty), S_OK);
  EXPECT_EQ(ReadFile(name), "");
  EXPECT_EQ(Get(r.Get(), &CWebResponse::get_Body), u"");

  // Cleared by hand to show that put_Filename sets the flag again even when the name is unchanged.
  r->FilenameSet = FALSE;
  Text same(r->Filename.Bstr);
  r->put_Filename(same);
  EXPECT_TRUE(r->FilenameSet);
  EXPECT_TRUE(r->BodyIsTemp) << "the same name changes nothing else";
  EXPECT_TRUE(Exists(name));
  r = nullptr;
  EXPECT_FALSE(Exists(name)) << "deleted with its owner";
}

TEST(Response, NewFilenameDeletesTemporaryBodyAndCompressedFiles) {
  TempFolder tmp;
  auto r = MakeResponse();
  ASSERT_TRUE(r->CreateTempBodyFile());
  const std::string body = Narrow(r->Filename);
  const std::string compressed = tmp.Path() + "/compressed.tmp";
  WriteFile(compressed, "z");
  // Puts the response in the state it has with a compressed copy of its own: another name, and the
  // flag that allows deletion.
  r->CompressedFilename.Clear();
  r->CompressedFilename.AppendString(compressed.c_str());
  r->CompressedIsTemp = TRUE;

  const std::string hostFile = tmp.Path() + "/host.html";
  WriteFile(hostFile, "original");
  CBstrString name(hostFile.c_str());
  // One new name ends the ownership of both files: each is deleted, both flags are cleared and the
  // compressed name follows the new body name.
  r->put_Filename(name);
  EXPECT_FALSE(Exists(body));
  EXPECT_FALSE(Exists(compressed));
  EXPECT_FALSE(r->BodyIsTemp);
  EXPECT_FALSE(r->CompressedIsTemp);
  EXPECT_STREQ(r->CompressedFilename.GetData(), hostFile.c_str());

  Text text(u"rewritten");
  ASSERT_EQ(r->put_Body(text), S_OK) << "a file the host named is written";
  EXPECT_EQ(ReadFile(hostFile), "rewritten");
  r = nullptr;
  EXPECT_TRUE(Exists(hostFile)) << "and never deleted";
}

TEST(Response, DocumentOfTheResponderIsNeverOverwritten) {
  TempFolder tmp;
  const std::string document = tmp.Path() + "/index.htm";
  WriteFile(document, "<html>document</html>");
  auto r = MakeResponse();
  CBstrString name(document.c_str());
  // Unlike put_Filename, this names a file that may be read as the body but not written. The
  // put_Body below therefore moves to a fresh temporary file, whereas a name given through
  // put_Filename is written in place.
  ASSERT_EQ(r->SetDocumentFilename(name), S_OK);
  EXPECT_EQ(Get(r.Get(), &CWebResponse::get_Body), u"<html>document</html>");

  Text text(u"host text");
  ASSERT_EQ(r->put_Body(text), S_OK);
  EXPECT_EQ(ReadFile(document), "<html>document</html>");
  EXPECT_TRUE(r->BodyIsTemp);
  EXPECT_NE(Narrow(r->Filename), document);
  EXPECT_EQ(Get(r.Get(), &CWebResponse::get_Body), u"host text");
  r = nullptr;
  EXPECT_TRUE(Exists(document));
}

TEST(Response, PutBodyReportsFailures) {
  TempFolder tmp;
  auto r = MakeResponse();
  CBstrString folder(tmp.Path().c_str());
  // A name set this way is written as it stands; there is no fallback to a temporary file when
  // that fails.
  r->put_Filename(folder);
  Text text(u"x");
  EXPECT_EQ(r->put_Body(text), E_FAIL);

  // A full device: the open succeeds and the write fails.
  if (Exists("/dev/full")) {
    CBstrString full("/dev/full");
    r->put_Filename(full);
    EXPECT_EQ(r->put_Body(text), E_FAIL);
    r->Server = reinterpret_cast<CrynWebServerCom*>(&g_notAServer);  // only chooses the error
    // The server pointer turns the plain E_FAIL into 0x800A0000 plus 0x7B, which is 123.
    EXPECT_EQ(r->put_Body(text), static_cast<HRESULT>(0x800A007B));
    r->Server = nullptr;
  }
}

TEST(Response, DeliveryAndSendWithoutUser) {
  auto r = MakeResponse();
  EXPECT_EQ(r->put_Delivery(Manual), S_OK);
  // Manual was set first because it differs from the default, so a reset by the failed Send would
  // show.
  EXPECT_EQ(r->Send(), E_FAIL);
  EXPECT_EQ(r->Delivery, Manual) << "Send without a user changes nothing";
  Text data(u"chunk");
  EXPECT_EQ(r->SendChunk(data), E_FAIL);
  EXPECT_EQ(r->SendHeaders(), E_FAIL);

  // Only the handles' presence counts here; they are taken away again before
  // the response would close them.
  r->CgiThread = reinterpret_cast<HANDLE>(0x1234);
  // Refused while a CGI thread is present, and the old mode stays. 0x7538 is 30008, added to
  // 0x800A0000.
  EXPECT_EQ(r->put_Delivery(Automatic), static_cast<HRESULT>(0x800A7538));
  EXPECT_EQ(r->Delivery, Manual);
  IErrorInfo* info = nullptr;
  ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
  BSTR description = nullptr;
  info->GetDescription(&description);
  EXPECT_EQ(Take(description), u"Cannot set to Automatic when CGI script is executed.");
  info->Release();
  r->CgiThread = nullptr;
  r->IsapiThread = reinterpret_cast<HANDLE>(0x1234);
  EXPECT_EQ(r->put_Delivery(Automatic), S_OK) << "a running extension does not block it";
  r->IsapiThread = nullptr;
  EXPECT_EQ(r->put_Delivery(static_cast<DeliveryEnum>(7)), S_OK) << "unchecked";
  EXPECT_EQ(r->Delivery, 7);
}

// The second argument picks the status: a non-zero number or True gives 302, while zero, False, a
// missing argument and text, even "1", give 301. By-reference values are followed to what they
// point at.
TEST(Response, Redirect) {
  // By-reference cases point at these locals, which must outlive the Redirect calls in the loop.
  SHORT one = 1;
  BYTE byteOne = 1;
  LONG zero = 0;
  // VARIANT_TRUE is -1, so the check has to be for non-zero and not for 1.
  VARIANT_BOOL yes = VARIANT_TRUE;
  struct Case {
    const char* label;
    // A plain function pointer, which only lambdas without captures convert to; that is why the
    // locals are passed in as arguments.
    Var (*make)(SHORT*, BYTE*, LONG*, VARIANT_BOOL*);
    LONG code;
  } cases[] = {
      {"missing", [](SHORT*, BYTE*, LONG*, VARIANT_BOOL*) { return Var::Missing(); }, 301},
      {"I2 1", [](SHORT*, BYTE*, LONG*, VARIANT_BOOL*) { return VarI2(1); }, 302},
      {"I4 1", [](SHORT*, BYTE*, LONG*, VARIANT_BOOL*) { return VarI4(1); }, 302},
      {"I4 0", [](SHORT*, BYTE*, LONG*, VARIANT_BOOL*) { return VarI4(0); }, 301},
      {"text", [](SHORT*, BYTE*, LONG*, VARIANT_BOOL*) { return VarBstr(u"1"); }, 301},
      {"True", [](SHORT*, BYTE*, LONG*, VARIANT_BOOL*) { return VarBool(true); }, 302},
      {"False", [](SHORT*, BYTE*, LONG*, VARIANT_BOOL*) { return VarBool(false); }, 301},
      {"UI1 1",
       [](SHORT*, BYTE*, LONG*, VARIANT_BOOL*) {
         Var v;
         v.v.vt = VT_UI1;
         v.v.bVal = 1;
         return v;
       },
       302},
      {"I2 by reference",
       [](SHORT* s, BYTE*, LONG*, VARIANT_BOOL*) {
         Var v;
         v.v.vt = VT_I2 | VT_BYREF;
         v.v.piVal = s;
         return v;
       },
       302},
      {"UI1 by reference reads one byte",
       [](SHORT*, BYTE* b, LONG*, VARIANT_BOOL*) {
         Var v;
         v.v.vt = VT_UI1 | VT_BYREF;
         // Only one byte is valid behind this pointer. Reading it as a wider type would take in
         // neighbouring memory.
         v.v.pbVal = b;
         return v;
       },
       302},
      {"I4 0 by reference",
       [](SHORT*, BYTE*, LONG* l, VARIANT_BOOL*) {
         Var v;
         v.v.vt = VT_I4 | VT_BYREF;
         v.v.plVal = l;
         return v;
       },
       301},
      {"True by reference",
       [](SHORT*, BYTE*, LONG*, VARIANT_BOOL* b) {
         Var v;
         v.v.vt = VT_BOOL | VT_BYREF;
         v.v.pboolVal = b;
         return v;
       },
       302},
  };
  for (const auto& c : cases) {
    // A new response for each case, because Redirect appends a Location header and the loop
    // expects exactly one.
    auto r = MakeResponse();
    Var arg = c.make(&one, &byteOne, &zero, &yes);
    Text url(u"/new/place");
    ASSERT_EQ(r->Redirect(url, arg.v), S_OK) << c.label;
    EXPECT_EQ(r->StatusCode, c.code) << c.label;
    EXPECT_EQ(Str(r->StatusText), c.code == 302 ? u"Moved Temporarily" : u"Moved Permanently") << c.label;
    ASSERT_EQ(r->Headers->Items.size(), 1u);
    EXPECT_EQ(Narrow(r->Headers->Items[0]->Name), "Location");
    EXPECT_EQ(Narrow(r->Headers->Items[0]->Value), "/new/place");
  }

  auto r = MakeResponse();
  Text a(u"/a"), b(u"/b");
  // Headers add up while the status is overwritten: after both calls there are two Location
  // entries, "/a" then "/b", and the code is 301 from the second.
  r->Redirect(a, VarI2(1).v);
  r->Redirect(b, Var::Missing().v);
  EXPECT_EQ(r->StatusCode, 301) << "the second status stays";
  ASSERT_EQ(r->Headers->Items.size(), 2u);
  EXPECT_EQ(Narrow(r->Headers->Items[1]->Value), "/b");
}

TEST(Response, ScriptMarkers) {
  auto r = MakeResponse();
  Text begin(u"<%"), end(u"%>"), none(u"");
  r->put_ScriptBegin(begin);
  r->put_ScriptEnd(end);
  EXPECT_EQ(Get(r.Get(), &CWebResponse::get_ScriptBegin), u"<%");
  EXPECT_EQ(Get(r.Get(), &CWebResponse::get_ScriptEnd), u"%>");
  // The marker's stored length is checked apart from its text, since a length of 0 is what turns
  // it off.
  EXPECT_EQ(r->ScriptBegin.GetLength(), 2u);
  r->put_ScriptBegin(none);
  EXPECT_EQ(Get(r.Get(), &CWebResponse::get_ScriptBegin), u"");
  EXPECT_EQ(r->ScriptBegin.GetLength(), 0u) << "an empty text turns the marker off";
}

TEST(Response, TagReleasesItsObjects) {
  ValueObject object(1);
  Var v;
  v.v.vt = VT_DISPATCH;
  v.v.pdispVal = &object;
  // Counts the pointer stored in v, which brings refs to 2 before the response sees it. Each
  // put_Tag with the object then adds one, giving 3, and replacing the tag or destroying the
  // response brings it back to 2.
  object.AddRef();
  {
    auto r = MakeResponse();
    r->put_Tag(v.v);
    EXPECT_EQ(object.refs, 3);
    r->put_Tag(VarI4(3).v);
    EXPECT_EQ(object.refs, 2) << "replacing the tag releases the object";
    r->put_Tag(v.v);
    EXPECT_EQ(object.refs, 3);
  }
  EXPECT_EQ(object.refs, 2) << "destroying the response releases the last value";
}

TEST(Response, CompressGivesZlibStream) {
  // Input pieces and the exact stream expected from them. Comparing every byte pins the header,
  // the compression level and the trailing checksum, and empty input still has to give a complete
  // stream of 8 bytes.
  struct Case {
    std::vector<std::string> pieces;
    std::string hex;  // whole stream
  } cases[] = {
      {{"abc"}, "78da4b4c4a0600024d0127"},
      {{""}, "78da030000000001"},
  };
  for (const Case& c : cases) {
    auto r = MakeResponse();
    // The braces zero the structure, which deflateInit needs: it reads the allocator fields, and
    // null there selects zlib's own allocator.
    r->DeflateStream = new z_stream{};
    ASSERT_EQ(deflateInit(r->DeflateStream, 9), Z_OK);
    CByteBuffer out;
    // Only the last piece carries the final flag, which ends the stream; without it the trailer
    // would be missing.
    for (size_t i = 0; i < c.pieces.size(); ++i)
      r->Compress(c.pieces[i].data(), static_cast<ULONG>(c.pieces[i].size()), &out, i + 1 == c.pieces.size());
    EXPECT_EQ(Hex(out), c.hex);
  }

  // Pieces larger than the work area, with partial flushes between them,
  // still inflate to the input.
  auto r = MakeResponse();
  r->DeflateStream = new z_stream{};
  ASSERT_EQ(deflateInit(r->DeflateStream, 9), Z_OK);
  std::string input;
  // Repeats every 251 bytes, as 251 is prime and does not divide 7919. The largest product, 19999
  // * 7919, is about 158 million and fits in an int.
  for (int i = 0; i < 20000; ++i) input += static_cast<char>((i * 7919) % 251);
  CByteBuffer out;
  // 12000 bytes without the final flag, then the other 8000 with it, both through the same
  // z_stream, so its state has to carry over between calls.
  r->Compress(input.data(), 12000, &out, false);
  r->Compress(input.data() + 12000, static_cast<ULONG>(input.size() - 12000), &out, true);
  // The 16 spare bytes let output that is slightly too long show up as a wrong size and content
  // rather than as a buffer error.
  std::string inflated(input.size() + 16, '\0');
  uLongf size = inflated.size();
  // uncompress gives Z_OK only for a complete stream with a matching checksum, and sets size to
  // the bytes really written, which the resize below relies on.
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(inflated.data()), &size, reinterpret_cast<const Bytef*>(out.GetData()),
                       out.GetLength()),
            Z_OK);
  inflated.resize(size);
  EXPECT_EQ(inflated, input);
}

}  // namespace
