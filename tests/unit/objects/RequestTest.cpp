/*
 * Tests CWebRequest by setting a raw target or body and reading back the views derived from it,
 * and tests UrlDecode and CrackURL directly. MakeRequest builds a request without a server; Get
 * and Entries turn getters and header collections into plain values to compare. The body lives in
 * a file: put_Body writes to the one Filename names, or to a temporary file that the request owns
 * and deletes. Collections handed out by getters carry a reference, so the tests release them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "ObjectsTestUtil.h"
#include "objects/WebHeaders.h"
#include "objects/WebRequest.h"
#include "objects/WebRequestUploads.h"

namespace {

int g_notAServer;  // stands for a server object; never followed

ryn::ComPtr<CWebRequest> MakeRequest(const char16_t* target) {
  ryn::ComPtr<CWebRequest> r;
  EXPECT_EQ(ryn::CreateObject(&r), S_OK);
  Text t(target);
  r->put_FullURI(t);
  return r;
}

// Checks for S_OK as well as returning the text, so a failing getter shows even where empty text
// is expected.
std::u16string Get(CWebRequest* r, HRESULT (STDMETHODCALLTYPE CWebRequest::*getter)(BSTR*)) {
  BSTR b = nullptr;
  EXPECT_EQ((r->*getter)(&b), S_OK);
  return Take(b);
}

// Pairs in a vector rather than a map keep the order and any repeated names visible to the
// comparison.
std::vector<std::pair<std::string, std::string>> Entries(CWebHeaders* h) {
  std::vector<std::pair<std::string, std::string>> out;
  for (CWebHeader* e : h->Items) out.emplace_back(Narrow(e->Name), Narrow(e->Value));
  return out;
}

// The URI ends at the "?", the path at the last slash before it, and the page name also at a "&".
// "/a/b/c.txt&x?q=/z" thus gives "/a/b/c.txt&x", "/a/b/" and "c.txt"; the slash inside the query
// does not count. An empty target gives empty parts, not "/".
TEST(Request, TargetViews) {
  struct Case {
    const char16_t* target;
    const char16_t* uri;
    const char16_t* path;
    const char16_t* page;
  } cases[] = {
      {u"/dir/page.htm?a=1&b=2", u"/dir/page.htm", u"/dir/", u"page.htm"},
      {u"/", u"/", u"/", u""},
      {u"/page", u"/page", u"/", u"page"},
      {u"", u"", u"", u""},
      {u"/a/b/c.txt&x?q=/z", u"/a/b/c.txt&x", u"/a/b/", u"c.txt"},
      {u"/d\u00e9j\u00e0/\u20ac.htm", u"/d\u00e9j\u00e0/\u20ac.htm", u"/d\u00e9j\u00e0/", u"\u20ac.htm"},
  };
  for (const Case& c : cases) {
    auto r = MakeRequest(c.target);
    EXPECT_EQ(Get(r.Get(), &CWebRequest::get_URI), c.uri);
    EXPECT_EQ(Get(r.Get(), &CWebRequest::get_Path), c.path);
    EXPECT_EQ(Get(r.Get(), &CWebRequest::get_PageName), c.page);
    EXPECT_EQ(Get(r.Get(), &CWebRequest::get_FullURI), c.target);
  }
}

// The old query, with its "?", is appended to the new URI even when that has a "?" of its own. A
// missing leading slash is added only when there is a query: "x" becomes "/x?a=1" after "/old?a=1"
// but stays "x" after "/old". An empty URI gets no slash either.
TEST(Request, PutURIKeepsTheQuery) {
  struct Case {
    const char16_t* target;
    const char16_t* uri;
    const char16_t* result;
  } cases[] = {
      {u"/old?a=1", u"x", u"/x?a=1"},      {u"/old?a=1", u"/x", u"/x?a=1"}, {u"/old", u"x", u"x"},
      {u"/old?a=1", u"/x?b", u"/x?b?a=1"}, {u"/old?a=1", u"", u"?a=1"},
  };
  for (const Case& c : cases) {
    auto r = MakeRequest(c.target);
    Text uri(c.uri);
    EXPECT_EQ(r->put_URI(uri), S_OK);
    EXPECT_EQ(Get(r.Get(), &CWebRequest::get_FullURI), c.result) << (const char*)Narrow(uri).c_str();
  }
}

TEST(Request, QueryVariables) {
  // Only values are decoded: x%41 keeps its name while 1+2%41 becomes "1 2A". A name without "="
  // gets an empty value, and "=3" is dropped for its empty name. Bad escapes come out as in the
  // UrlDecode cases below.
  auto r = MakeRequest(u"/p?a=1+2%41&b&=3&c=%zz&x%41=1&e=%E2%82%AC&t=%4");
  IWebHeaders* q = nullptr;
  ASSERT_EQ(r->get_QueryVariables(&q), S_OK);
  auto* vars = static_cast<CWebHeaders*>(q);
  EXPECT_EQ(Entries(vars), (std::vector<std::pair<std::string, std::string>>{
                               {"a", "1 2A"}, {"b", ""}, {"c", "z"}, {"x%41", "1"}, {"e", "\xE2\x82\xAC"}, {"t", ""}}));
  IWebHeaders* again = nullptr;
  r->get_QueryVariables(&again);
  // Both collections are still held here, so the addresses cannot match or differ through reuse of
  // freed memory.
  EXPECT_NE(again, q) << "a new collection at every call";
  again->Release();
  q->Release();

  auto plain = MakeRequest(u"/p");
  ASSERT_EQ(plain->get_QueryVariables(&q), S_OK);
  EXPECT_TRUE(static_cast<CWebHeaders*>(q)->Items.empty());
  q->Release();
}

TEST(Request, UrlDecode) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"a+b", "a b"},
      {"%41%62", "Ab"},
      {"%4a%4A", "JJ"},
      {"%zz", "z"},   // "%" and the first byte that is no digit dropped
      {"%4z9", "9"},  // "%", the digit and the byte after it dropped
      {"x%", "x"},    // cut short
      {"x%4", "x"},   // cut short after one digit
      {"%00end", std::string("\0end", 4)},
      {"100%", "100"},
      {"%%41", "41"},
  };
  // After a bad escape the rest is read on as plain text. In "%%41" the second "%" is the dropped
  // non-digit, which leaves "41" undecoded.
  for (const Case& c : cases) {
    CByteBuffer source, out;
    source.Append(c.in.data(), c.in.size());
    // The leading ">" proves that decoding appends to the output instead of replacing it.
    out.Append(">", 1);
    UrlDecode(&source, &out);
    EXPECT_EQ(std::string(out.GetData(), out.GetLength()), ">" + c.out) << c.in;
    EXPECT_EQ(source.GetLength(), c.in.size()) << "the source stays unread";
  }
}

TEST(Request, CrackURL) {
  struct Case {
    const char* target;
    int secure;
    const char* user;
    const char* password;
    const char* host;
    int port;
    const char* path;
  } cases[] = {
      {"http://u:p@host:81/a/b?c=1", 0, "u", "p", "host", 81, "/a/b?c=1"},
      {"https://secure.example", 1, "-", "-", "secure.example", 443, "/"},
      {"/x?next=http://evil/", -1, "-", "-", "", -1, "/x?next=http://evil/"},
      {"http://host/a", 0, "-", "-", "host", 80, "/a"},
      {"HTTP://Host:8080", 0, "-", "-", "Host", 8080, "/"},
      {"ftp://user@h/", -1, "user", "-", "h", -1, "/"},
      {"http://h/x@y", 0, "-", "-", "h", 80, "/x@y"},
      {"/plain/path", -1, "-", "-", "", -1, "/plain/path"},
      {"host:abc/z", -1, "-", "-", "host:abc", -1, "/z"},
      {"http://h:99999999999/", 0, "-", "-", "h", 2147483647, "/"},
  };
  // Some rows mark limits: a port that is no number stays part of the host ("host:abc"), one too
  // large for an int is clamped to 2147483647, and "@" or "://" after the first slash of the path
  // belongs to the path.
  for (const Case& c : cases) {
    int secure = -1, port = -1;
    CBstrString user("-"), password("-"), host("-"), path("-");
    CrackURL(c.target, &secure, &user, &password, &host, &port, &path);
    EXPECT_EQ(secure, c.secure) << c.target;
    EXPECT_EQ(port, c.port) << c.target;
    EXPECT_STREQ(user.ToMultiByte(1), c.user) << c.target;
    EXPECT_STREQ(password.ToMultiByte(1), c.password) << c.target;
    EXPECT_STREQ(host.ToMultiByte(1), c.host) << c.target;
    EXPECT_STREQ(path.ToMultiByte(1), c.path) << c.target;
  }
}

TEST(Request, CrackURLTakesLongParts) {
  // Parts of 20480 and 12000 bytes have to come through whole; a smaller fixed work buffer would
  // cut them.
  const std::string longHost(20 * 1024, 'h');
  const std::string longUser(12000, 'u');
  const std::string target = "http://" + longUser + ":pw@" + longHost + ":8080/p";
  CBstrString user, password, host, path;
  int secure = -1, port = -1;
  CrackURL(target.c_str(), &secure, &user, &password, &host, &port, &path);
  EXPECT_EQ(std::string(host.ToMultiByte(1)), longHost);
  EXPECT_EQ(std::string(user.ToMultiByte(1)), longUser);
  EXPECT_STREQ(password.ToMultiByte(1), "pw");
  EXPECT_EQ(port, 8080);
  EXPECT_STREQ(path.ToMultiByte(1), "/p");
}

TEST(Request, TemporaryBodyFileIsOwnedAndPrivate) {
  TempFolder tmp;
  std::string first;
  {
    // The request lives only in this block, so the check after it sees what its destruction left
    // behind.
    auto r = MakeRequest(u"/");
    Text body(u"k=v&n=1");
    ASSERT_EQ(r->put_Body(body), S_OK);
    EXPECT_TRUE(r->BodyIsTemp);
    first = Narrow(r->Filename);
    // A search from position 0 backwards can match only at the start, so this is a prefix test.
    ASSERT_EQ(first.rfind(tmp.Path() + "/RYN", 0), 0u) << first;
    EXPECT_EQ(first.substr(first.size() - 4), ".tmp");
    struct stat st;
    ASSERT_EQ(stat(first.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(ReadFile(first), "k=v&n=1");
    EXPECT_EQ(Get(r.Get(), &CWebRequest::get_Body), u"k=v&n=1");

    // Taking the current name for a new one would delete the body just written.
    Text same(r->Filename.Bstr);
    r->put_Filename(same);
    EXPECT_TRUE(r->BodyIsTemp) << "the same name keeps the file owned";
    EXPECT_TRUE(Exists(first));

    const std::string hostFile = tmp.Path() + "/host-body.txt";
    WriteFile(hostFile, "host");
    CBstrString name(hostFile.c_str());
    r->put_Filename(name);
    EXPECT_FALSE(Exists(first)) << "another name deletes the request's own file";
    EXPECT_FALSE(r->BodyIsTemp);
  }
  EXPECT_TRUE(Exists(tmp.Path() + "/host-body.txt")) << "a file the host named stays";

  auto r = MakeRequest(u"/");
  r->CreateTempBodyFile();
  const std::string second = Narrow(r->Filename);
  EXPECT_TRUE(Exists(second));
  // Drops the only reference, so the request is destroyed here and its file can be checked at
  // once.
  r = nullptr;
  EXPECT_FALSE(Exists(second)) << "released with its owner";
}

TEST(Request, PutBodyFailures) {
  TempFolder tmp;
  auto r = MakeRequest(u"/");
  CBstrString folder(tmp.Path().c_str());
  r->put_Filename(folder);  // a folder cannot be written as a file
  Text body(u"x");
  EXPECT_EQ(r->put_Body(body), E_FAIL) << "no server: E_FAIL";

  CBstrString missing((tmp.Path() + "/no/such/dir/file").c_str());
  r->put_Filename(missing);
  EXPECT_EQ(r->put_Body(body), E_FAIL);
  EXPECT_EQ(Get(r.Get(), &CWebRequest::get_Body), u"") << "an unreadable body reads as empty";

  // A full device: the open succeeds and the write fails.
  if (Exists("/dev/full")) {
    CBstrString full("/dev/full");
    r->put_Filename(full);
    EXPECT_EQ(r->put_Body(body), E_FAIL);
  }

  // With a server behind it the request reports error 123. The pointer only
  // chooses the error; it is never followed.
  r->Server = reinterpret_cast<CrynWebServerCom*>(&g_notAServer);
  // 0x7B is 123, so the result is 0x800A0000 plus the error number.
  EXPECT_EQ(r->put_Body(body), static_cast<HRESULT>(0x800A007B));
  IErrorInfo* info = nullptr;
  // GetErrorInfo clears the thread's error object and passes its reference to the caller, who
  // releases it below.
  ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
  BSTR description = nullptr;
  info->GetDescription(&description);
  EXPECT_EQ(Take(description), u"The filename, directory name, or volume label syntax is incorrect.");
  info->Release();
  // Reset before the request is destroyed at the end of the test, so destruction runs with a null
  // server.
  r->Server = nullptr;
}

TEST(Request, PostedIsReadOnce) {
  TempFolder tmp;
  auto r = MakeRequest(u"/");
  // "=skip" has an empty name and is dropped, as in a query.
  Text body(u"name=J%C3%B6rg&flag&=skip");
  r->put_Body(body);
  IWebHeaders* posted = nullptr;
  ASSERT_EQ(r->get_Posted(&posted), S_OK);
  EXPECT_EQ(Entries(static_cast<CWebHeaders*>(posted)),
            (std::vector<std::pair<std::string, std::string>>{{"name", "J\xC3\xB6rg"}, {"flag", ""}}));
  // The collection is built at the first get_Posted and kept, so a body set later is not parsed
  // and "other=1" does not appear.
  Text other(u"other=1");
  r->put_Body(other);
  IWebHeaders* again = nullptr;
  r->get_Posted(&again);
  EXPECT_EQ(again, posted);
  EXPECT_EQ(static_cast<CWebHeaders*>(again)->Items.size(), 2u);
  // Each get_Posted call added a reference although the object is the same, so two releases are
  // due.
  again->Release();
  posted->Release();
}

TEST(Request, TagStoresByReferenceValuesByValueAndUploadsLinkBack) {
  auto r = MakeRequest(u"/");
  LONG n = 5;
  Var ref;
  ref.v.vt = VT_I4 | VT_BYREF;
  ref.v.plVal = &n;
  EXPECT_EQ(r->put_Tag(ref.v), S_OK);
  // The setter has already copied the value behind the pointer, so this change must not show and
  // the tag comes back without VT_BYREF.
  n = 6;
  Var tag;
  r->get_Tag(&tag.v);
  EXPECT_EQ(tag.v.vt, VT_I4);
  EXPECT_EQ(tag.v.lVal, 5);

  IWebRequestUploads* uploads = nullptr;
  ASSERT_EQ(r->get_Uploads(&uploads), S_OK);
  EXPECT_EQ(static_cast<CWebRequestUploads*>(uploads)->Request, r.Get());
  r = nullptr;
  // The collection can outlive its request and holds no reference to it, so the back pointer has
  // to be nulled or it would dangle.
  EXPECT_EQ(static_cast<CWebRequestUploads*>(uploads)->Request, nullptr) << "cleared by the request";
  uploads->Release();
}

}  // namespace
