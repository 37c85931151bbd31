// What the request machine makes of malformed and borderline heads, through
// raw sockets: the status of the answer, that the connection closes after a
// refusal, and that a refused request reaches the host in no request event.
#include <gtest/gtest.h>

#include <string>

#include "tests/integration/http/HttpServer.h"

using namespace httptest;

namespace {

// A literal's bytes, NUL bytes included.
template <size_t N>
std::string Bytes(const char (&text)[N]) {
  return std::string(text, N - 1);
}

std::string Repeat(const std::string& s, size_t n) {
  std::string r;
  for (size_t i = 0; i < n; ++i) r += s;
  return r;
}

class Decisions : public ::testing::TestWithParam<ThreadTypes> {
 protected:
  void SetUp() override {
    server_ = std::make_unique<HttpServer>(ServerOptions{GetParam(), false, &host_, {}});
    ASSERT_EQ(server_->StartResult(), S_OK);
    server_->Root().Write("doc.txt", "0123456789");
  }
  void TearDown() override { server_.reset(); }

  EventHost host_;
  std::unique_ptr<HttpServer> server_;
};

// Each head is refused with its status by an HTTP/1.0 answer that carries no
// client text, after which the connection closes; none fires a request
// event. What follows a refused head is never taken for a request.
TEST_P(Decisions, RefusedHeadsCloseTheConnection) {
  const std::string get = "GET /doc.txt HTTP/1.1\r\n";
  struct Case {
    const char* name;
    std::string head;
    int status;
  } const cases[] = {
      {"request line over 8 KiB", "GET /" + std::string(8192, 'a') + " HTTP/1.1\r\n\r\n", 414},
      {"request line over 8 KiB without its end", "GET /" + std::string(20000, 'a'), 414},
      {"header line over 8 KiB", get + "X-A: " + std::string(8200, 'b') + "\r\n\r\n", 400},
      {"header block over 64 KiB", get + Repeat("X-B: " + std::string(1000, 'c') + "\r\n", 70) + "\r\n", 400},
      {"more than 100 header lines", get + Repeat("X-C: d\r\n", 101) + "\r\n", 400},
      {"another version", "GET /doc.txt HTTP/2.0\r\n\r\n", 501},
      {"version in lower case", "GET /doc.txt http/1.1\r\n\r\n", 501},
      {"text after the version", "GET /doc.txt HTTP/1.1 x\r\n\r\n", 501},
      {"no version", "GET /doc.txt\r\n\r\n", 501},
      {"method only", "GET\r\n\r\n", 501},
      {"empty line first", "\r\nGET /doc.txt HTTP/1.1\r\n\r\n", 501},
      {"control byte in the target", "GET /doc\x01.txt HTTP/1.1\r\n\r\n", 501},
      {"method not a token", "G(T /doc.txt HTTP/1.1\r\n\r\n", 501},
      {"CONNECT", "CONNECT host:443 HTTP/1.1\r\nHost: host\r\n\r\n", 501},
      {"NUL in the request line", Bytes("GET /a\0b HTTP/1.1\r\n\r\n"), 400},
      {"bare CR in a header", get + "X-D: a\rb\r\n\r\n", 400},
      {"NUL in a header", get + Bytes("X-E: a\0b\r\n\r\n"), 400},
      {"folded line", get + "X-F: a\r\n  b\r\n\r\n", 400},
      {"blank in the name", get + "X G: a\r\n\r\n", 400},
      {"blank before the colon", get + "X-H : a\r\n\r\n", 400},
      {"no colon", get + "X-I\r\n\r\n", 400},
      {"empty name", get + ": a\r\n\r\n", 400},
      {"Content-Length with a sign", get + "Content-Length: +5\r\n\r\nhello", 400},
      {"Content-Length negative", get + "Content-Length: -1\r\n\r\n", 400},
      {"Content-Length in hex", get + "Content-Length: 0x5\r\n\r\nhello", 400},
      {"Content-Length empty", get + "Content-Length:\r\n\r\n", 400},
      {"Content-Length inner blank", get + "Content-Length: 5 5\r\n\r\nhello", 400},
      {"Content-Length list that differs", get + "Content-Length: 5, 6\r\n\r\nhello", 400},
      {"two Content-Length that differ", get + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello", 400},
      {"Content-Length over 2^31-1", get + "Content-Length: 2147483648\r\n\r\n", 413},
      {"Content-Length far over", get + "Content-Length: 99999999999999999999999\r\n\r\n", 413},
      {"Transfer-Encoding with Content-Length",
       get + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 400},
      {"Transfer-Encoding alone", get + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 411},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_.Clear();
    RawClient client(server_->Port());
    ASSERT_TRUE(client.Connected());
    // A request behind the refused head must not be answered.
    client.Send(c.head + "GET /doc.txt HTTP/1.1\r\n\r\n");
    Response r = client.Next();
    EXPECT_EQ(r.status, c.status) << r.statusLine;
    EXPECT_EQ(r.statusLine.rfind("HTTP/1.0 ", 0), 0u) << r.statusLine;
    EXPECT_TRUE(r.complete);
    EXPECT_TRUE(client.ReadToClose());
    EXPECT_EQ(client.Pending(), "");
    client.Close();
    ASSERT_TRUE(server_->WaitForUsers(0));
    EXPECT_EQ(host_.Count("RequestHeaders"), 0u);
    EXPECT_EQ(host_.Count("RequestDone"), 0u);
    EXPECT_EQ(host_.Count("ResponseDone"), 1u);
  }
}

// Heads at the edge of the rules that are served, each followed on the same
// connection by a second request that must be answered too.
TEST_P(Decisions, AcceptedHeadsKeepTheConnection) {
  std::mutex mutex;
  std::string body;
  host_.SetHook([&](EventCall& e) {
    if (!e.Is("RequestDone")) return;
    const std::string text = RequestBody(e.user);
    std::lock_guard<std::mutex> lock(mutex);
    body += text + "|";
  });
  struct Case {
    const char* name;
    std::string request;
    std::string posted;  // what the host finds in the body file
  } const cases[] = {
      {"value without a blank after the colon", "POST /doc.txt HTTP/1.1\r\nContent-Length:5\r\n\r\nhello", "hello|"},
      {"blanks and tabs around the value", "POST /doc.txt HTTP/1.1\r\nContent-Length: \t5\t \r\n\r\nhello", "hello|"},
      {"equal Content-Length values", "POST /doc.txt HTTP/1.1\r\nContent-Length: 5, 5\r\nContent-Length: 5\r\n\r\nhello",
       "hello|"},
      {"Content-Length 0", "POST /doc.txt HTTP/1.1\r\nContent-Length: 0\r\nContent-Type: text/plain\r\n\r\n", "|"},
      {"Content-Type without a length", "POST /doc.txt HTTP/1.1\r\nContent-Type: text/plain\r\n\r\n", "|"},
      {"bare LF line ends", "GET /doc.txt HTTP/1.1\nHost: x\n\n", "|"},
      {"several blanks between the parts", "GET   /doc.txt   HTTP/1.1\r\n\r\n", "|"},
      {"lower-case method", "get /doc.txt HTTP/1.1\r\n\r\n", "|"},
      {"request line of exactly 8 KiB", "GET /doc.txt?" + std::string(8192 - 22, 'q') + " HTTP/1.1\r\n\r\n", "|"},
      {"100 header lines", "GET /doc.txt HTTP/1.1\r\n" + Repeat("X-C: d\r\n", 100) + "\r\n", "|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(mutex);
      body.clear();
    }
    RawClient client(server_->Port());
    ASSERT_TRUE(client.Connected());
    client.Send(c.request + "GET /doc.txt HTTP/1.1\r\n\r\n");
    Response first = client.Next();
    EXPECT_EQ(first.status, 200) << first.statusLine;
    EXPECT_EQ(first.body, "0123456789");
    Response second = client.Next();
    EXPECT_EQ(second.status, 200) << second.statusLine;
    EXPECT_EQ(second.body, "0123456789");
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(body, c.posted + "|");
  }
}

// A response that the host finishes before the body is read (here inside
// RequestHeaders) closes the connection after it: the unread body is never
// parsed as a request.
TEST_P(Decisions, EarlyAnswerClosesAfterIt) {
  host_.SetHook([&](EventCall& e) {
    if (!e.Is("RequestHeaders")) return;
    ryn::ComPtr<IWebResponse> response;
    e.user->get_Response(&response);
    response->put_StatusCode(StatusCodes(403));
    EXPECT_EQ(response->Send(), S_OK);
  });
  RawClient client(server_->Port());
  ASSERT_TRUE(client.Connected());
  client.Send("POST /doc.txt HTTP/1.1\r\nContent-Length: 30\r\n\r\nGET /doc.txt HTTP/1.1\r\n\r\n");
  Response r = client.Next();
  EXPECT_EQ(r.status, 403) << r.statusLine;
  EXPECT_TRUE(client.ReadToClose());
  EXPECT_EQ(client.Pending(), "");
  EXPECT_EQ(host_.Count("RequestDone"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Http, Decisions, ::testing::Values(NoThreads, SafeThreads, FullThreads), ModeLabel);

}  // namespace
