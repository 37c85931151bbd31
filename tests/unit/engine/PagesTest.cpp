// The engine's own pages: folder listings and error pages, and the size,
// link and escaping helpers they use.
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>

#include "ResponderFixture.h"

namespace enginetest {
namespace {

// Sets the time of last change of a file, in UTC.
void SetChanged(const std::string& path, int year, int month, int day, int hour, int minute) {
  // struct tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2.
  // timegm reads the fields as UTC, which keeps the listed times independent of the machine's time
  // zone.
  struct tm t = {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  const struct timespec times[2] = {{timegm(&t), 0}, {timegm(&t), 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class ListingTest : public ResponderTest {
 protected:
  // Requests the target with browsing switched on and reads the page back from the response's body
  // file. A status other than 200 is reported, but the page is still returned.
  std::string List(const char* target) {
    server->AllowBrowsing = 1;
    NewRequest("GET", target);
    user->ServeStaticFile();
    EXPECT_EQ(Response()->StatusCode, 200) << target;
    return Body();
  }
  static bool Has(const std::string& page, const std::string& text) { return page.find(text) != std::string::npos; }
};

TEST_F(ListingTest, RowsForFilesAndFolders) {
  SetChanged(Put("docs/a<b&c\"d.txt", std::string(2048, 'x')), 2024, 3, 5, 14, 7);
  SetChanged(Put("docs/sub/inner.txt", "i"), 2024, 3, 5, 14, 7);
  // Comes after inner.txt is written, because creating an entry in a folder changes the folder's
  // own time.
  SetChanged(root + "/docs/sub", 2023, 12, 31, 23, 59);
  Put("docs/a+b.txt", "plus");

  // The links must read "/docs/name" for both forms, with the slash neither missing nor doubled;
  // only the title repeats the target as requested.
  for (const char* target : {"/docs", "/docs/"}) {
    SCOPED_TRACE(target);
    const std::string page = List(target);
    EXPECT_TRUE(Has(page, "<title>index of " + std::string(target) + "</title>"));
    EXPECT_TRUE(Has(page, "<tr><td><a href=\"/\">&lt;--- Parent directory<b>/</b></a></td><td></td><td></td></tr>\r\n"));
    // Names with markup are escaped in the text and in the link.
    EXPECT_TRUE(Has(page,
                    "<tr><td><a href=\"/docs/a%3cb&amp;c%22d.txt\">a&lt;b&amp;c&quot;d.txt</a></td><td>5-Mar-2024 "
                    "14:07</td><td>2.04 KB</td></tr>\r\n"));
    EXPECT_FALSE(Has(page, "a<b")) << "no raw markup from a name";
    EXPECT_TRUE(Has(page,
                    "<tr><td><a href=\"/docs/sub\">sub<b>/</b></a></td><td>31-Dec-2023 "
                    "23:59</td><td>&lt;DIR&gt;</td></tr>\r\n"));
    // A "+" in a name would be read as a blank.
    EXPECT_TRUE(Has(page, "<a href=\"/docs/a%2bb.txt\">a+b.txt</a>"));
    EXPECT_FALSE(Has(page, "inner.txt")) << "one level only";
    // The closing tags are 8 + 7 + 7 = 22 characters, so finding them there means that nothing
    // follows them.
    EXPECT_TRUE(page.rfind("</table></body></html>") == page.size() - 22);
    EXPECT_EQ(Header("content-length"), std::to_string(page.size()));
    EXPECT_EQ(Header("content-type"), "text/html");
  }
}

TEST_F(ListingTest, ParentAddressesAndEmptyFolders) {
  fs::create_directories(root + "/a/b");
  fs::create_directories(root + "/x\"<y>");
  // The parent is found from the path alone: "/a/b/?q=1" loses its query and closing slash before
  // the last name is cut, which leaves "/a". The root has no parent.
  struct Case {
    const char* target;
    const char* parent;  // null: no parent row
  } cases[] = {
      {"/", nullptr},
      {"/a", "/"},
      {"/a/", "/"},
      {"/a/b", "/a"},
      {"/a/b/?q=1", "/a"},
      {"/x\"<y>/", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const std::string page = List(c.target);
    if (c.parent)
      EXPECT_TRUE(Has(page, std::string("<tr><td><a href=\"") + c.parent + "\">&lt;--- Parent"));
    else
      EXPECT_FALSE(Has(page, "Parent directory"));
  }
  // The address itself is escaped wherever it appears.
  const std::string page = List("/x\"<y>/");
  EXPECT_TRUE(Has(page, "<title>index of /x&quot;&lt;y&gt;/</title>"));
  EXPECT_FALSE(Has(page, "<y>"));
  // An empty folder: the head, the parent row, no entry row.
  const std::string empty = List("/a/b/");
  // The parent row links to "/a", so a link that begins with "/a/b/" could only come from an entry
  // row.
  EXPECT_EQ(empty.find("<tr><td><a href=\"/a/b/"), std::string::npos);
  EXPECT_TRUE(Has(empty, "&lt;--- Parent directory"));
}

TEST_F(ResponderTest, ErrorPage) {
  user->SendErrorPage(404, "Document not found.", "");
  EXPECT_EQ(Response()->StatusCode, 404);
  // The status text follows from the code 404; the message passed in goes only into the page.
  CBstrString text(Response()->StatusText);
  EXPECT_STREQ(text.ToAnsi(), "Not Found");
  EXPECT_EQ(Header("content-type"), "text/html");
  const std::string page = Body();
  EXPECT_EQ(Header("content-length"), std::to_string(page.size()));
  EXPECT_EQ(page.find("<html><head><title>Document not found.</title>"), 0u);
  EXPECT_NE(page.find("verdana\">Document not found.</h1>"), std::string::npos);
  EXPECT_NE(page.find("currently unavailable.<br></font></td></tr></table></body></html>"), std::string::npos);

  NewRequest("GET", "/");
  user->SendErrorPage(401, "Login/Password required.", "Use <b>it</b>.");
  EXPECT_NE(Body().find("unavailable.<br>Use <b>it</b>.</font>"), std::string::npos) << "the detail is a fragment";
}

TEST_F(ResponderTest, ErrorPageNeverWritesTheHostsFile) {
  const std::string own = Put(base + "/own.html", "the host's page");
  CBstrString name(own.c_str());
  // The response already names a file of the host when the error page is made. The page has to go
  // to a temporary file instead of through that name.
  Response()->put_Filename(name);
  user->SendErrorPage(500, "Internal server error", "x");
  EXPECT_EQ(ReadAll(own), "the host's page");
  EXPECT_TRUE(Response()->BodyIsTemp);
  EXPECT_NE(Body().find("Internal server error"), std::string::npos);
}

TEST(SizeText, Units) {
  // A unit changes only above its limit: 1024 stays plain and 1025 becomes KB. The last step
  // divides by 1000 and the decimals are cut, not rounded: 2048 / 1000 gives 2.04 KB, and 1048577
  // / 1024 / 1000 gives 1.02 MB. GB begins above 10737418240 bytes.
  struct Case {
    int64_t size;
    const char* text;
  } cases[] = {
      {-5, "-5"},
      {0, "0"},
      {1024, "1024"},
      {1025, "1.02 KB"},
      {1500, "1.50 KB"},
      {2048, "2.04 KB"},
      {1048576, "1048.57 KB"},
      {1048577, "1.02 MB"},
      {5000000, "4.88 MB"},
      {10737418240, "10485.76 MB"},
      {10737428480, "10.24 GB"},
  };
  for (const Case& c : cases) {
    char text[32];
    CWebUser::SizeText(c.size, text, sizeof text);
    EXPECT_STREQ(text, c.text) << c.size;
  }
}

TEST(URLEncode, EscapesWhatALinkCannotHold) {
  // A "%" with two hex digits after it counts as an escape and stays, its digits in capitals: %2f
  // becomes %2F. In "100%" and "%zz" the sign itself is escaped as %25. New escapes use small
  // digits and work on UTF-8 bytes, so U+00E9 gives %c3%a9.
  struct Case {
    const char16_t* name;
    const char* link;
  } cases[] = {
      {u"a b#1.txt", "a%20b%231.txt"},
      {u"\u00e9", "%c3%a9"},
      {u"x%2fy", "x%2Fy"},
      {u"100%", "100%25"},
      {u"%zz", "%25zz"},
      {u"!$&'()*,-./:;=?@[]_~\x7f", "!$&'()*,-./:;=?@[]_~\x7f"},
      {u"\"<>\\^`{|}+", "%22%3c%3e%5c%5e%60%7b%7c%7d%2b"},
      {u"\t\x01", "%09%01"},
      // A name that is not UTF-8 keeps its bytes in the link.
      {u"\xdcff", "%ff"},
  };
  for (const Case& c : cases) {
    CByteBuffer out;
    CWebUser::URLEncode(c.name, &out);
    EXPECT_EQ(std::string(out.GetData(), out.GetLength()), c.link);
  }
}

TEST(HtmlEscape, AllFiveCharacters) {
  // Holds all five characters, some more than once. The "&" of an entity just written must not be
  // escaped again, or "&lt;" would turn into "&amp;lt;".
  const std::string text = "<a href=\"x\">&'y";
  CByteBuffer out;
  HtmlEscape(text.data(), text.size(), &out);
  EXPECT_EQ(std::string(out.GetData(), out.GetLength()), "&lt;a href=&quot;x&quot;&gt;&amp;&#39;y");
}

}  // namespace
}  // namespace enginetest
