// The header step: status, lengths, ranges, chunks, deflate, the session
// cookie, the Connection announcement, HEAD, and what may reach the wire.
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <utility>

#include "ResponderFixture.h"
#include "objects/WebSessions.h"

namespace enginetest {
namespace {

using Lines = std::vector<std::string>;

// The lines of a header block: the status line first, then "Name: value".
// The Connection announcement has a test of its own and is left out.
Lines BlockLines(const std::string& block, bool withConnection = false) {
  Lines lines;
  size_t at = 0;
  for (;;) {
    const size_t end = block.find("\r\n", at);
    // An empty line, where the next line end stands right at the start, closes the block. Text
    // without a line end is dropped.
    if (end == std::string::npos || end == at) break;
    const std::string line = block.substr(at, end - at);
    if (withConnection || line.rfind("Connection: ", 0) != 0) lines.push_back(line);
    at = end + 2;
  }
  return lines;
}

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  // The unsigned type matters: a byte from 80 up could be negative as a plain char, and the shift
  // would then index outside the digits.
  for (unsigned char c : bytes) {
    if (!s.empty()) s += ' ';
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

// Adds response bodies and the header step to the fixture. The members are public because the
// lambdas in the case tables reach them through a HeadersTest pointer.
class HeadersTest : public ResponderTest {
 public:
  // Names a new file on each call, so a second body within a test never overwrites the first.
  // Without a type no Content-Type header is added.
  void SetBody(const std::string& content, const char* type = nullptr) {
    const std::string path = Put(base + "/body" + std::to_string(++bodies) + ".bin", content);
    CBstrString name(path.c_str());
    Response()->put_Filename(name);
    if (type) Response()->Headers->AddSzA("Content-Type", type);
  }
  // Runs the header step and returns its lines without the Connection header. It works once per
  // NewRequest, since a second call on the same response is refused.
  Lines Send() {
    EXPECT_EQ(user->SendResponseHeaders(), S_OK);
    EXPECT_EQ(user->Phase, HeadersQueued);
    const std::string sent = Sent();
    EXPECT_EQ(sent.substr(sent.size() - 4), "\r\n\r\n");
    return BlockLines(sent);
  }
  // The lines after the first `skip` (status line and the host's headers).
  static Lines Tail(const Lines& lines, size_t skip) { return Lines(lines.begin() + skip, lines.end()); }
  int bodies = 0;
};

TEST_F(HeadersTest, HeaderKinds) {
  // The last four fields are the state left for the pump: whether the body is framed in chunks,
  // whether its bytes are counted, how many are due, and where in the file it starts. A whole
  // chunked body is not counted, so its count stays 0; a chunked range is both framed and counted.
  struct Case {
    const char* name;
    std::function<void(HeadersTest*)> setup;
    const char* status;
    Lines added;  // after the host's single "X-Host" header
    bool framed, counted;
    uint64_t left;
    int64_t offset;
  } cases[] = {
      {"no body, no status", [](HeadersTest*) {}, "HTTP/1.1 404 Not Found", {"Content-Length: 0"}, false, true, 0, 0},
      {"host status kept without a body",
       [](HeadersTest* t) { t->Response()->put_StatusCode(InternalServerError); },
       "HTTP/1.1 500 Internal Server Error", {"Content-Length: 0"}, false, true, 0, 0},
      {"whole file", [](HeadersTest* t) { t->SetBody(std::string(100, 'w')); }, "HTTP/1.1 200 OK",
       {"Content-Length: 100"}, false, true, 100, 0},
      {"compressed",
       [](HeadersTest* t) {
         // Three bytes grow to 9 when compressed, so Content-Length has to be the size of the
         // compressed file and not of the body.
         t->SetBody("abc", "text/plain");
         t->RequestHeader("Accept-Encoding", "gzip, deflate");
       },
       "HTTP/1.1 200 OK", {"Content-Type: text/plain", "Content-Encoding: deflate", "Content-Length: 9"}, false, true,
       9, 0},
      {"range",
       [](HeadersTest* t) {
         t->SetBody(std::string(100, 'r'));
         // Both ends are included: 10 to 19 is 19 - 10 + 1 = 10 bytes, sent from offset 10. A
         // range set directly on the response leaves the status at 200, while one asked for in a
         // Range header gives 206 in FiveGibibyteFile.
         t->Response()->RangeStart = 10;
         t->Response()->RangeEnd = 19;
       },
       "HTTP/1.1 200 OK", {"Accept-Ranges: bytes", "Content-Range: bytes 10-19/100", "Content-Length: 10"}, false,
       true, 10, 10},
      {"a host's Content-Length is replaced and moves last",
       [](HeadersTest* t) {
         t->SetBody(std::string(7, 'c'));
         // Deliberately wrong: the body has 7 bytes, and the length sent must be the measured one.
         t->Response()->Headers->AddSzA("Content-Length", "5");
       },
       "HTTP/1.1 200 OK", {"Content-Length: 7"}, false, true, 7, 0},
      {"chunked",
       [](HeadersTest* t) {
         t->SetBody("chunks");
         // Has to vanish from the block, because a chunked body is sent without a Content-Length.
         t->Response()->Headers->AddSzA("Content-Length", "5");
         t->Response()->TransferEncoding = ChunkedEncoding;
       },
       "HTTP/1.1 200 OK", {"Transfer-Encoding: chunked"}, true, false, 0, 0},
      {"range and chunked",
       [](HeadersTest* t) {
         t->SetBody(std::string(100, 'r'));
         t->Response()->RangeStart = 10;
         t->Response()->RangeEnd = 19;
         t->Response()->TransferEncoding = ChunkedEncoding;
       },
       "HTTP/1.1 200 OK", {"Accept-Ranges: bytes", "Content-Range: bytes 10-19/100", "Transfer-Encoding: chunked"},
       true, true, 10, 10},
      {"both script markers make it chunked",
       [](HeadersTest* t) {
         t->SetBody("s");
         t->Response()->ScriptBegin.Append("<", 1);
         t->Response()->ScriptEnd.Append(">", 1);
       },
       "HTTP/1.1 200 OK", {"Transfer-Encoding: chunked"}, true, false, 0, 0},
      {"one marker does not",
       [](HeadersTest* t) {
         t->SetBody("s");
         t->Response()->ScriptBegin.Append("<%", 2);
       },
       "HTTP/1.1 200 OK", {"Content-Length: 1"}, false, true, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewRequest("GET", "/x");
    Response()->HttpVersion = "HTTP/1.1";
    // Added before the row's setup, so it is the first header and everything behind it can be
    // compared as one list.
    Response()->Headers->AddSzA("X-Host", "1");
    c.setup(this);
    const Lines lines = Send();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], c.status);
    EXPECT_EQ(lines[1], "X-Host: 1");
    EXPECT_EQ(Tail(lines, 2), c.added);
    EXPECT_EQ(user->ChunkFraming, c.framed);
    EXPECT_EQ(user->BodyCounted, c.counted);
    EXPECT_EQ(user->BodyBytesLeft, c.left);
    EXPECT_EQ(user->SendOffset, c.offset);
    EXPECT_FALSE(user->LastChunkSent);
    EXPECT_FALSE(user->OmitBody);
  }
}

TEST_F(HeadersTest, DeflateBytes) {
  struct Case {
    std::string body;
    const char* wire;
  } cases[] = {
      {"abc", "4B 4C 4A 06 00 02 4D 01 27"},
      {"", "03 00 00 00 00 01"},
  };
  for (const Case& c : cases) {
    NewRequest("GET", "/");
    SetBody(c.body, "text/plain");
    RequestHeader("Accept-Encoding", "deflate");
    Send();
    ASSERT_TRUE(Response()->CompressedIsTemp);
    EXPECT_EQ(Hex(ReadAll(Native(Response()->CompressedFilename.GetData()))), c.wire);
    EXPECT_EQ(Header("content-encoding"), "deflate");
  }
  // A body of several pieces inflates back to itself.
  std::string large;
  // The changing numbers keep the text from being one short repeat, and more than 200000 bytes
  // make the compressor work through several pieces.
  for (int i = 0; large.size() < 200000; ++i) large += "line " + std::to_string(i * 7919 % 1000) + "\n";
  NewRequest("GET", "/");
  SetBody(large, "text/html");
  RequestHeader("Accept-Encoding", "deflate");
  Send();
  // The wire form leaves out the two-byte zlib header, which uncompress insists on, so it is put
  // back here and taken off again in the length check. uncompress also verifies the checksum at
  // the end of the stream.
  std::string wire = "\x78\xda" + ReadAll(Native(Response()->CompressedFilename.GetData()));
  EXPECT_EQ(Header("content-length"), std::to_string(wire.size() - 2));
  std::string back(large.size() + 16, '\0');
  // Goes in as the room available and comes back as the inflated size.
  uLongf backLength = back.size();
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(back.data()), &backLength,
                       reinterpret_cast<const Bytef*>(wire.data()), wire.size()),
            Z_OK);
  EXPECT_EQ(back.substr(0, backLength), large);
}

TEST_F(HeadersTest, NoCompression) {
  // Each row spoils one condition of a request that would otherwise be compressed. The first two
  // show that both the coding and the type are matched with case: "DEFLATE" and "Text/html" do not
  // count.
  struct Case {
    const char* name;
    const char* accept;  // null: no Accept-Encoding
    const char* type;
    std::function<void(HeadersTest*)> more;
  } cases[] = {
      {"DEFLATE in capitals", "DEFLATE", "text/plain", nullptr},
      {"Text/html", "deflate", "Text/html", nullptr},
      {"not text", "deflate", "image/gif", nullptr},
      {"no Accept-Encoding", nullptr, "text/plain", nullptr},
      {"Compression off", "deflate", "text/plain", [](HeadersTest* t) { t->server->Compression = 0; }},
      {"no server", "deflate", "text/plain", [](HeadersTest* t) { t->user->Server = nullptr; }},
      {"a range", "deflate", "text/plain",
       [](HeadersTest* t) {
         t->Response()->RangeStart = 0;
         t->Response()->RangeEnd = 1;
       }},
      {"chunked", "deflate", "text/plain",
       [](HeadersTest* t) { t->Response()->TransferEncoding = ChunkedEncoding; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewRequest("GET", "/");
    SetBody("abc", c.type);
    if (c.accept) RequestHeader("Accept-Encoding", c.accept);
    if (c.more) c.more(this);
    Send();
    // Rows may have taken the server away or switched compression off. Both are put back, or each
    // later row would pass for the wrong reason.
    user->Server = server;
    server->Compression = 1;
    EXPECT_EQ(Header("content-encoding"), "");
    EXPECT_FALSE(Response()->CompressedIsTemp);
    // CompressedFilename is filled in either case: without compression it names the body file
    // itself, and CompressedIsTemp tells the two apart.
    EXPECT_EQ(Native(Response()->CompressedFilename.GetData()), BodyPath());
  }
}

TEST_F(HeadersTest, LookupsLeaveEmptyHeadersOffTheWire) {
  SetBody("abc");
  const Lines lines = Send();
  const char* accepted = user->Request->Headers->GetValueA("accept-encoding");
  ASSERT_NE(accepted, nullptr);
  EXPECT_STREQ(accepted, "");
  // SetBody was given no type, so this one header comes from a lookup in the header step, which
  // adds an empty entry for a missing name. CountHeaders walks the items itself and adds none.
  EXPECT_EQ(CountHeaders("content-type"), 1);
  for (const std::string& line : lines) EXPECT_EQ(line.find("Content-Type"), std::string::npos);
}

TEST_F(HeadersTest, CompressedFileThatCannotBeMadeSendsTheBodyAsItIs) {
  SetBody("abc", "text/plain");
  RequestHeader("Accept-Encoding", "deflate");
  // Points temporary files at a folder that does not exist, so the compressed file cannot be
  // created. The variable holds for the whole process and is removed right after the step.
  setenv("TMPDIR", (base + "/no-such-folder").c_str(), 1);
  const Lines lines = Send();
  unsetenv("TMPDIR");
  EXPECT_EQ(Header("content-encoding"), "");
  EXPECT_EQ(lines.back(), "Content-Length: 3");
  EXPECT_EQ(Native(Response()->CompressedFilename.GetData()), BodyPath());
}

TEST_F(HeadersTest, WireSafety) {
  // Without a body the step would answer 404 if the host had set no status; the 200 set here is
  // kept.
  Response()->put_StatusCode(OK);
  // CR and LF each turn into one blank, hence the two blanks in the expected line.
  Response()->StatusText = u"OK\r\nX-Injected: 1";
  CWebHeaders* h = Response()->Headers;
  h->AddSzA("X-Split", "a\r\nSet-Cookie: evil=1");
  // A bad value can be mended, but a bad name cannot: headers whose name has a blank or a colon,
  // or is empty, are left out entirely.
  h->AddSzA("Bad Name", "1");
  h->AddSzA("X:Colon", "1");
  h->AddSzA("", "nameless");
  h->AddSzA("X-Nul", "x");
  // The char pointer given to AddSzA cannot carry a zero inside the value, so a counted string is
  // put into the header just added.
  h->Items.back()->Value = CBstrString(u"a\0b", 3);
  h->AddSzA("X-Fine", "!#$%&'*+-.^_`|~ value");
  const Lines lines = Send();
  const Lines expected = {"HTTP/1.1 200 OK  X-Injected: 1", "X-Split: a  Set-Cookie: evil=1", "X-Nul: a b",
                          "X-Fine: !#$%&'*+-.^_`|~ value", "Content-Length: 0"};
  EXPECT_EQ(lines, expected);
  CBstrString kept(Response()->StatusText);
  EXPECT_STREQ(kept.ToAnsi(), "OK\r\nX-Injected: 1") << "the objects keep what the host stored";
  EXPECT_EQ(Header("x-split"), "a\r\nSet-Cookie: evil=1");
}

TEST_F(HeadersTest, HeadAnnouncesWhatGetWouldSend) {
  std::vector<Lines> sent;
  for (const char* method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    NewRequest(method, "/");
    SetBody(std::string(1000, 'h'), "text/plain");
    RequestHeader("Accept-Encoding", "deflate");
    sent.push_back(Send());
    EXPECT_EQ(user->OmitBody, std::string(method) == "HEAD");
    EXPECT_EQ(Header("content-encoding"), "deflate");
  }
  // The lines include the compressed length, so HEAD has to compress the body as well, even though
  // OmitBody keeps it from being sent.
  EXPECT_EQ(sent[0], sent[1]);
}

TEST_F(HeadersTest, ConnectionAnnouncement) {
  // Only a departure from the version's default is announced. HTTP/1.1 keeps the connection open,
  // so just "close" is sent; HTTP/1.0 closes it, so just "keep-alive" is. The request's value is
  // read as a list without regard to case: "te, close" and "Close" both count.
  struct Case {
    const char* version;
    const char* connection;  // request header, or null
    bool closeAfter;
    const char* announced;  // null: nothing announced, the host's header stays
  } cases[] = {
      {"HTTP/1.1", nullptr, false, nullptr},
      {"HTTP/1.1", "keep-alive", false, nullptr},
      {"HTTP/1.1", "Close", false, "close"},
      {"HTTP/1.1", "te, close", false, "close"},
      {"HTTP/1.1", nullptr, true, "close"},
      {"HTTP/1.0", nullptr, false, nullptr},
      {"HTTP/1.0", "Keep-Alive", false, "keep-alive"},
      {"HTTP/1.0", "keep-alive", true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " " + (c.connection ? c.connection : "-") + (c.closeAfter ? " close" : ""));
    NewRequest("GET", "/", c.version);
    if (c.connection) RequestHeader("Connection", c.connection);
    // A host header that is neither answer, so the result shows whether it was replaced or left.
    // Comparing the full list also rules out a second Connection line.
    Response()->Headers->AddSzA("Connection", "upgrade");
    user->CloseAfterResponse = c.closeAfter;
    Send();
    Lines connection;
    for (const std::string& line : BlockLines(Sent(), true))
      if (line.rfind("Connection: ", 0) == 0) connection.push_back(line);
    EXPECT_EQ(connection, Lines{std::string("Connection: ") + (c.announced ? c.announced : "upgrade")});
  }
}

TEST_F(HeadersTest, ChunkedToHttp10GoesOutUnframed) {
  // HTTP/1.0 knows no chunks, and the length is not announced, so only the end of the connection
  // can mark the end of the body. That is why the keep-alive asked for is not granted.
  NewRequest("GET", "/", "HTTP/1.0");
  RequestHeader("Connection", "keep-alive");
  SetBody("body");
  Response()->TransferEncoding = ChunkedEncoding;
  Response()->Headers->AddSzA("Transfer-Encoding", "chunked");
  Send();
  const Lines lines = BlockLines(Sent(), true);
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("Transfer-Encoding"), std::string::npos);
    EXPECT_EQ(line.find("Content-Length"), std::string::npos);
    EXPECT_EQ(line.find("Connection: keep-alive"), std::string::npos);
  }
  EXPECT_FALSE(user->ChunkFraming);
  EXPECT_FALSE(user->BodyCounted);
  EXPECT_TRUE(user->CloseAfterResponse);
  // The host's choice stays on the response object; only the sending differs.
  EXPECT_EQ(Response()->TransferEncoding, ChunkedEncoding);
}

TEST_F(HeadersTest, SessionCookie) {
  CWebSessions* sessions = nullptr;
  ASSERT_EQ(ryn::CreateObject(&sessions), S_OK);
  sessions->SetIdBytes("3132");
  user->Sessions = sessions;
  // The timeout is in seconds, and 0 gives a cookie without an expiry. The Secure attribute
  // appears once the server has a protocol other than ProtNoSSL.
  struct Case {
    SHORT timeout;
    LONG secure;
    const char* cookie;  // without the expiry
  } cases[] = {
      {0, ProtNoSSL, "Set-Cookie: RAZUVUZOZIZE=3132; path=/"},
      {0, ProtTLS12, "Set-Cookie: RAZUVUZOZIZE=3132; path=/; Secure"},
      {600, ProtNoSSL, "Set-Cookie: RAZUVUZOZIZE=3132; path=/; expires="},
  };
  for (const Case& c : cases) {
    NewRequest("GET", "/");
    server->SessionTimeout = c.timeout;
    server->Secure = c.secure;
    Response()->Headers->AddSzA("Set-Cookie", "host=1");
    // Taken before the step, whose own clock reading may fall in the next second. Both before +
    // 600 and before + 601 are therefore accepted.
    const time_t before = time(nullptr);
    const Lines lines = Send();
    ASSERT_GE(lines.size(), 3u);
    // The host's cookie keeps its own line; the session cookie is added as the very last header.
    EXPECT_EQ(lines[1], "Set-Cookie: host=1");
    EXPECT_EQ(lines.back().rfind(c.cookie, 0), 0u) << lines.back();
    if (c.timeout) {
      // Ten minutes from now, in the date format of HTTP.
      CByteBuffer soon, later;
      HttpDate(before + 600, &soon);
      HttpDate(before + 601, &later);
      const std::string expires = lines.back().substr(strlen(c.cookie));
      EXPECT_TRUE(expires == std::string(soon.GetData(), soon.GetLength()) ||
                  expires == std::string(later.GetData(), later.GetLength()))
          << expires;
    } else {
      EXPECT_EQ(lines.back(), c.cookie);
    }
  }
  server->Secure = ProtNoSSL;
}

TEST_F(HeadersTest, SecondCallFails) {
  Send();
  // The headers of a response go out once. A repeated call returns this code and leaves the phase
  // as it was.
  EXPECT_EQ(user->SendResponseHeaders(), static_cast<HRESULT>(0x800A7539));
  EXPECT_EQ(user->Phase, HeadersQueued);
}

TEST_F(HeadersTest, FiveGibibyteFile) {
  const std::string path = root + "/big.bin";
  {
    std::ofstream touch(path, std::ios::binary);
  }
  // 5368709120 bytes, more than 32 bits can hold. The ull suffix is needed because the shift would
  // overflow an int.
  const uint64_t size = 5ull << 30;
  if (truncate(path.c_str(), static_cast<off_t>(size)) != 0) GTEST_SKIP() << "no sparse file of 5 GiB here";
  // The open range leaves 5368709120 - 5368709000 = 120 bytes, and the last 10 bytes begin at
  // 5368709110. The final row takes two bytes across the 32-bit limit, where a narrower offset
  // would wrap to 0.
  struct Case {
    const char* range;  // null: none
    const char* status;
    Lines added;
    int64_t offset;
  } cases[] = {
      {nullptr, "HTTP/1.1 200 OK", {"Content-Length: 5368709120"}, 0},
      {"bytes=5368709000-",
       "HTTP/1.1 206 OK",
       {"Accept-Ranges: bytes", "Content-Range: bytes 5368709000-5368709119/5368709120", "Content-Length: 120"},
       5368709000},
      {"bytes=-10",
       "HTTP/1.1 206 OK",
       {"Accept-Ranges: bytes", "Content-Range: bytes 5368709110-5368709119/5368709120", "Content-Length: 10"},
       5368709110},
      {"bytes=4294967295-4294967296",
       "HTTP/1.1 206 OK",
       {"Accept-Ranges: bytes", "Content-Range: bytes 4294967295-4294967296/5368709120", "Content-Length: 2"},
       4294967295},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range ? c.range : "whole");
    NewRequest("GET", "/big.bin");
    if (c.range) RequestHeader("Range", c.range);
    user->ServeStaticFile();
    Lines lines = Send();
    // Keeps only range and length lines, since the content type may depend on the media types of
    // the system.
    Lines tail;
    for (const std::string& line : lines)
      if (line.rfind("Accept-Ranges", 0) == 0 || line.rfind("Content-R", 0) == 0 || line.rfind("Content-L", 0) == 0)
        tail.push_back(line);
    EXPECT_EQ(lines[0], c.status);
    EXPECT_EQ(tail, c.added);
    EXPECT_EQ(user->SendOffset, c.offset);
    // Every range here starts beyond a signed 32-bit number, so RangeStart stops at the largest
    // one while SendOffset has the true position.
    if (c.range) EXPECT_EQ(Response()->RangeStart, 2147483647) << "the property holds what fits";
  }
}

// Device and inode name a file whatever its path, which tells a file rewritten in place from a
// different one.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId& o) const { return dev == o.dev && ino == o.ino; }
};

FileId FileOf(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 ? FileId{st.st_dev, st.st_ino} : FileId{};
}

// The descriptors of this process open on that file.
int OpenOn(const FileId& file) {
  int n = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    struct stat st;
    // stat follows the entry to the file behind the descriptor. Entries that cannot be examined
    // are passed over.
    if (stat(entry.path().c_str(), &st) == 0 && FileId{st.st_dev, st.st_ino} == file) ++n;
  }
  return n;
}

// A served file is opened once: the responder's descriptor waits in the
// response, the header step measures the file through it as it is then and
// leaves it at the first body byte for the pump. A body named anew, a
// compressed body and a response its user lets go close it.
TEST_F(HeadersTest, BodyFileOpenedOnceForThePump) {
  Put("doc.bin", std::string(100, 'd'));
  struct Case {
    const char* name;
    const char* range;  // null: none
    std::function<void(HeadersTest*)> between;  // what a RequestDone handler does
    const char* length;
    bool kept;        // the responder's descriptor reaches the pump
    int64_t at;       // where it stands then
  } cases[] = {
      {"as served", nullptr, nullptr, "Content-Length: 100", true, 0},
      {"a range", "bytes=10-19", nullptr, "Content-Length: 10", true, 10},
      {"rewritten in place", nullptr, [](HeadersTest* t) { t->Put("doc.bin", std::string(150, 'e')); },
       "Content-Length: 150", true, 0},
      {"another body", nullptr, [](HeadersTest* t) { t->SetBody("other"); }, "Content-Length: 5", false, 0},
      {"a page of its own", nullptr, [](HeadersTest* t) { t->Response()->put_Body(CBstrString(u"page!!")); },
       "Content-Length: 6", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the 100 bytes, as one row rewrites the file to 150. Rewriting truncates the same
    // inode, so the descriptor already open sees the new content and length.
    Put("doc.bin", std::string(100, 'd'));
    NewRequest("GET", "/doc.bin");
    if (c.range) RequestHeader("Range", c.range);
    user->ServeStaticFile();
    const int served = Response()->SendFile;
    ASSERT_GE(served, 0);
    EXPECT_TRUE(Response()->SendFilePrepared);
    // Noted while the descriptor is open, because some rows close it and fstat could not identify
    // the file afterwards.
    const FileId document = FileOf(served);
    EXPECT_EQ(OpenOn(document), 1);
    if (c.between) c.between(this);
    EXPECT_EQ(OpenOn(document), c.kept ? 1 : 0) << "a new body closes it";
    const Lines lines = Send();
    EXPECT_EQ(lines.back(), c.length);
    const int pumped = Response()->SendFile;
    ASSERT_GE(pumped, 0) << "the header step leaves the body open";
    EXPECT_EQ(FileOf(pumped) == document, c.kept);
    // Moving by 0 from the current position only reports it: 10 for the range, else 0.
    EXPECT_EQ(lseek(pumped, 0, SEEK_CUR), c.at);
    const FileId body = FileOf(pumped);
    Response()->DetachUser();
    EXPECT_EQ(Response()->SendFile, -1);
    EXPECT_EQ(OpenOn(body), 0);
  }

  // The pump sends the compressed file: the body's descriptor goes.
  Put("page.txt", "text text text");
  NewRequest("GET", "/page.txt");
  RequestHeader("Accept-Encoding", "deflate");
  user->ServeStaticFile();
  ASSERT_GE(Response()->SendFile, 0);
  // Has to be read before the header step, which closes this descriptor once a compressed file
  // takes its place.
  const FileId page = FileOf(Response()->SendFile);
  Send();
  EXPECT_EQ(Header("content-encoding"), "deflate");
  EXPECT_EQ(Response()->SendFile, -1);
  EXPECT_EQ(OpenOn(page), 0);
}

}  // namespace
}  // namespace enginetest
