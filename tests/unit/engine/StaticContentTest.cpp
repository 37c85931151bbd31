// The default responder: which file an address serves, confinement to the
// document root, ranges, content types, dates, and ResolveURI.
#include <sys/stat.h>
#include <unistd.h>

#include "ResponderFixture.h"

namespace enginetest {
namespace {

TEST_F(ResponderTest, AddressesServeTheirDocuments) {
  Put("index.htm", "home");
  Put("a b.txt", "ab");
  Put("docs/index.htm", "docs home");
  Put("REPORT.PDF", "pdf");
  Put("a.tar.gz", "gz");
  Put("noext", "plain");
  Put("dir.d/file", "dotted folder");
  struct Case {
    const char* target;
    const char* file;  // under the root; null: the 404 page
    const char* type;  // the Content-Type added for the file
  } cases[] = {
      {"/", "index.htm", "text/html"},
      {"", "index.htm", "text/html"},
      {"/a%20b.txt?x=1", "a b.txt", "text/plain"},
      {"/a+b.txt", "a b.txt", "text/plain"},
      {"/docs/", "docs/index.htm", "text/html"},
      {"/docs%2f", "docs/index.htm", "text/html"},
      {"/REPORT.PDF", "REPORT.PDF", "application/pdf"},
      {"/a.tar.gz", "a.tar.gz", "application/gzip"},
      {"/noext", "noext", ""},
      // The last "." of the whole path counts, also one in a folder name.
      {"/dir.d/file", "dir.d/file", ""},
      // A folder named without its trailing "/" is no file; its index.htm is
      // not looked for.
      {"/docs", nullptr, "text/html"},
      {"/missing.txt", nullptr, "text/html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    NewRequest("GET", c.target, "HTTP/1.0");
    user->ServeStaticFile();
    if (c.file) {
      EXPECT_EQ(Response()->StatusCode, 200);
      EXPECT_EQ(BodyPath(), root + "/" + c.file);
      EXPECT_EQ(Response()->Origin, CWebResponse::BodyOrigin::Document);
      EXPECT_EQ(Response()->RangeEnd, -1);
    } else {
      EXPECT_EQ(Response()->StatusCode, 404);
      EXPECT_TRUE(Response()->BodyIsTemp);
    }
    EXPECT_EQ(Header("content-type"), c.type);
    EXPECT_EQ(CountHeaders("date"), 1);
    EXPECT_EQ(Native(Response()->CompressedFilename.GetData()), BodyPath()) << "the pump sends the body file";
    CBstrString version(Response()->HttpVersion);
    EXPECT_STREQ(version.ToAnsi(), "HTTP/1.0");
  }
}

TEST_F(ResponderTest, NoByteFromOutsideTheRoot) {
  Put(base + "/secret.txt", "SECRET");
  Put("inside.txt", "inside");
  Put("sub/x.txt", "x");
  ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0600), 0);
  fs::create_symlink(root + "/inside.txt", root + "/alias.txt");
  struct Case {
    const char* target;
    const char* file;  // served, under the root; null: 404
  } cases[] = {
      {"/../secret.txt", nullptr},
      {"../secret.txt", nullptr},
      {"/%2e%2e/secret.txt", nullptr},
      {"/%2E%2E%2Fsecret.txt", nullptr},
      {"/%5c..%5csecret.txt", nullptr},
      {"\\..\\secret.txt", nullptr},
      {"/sub/..%2f..%2f..%2fsecret.txt", nullptr},
      {"/./sub/./../../secret.txt", nullptr},
      {"/sub/../../inside.txt", "inside.txt"},
      {"/%2e%2e/%2e%2e/inside.txt", "inside.txt"},
      {"/inside.txt%00", nullptr},
      {"/inside.txt%00.htm", nullptr},
      {"/sub", nullptr},
      {"/fifo", nullptr},
      {"/fifo/", nullptr},
      // Links are followed.
      {"/alias.txt", "alias.txt"},
  };
  for (bool browsing : {false, true}) {
    server->AllowBrowsing = browsing;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.target) + (browsing ? " browsing" : ""));
      NewRequest("GET", c.target);
      user->ServeStaticFile();
      if (c.file) {
        EXPECT_EQ(Response()->StatusCode, 200);
        EXPECT_EQ(BodyPath(), root + "/" + c.file);
      } else if (browsing && std::string(c.target) == "/sub") {
        EXPECT_EQ(Response()->StatusCode, 200);
        EXPECT_NE(Body().find("x.txt"), std::string::npos) << "a folder is listed, never opened as a file";
      } else {
        EXPECT_EQ(Response()->StatusCode, 404);
      }
      EXPECT_EQ(Body().find("SECRET"), std::string::npos);
    }
  }
}

TEST_F(ResponderTest, WithoutRootOrServerNothingIsLookedFor) {
  Put("index.htm", "home");
  user->DocumentRoot = "";
  user->ServeStaticFile();
  EXPECT_EQ(Response()->StatusCode, 0);
  EXPECT_TRUE(Response()->Filename.IsEmpty());
  EXPECT_FALSE(Header("date").empty());

  NewRequest("GET", "/");
  user->DocumentRoot = root.c_str();
  user->Server = nullptr;
  user->ServeStaticFile();
  EXPECT_EQ(Response()->StatusCode, 0);
  EXPECT_TRUE(Header("date").empty());
}

TEST_F(ResponderTest, RangesOfAThousandBytes) {
  Put("r.bin", std::string(1000, 'r'));
  Put("empty.bin", "");
  struct Case {
    std::vector<const char*> ranges;
    LONG status;
    LONG start, end;  // for 206; 416 leaves 0 and -1
    const char* file = "r.bin";
  } cases[] = {
      {{}, 200, 0, -1},
      {{"bytes=0-499"}, 206, 0, 499},
      {{"bytes=500-"}, 206, 500, 999},
      {{"bytes=0-5000"}, 206, 0, 999},
      {{"bytes=999-999"}, 206, 999, 999},
      {{"bytes=1000-"}, 416, 0, -1},
      {{"bytes=600-100"}, 416, 0, -1},
      {{"items=0-5"}, 206, 0, 999},
      {{"bytes=-500"}, 206, 500, 999},
      {{"bytes=-5000"}, 206, 0, 999},
      {{"bytes=-0"}, 416, 0, -1},
      {{"bytes=0-99,200-299"}, 206, 0, 99},
      {{"BYTES=  5-9"}, 206, 5, 9},
      {{"bytes=5"}, 206, 5, 999},
      {{"bytes=99999999999999999999-"}, 416, 0, -1},
      {{"bytes=1-2", "bytes=3-4"}, 206, 1, 2},
      {{"bytes=0-"}, 416, 0, -1, "empty.bin"},
      {{}, 200, 0, -1, "empty.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ranges.empty() ? std::string("no range") : c.ranges[0]);
    NewRequest("GET", (std::string("/") + c.file).c_str());
    for (const char* r : c.ranges) RequestHeader("Range", r);
    user->ServeStaticFile();
    EXPECT_EQ(Response()->StatusCode, c.status);
    EXPECT_EQ(Response()->RangeStart, c.start);
    EXPECT_EQ(Response()->RangeEnd, c.end);
    if (c.status == 416) {
      EXPECT_TRUE(Response()->BodyIsTemp) << "the 416 page never replaces the file";
      EXPECT_EQ(ReadAll(root + "/" + c.file).size(), std::string(c.file) == "r.bin" ? 1000u : 0u);
    } else {
      EXPECT_EQ(BodyPath(), root + "/" + c.file);
    }
    CBstrString text(Response()->StatusText);
    EXPECT_STREQ(text.ToAnsi(), c.status == 200 || c.status == 206 ? "OK" : "Unknown status code");
  }
}

TEST_F(ResponderTest, HostBodyKeepsItsFileAndGetsTheRange) {
  const std::string own = Put(base + "/own.bin", std::string(100, 'h'));
  Put("index.htm", "home");
  CBstrString name(own.c_str());
  Response()->put_Filename(name);
  RequestHeader("Range", "bytes=10-19");
  user->ServeStaticFile();
  EXPECT_EQ(BodyPath(), own);
  EXPECT_EQ(Response()->StatusCode, 206);
  EXPECT_EQ(Response()->RangeStart, 10);
  EXPECT_EQ(Response()->RangeEnd, 19);
}

TEST_F(ResponderTest, DateIsReplacedNotRepeated) {
  Response()->Headers->AddSzA("date", "yesterday");
  user->SetDateAndContentType();
  user->SetDateAndContentType();
  EXPECT_EQ(CountHeaders("date"), 1);
  EXPECT_NE(Header("date"), "yesterday");
  // A name of at most four characters has no extension to look up.
  CBstrString shortName(u"a.gz");
  Response()->put_Filename(shortName);
  user->SetDateAndContentType();
  EXPECT_EQ(CountHeaders("content-type"), 0);
}

TEST(HttpDate, FormatsUtc) {
  CByteBuffer out;
  HttpDate(784111777, &out);
  EXPECT_EQ(std::string(out.GetData(), out.GetLength()), "Sun, 06 Nov 1994 08:49:37 GMT");
  out.Clear();
  HttpDate(0, &out);
  EXPECT_EQ(out.GetLength(), 29u);
  EXPECT_EQ(std::string(out.GetData() + 25, 4), " GMT");
}

TEST(ResolveDocumentPath, DotSegmentsNeverLeaveTheRoot) {
  struct Case {
    const char* root;
    const char* uri;
    const char* path;
  } cases[] = {
      {"C:\\www\\", "/cgi/test.exe", "C:\\www\\cgi\\test.exe"},
      {"C:\\www\\", "img/a.gif", "C:\\www\\img\\a.gif"},
      {"C:\\www", "index.htm", "C:\\www\\index.htm"},
      {"C:\\www", "/a/../../b", "C:\\www\\b"},
      {"C:\\www", "/a/./b/../", "C:\\www\\a\\"},
      {"C:\\www", "/a/..", "C:\\www\\"},
      {"C:\\www", "", "C:\\www\\"},
      {"/srv/www/", "\\x\\..\\..\\y", "\\srv\\www\\y"},
      {"/srv/www", "//a//b", "\\srv\\www\\a\\b"},
      {"/srv/www", "/%2e%2e/a", "\\srv\\www\\%2e%2e\\a"},
      {"/srv/www", "/a/b?c=../../d", "\\srv\\www\\a\\d"},
      {"", "/index.htm", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ResolveDocumentPath(c.root, c.uri), c.path) << c.root << " " << c.uri;
}

TEST_F(ResponderTest, ResolveUriUsesTheUsersRoot) {
  user->DocumentRoot = "C:\\www\\";
  CBstrString uri(u"/a/../../cgi/t.exe?x=..");
  CBstrString result;
  EXPECT_EQ(user->ResolveURI(uri, result.Receive()), S_OK);
  EXPECT_STREQ(result.ToAnsi(), "C:\\www\\cgi\\t.exe?x=..");
  user->DocumentRoot = "";
  EXPECT_EQ(user->ResolveURI(uri, result.Receive()), S_OK);
  EXPECT_TRUE(result.IsEmpty());
  EXPECT_EQ(user->ResolveURI(uri, nullptr), S_OK);
}

}  // namespace
}  // namespace enginetest
