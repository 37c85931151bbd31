// Multipart bodies streamed into the parts' own files through a started
// server in each threading mode: curl -F with a binary file, raw sockets
// with the body split at every byte and after every CR, quoted boundaries,
// client file names that are paths, a body without its final boundary
// followed by a pipelined request, and the limits.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "objects/WebRequestUploadPart.h"
#include "tests/integration/http/HttpServer.h"
#include "tests/integration/tls/ChildProcess.h"

using namespace httptest;

namespace {

// A host that switches streaming on in RequestHeaders and may name each
// part's file in UploadFilename.
class UploadHost : public EventHost {
 public:
  // Runs for each part, the plain form field included. The lock is held while name_ runs, so
  // SetName cannot replace the function in the middle of a call from another thread. An empty
  // result skips put_Filename, and the part then gets a temporary file.
  HRESULT STDMETHODCALLTYPE UploadFilename(IrynWebServerCom*, IWebUser*, IWebRequestUploadPart* part) override {
    ++filenameEvents;
    CBstrString client;
    part->get_Filename(client.Receive());
    std::string chosen;
    {
      std::lock_guard<std::mutex> lock(nameLock_);
      if (name_) chosen = name_(Narrow(client));
    }
    if (!chosen.empty()) part->put_Filename(CBstrString(chosen.c_str()));
    return S_OK;
  }
  // The file name for a part from the client's name; empty leaves it.
  void SetName(std::function<std::string(const std::string&)> name) {
    // Passing nullptr leaves name_ empty, which the test in UploadFilename treats as no naming at
    // all.
    std::lock_guard<std::mutex> lock(nameLock_);
    name_ = std::move(name);
  }
  std::atomic<int> filenameEvents{0};

 private:
  std::mutex nameLock_;
  std::function<std::string(const std::string&)> name_;
};

// A part as RequestDone found it.
struct Part {
  std::string clientName;  // from its Content-Disposition header
  std::string filename;
  // True for a temporary file, which goes with its request; false once the host has chosen the
  // name.
  bool ownsFile = false;
  // Matches the content's length in bytes, so a part holding "x" has 1. The -1 stands until
  // OnEvent fills it in.
  int64_t end = -1;
  std::string content;  // the file's bytes
};

// A request copied by value during its RequestDone event. The contents have to be read there,
// because temporary files are gone once the request ends.
struct Done {
  std::vector<Part> parts;
  bool autoParse = true;
  std::string bodyFile;  // the request's body file: header lines and epilogue
};

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

class UploadStream : public ::testing::TestWithParam<ThreadTypes> {
 protected:
  // The hook is set before the server starts, so that the first request already finds it.
  void SetUp() override {
    host_.SetHook([this](EventCall& call) { OnEvent(call); });
    server_ = std::make_unique<HttpServer>(ServerOptions{GetParam(), false, &host_, {}});
    ASSERT_EQ(server_->StartResult(), S_OK);
    server_->Root().Write("doc.txt", "0123456789");
  }
  // The server goes first so that no new events start; the wait then lasts up to kWaitMs for
  // running ones to drop their references. The one reference left is the fixture's own. The
  // explicit reset matters: mutex_ and done_ are declared after server_, so by member order they
  // would be destroyed before it while the hook still uses them.
  void TearDown() override {
    server_.reset();
    // A connection thread may still be inside an event of the host.
    for (int i = 0; i < kWaitMs / 10 && host_.refs.load() != 1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(host_.refs.load(), 1u);
  }

  // Acts on two events: RequestHeaders switches streaming on, and RequestDone turns the result
  // into a Done for the test to check.
  void OnEvent(EventCall& call) {
    const std::string name = call.name;
    ryn::ComPtr<IWebRequest> request;
    if (name != "RequestHeaders" && name != "RequestDone") return;
    call.user->get_Request(&request);
    ryn::ComPtr<IWebRequestUploads> uploads;
    request->get_Uploads(&uploads);
    if (name == "RequestHeaders") {
      // Has to happen in this event, before the body is taken in, for the parts to be streamed
      // into their own files.
      uploads->put_AutoParse(VARIANT_TRUE);
      return;
    }
    Done d;
    VARIANT_BOOL on = 0;
    uploads->get_AutoParse(&on);
    // VARIANT_TRUE is -1, so the flag is compared with zero and not with 1.
    d.autoParse = on != 0;
    CBstrString body;
    request->get_Filename(body.Receive());
    d.bodyFile = ReadText(Narrow(body));
    SHORT count = 0;
    uploads->get_Count(&count);
    for (SHORT i = 0; i < count; ++i) {
      ryn::ComPtr<IWebRequestUploadPart> item;
      uploads->get_Item(i, &item);
      // Filename, OwnsFile and End are read as members of the concrete class, so this cast relies
      // on each item being a CWebRequestUploadPart.
      auto* part = static_cast<CWebRequestUploadPart*>(item.Get());
      Part p;
      p.filename = Narrow(part->Filename);
      p.ownsFile = part->OwnsFile != 0;
      p.end = part->End;
      p.content = ReadText(p.filename);
      ryn::ComPtr<IWebHeaders> headers;
      item->get_Headers(&headers);
      ryn::ComPtr<IWebHeader> disposition;
      VARIANT key;
      key.vt = VT_BSTR;
      // The bodies spell the name Content-Disposition, so this lookup also depends on header names
      // matching without regard to case. The string belongs to key and is freed by VariantClear
      // below.
      key.bstrVal = SysAllocString(u"content-disposition");
      if (SUCCEEDED(headers->get_Item(key, &disposition)) && disposition) {
        CBstrString value;
        disposition->get_Value(value.Receive());
        const std::string v = Narrow(value);
        const size_t at = v.find("filename=\"");
        // 10 is the length of filename=" with its quote. In form-data; name="f";
        // filename="../../x" the match is at 21, the value starts at 31 and its closing quote is
        // at 38, giving 38 - 21 - 10 = 7 characters.
        if (at != std::string::npos) p.clientName = v.substr(at + 10, v.find('"', at + 10) - at - 10);
      }
      VariantClear(&key);
      d.parts.push_back(p);
    }
    // Taken after the file reads, so that events on other connections wait just for the append.
    std::lock_guard<std::mutex> lock(mutex_);
    done_.push_back(d);
  }
  // Returns a copy, so a test can walk it without the lock while events may still append.
  std::vector<Done> DoneRequests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return done_;
  }

  UploadHost host_;
  std::unique_ptr<HttpServer> server_;
  TempFolder files_;
  std::mutex mutex_;
  std::vector<Done> done_;
};

// Content that looks like everything a part's end is made of.
std::string BinaryContent(size_t n) {
  // The fixed seed makes the bytes the same on every run, so a failure can be repeated.
  std::mt19937 random(12345);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(random());
  const std::string traps[] = {"\r\n", "--", std::string(1, '\0'), "\r\n--", "\r\n------", "\r", "\n--"};
  // Each trap overwrites as many bytes as it has, and the margin of 16 exceeds the longest one
  // (8), so the size stays n. A step of 4093 moves each trap three bytes back against 4096-byte
  // blocks, so they fall at varying offsets. With n = 300 there is one trap, a CR LF at the very
  // start; with 1 MiB there are 257.
  for (size_t at = 0, i = 0; at + 16 < n; at += 4093, ++i) s.replace(at, traps[i % 7].size(), traps[i % 7]);
  return s;
}

TEST_P(UploadStream, CurlFieldAndFileIntoHostNamedAndTemporaryFiles) {
  const std::string content = BinaryContent(1 << 20);
  const std::string upload = files_.Write("f.bin", content);
  const std::string named = files_.Path + "/named.bin";
  const std::string url = Url(*server_, "/doc.txt");
  auto curl = [&] {
    return harness::Run({"curl", "-sS", "--max-time", "60", "-o", "/dev/null", "-w", "%{http_code}", "-F", "v=x",
                         "-F", "file=@" + upload, url},
                        "", 90);
  };

  // Names the file part alone; the field "v" gets an empty string and so a temporary file.
  host_.SetName([&](const std::string& client) { return client == "f.bin" ? named : std::string(); });
  harness::Command r = curl();
  EXPECT_EQ(r.Output, "200");
  host_.SetName(nullptr);
  r = curl();
  EXPECT_EQ(r.Output, "200");
  // Two requests of two parts each: the event also comes for the field that has no file name.
  EXPECT_EQ(host_.filenameEvents.load(), 4);

  const std::vector<Done> done = DoneRequests();
  ASSERT_EQ(done.size(), 2u);
  for (const Done& d : done) {
    ASSERT_EQ(d.parts.size(), 2u);
    EXPECT_FALSE(d.autoParse);
    // Contents are compared inside EXPECT_TRUE so that a mismatch does not print a megabyte of
    // binary data.
    EXPECT_TRUE(d.parts[0].content == "x");
    EXPECT_EQ(d.parts[0].end, 1);
    EXPECT_TRUE(d.parts[0].ownsFile);
    EXPECT_EQ(d.parts[1].end, static_cast<int64_t>(content.size()));
    EXPECT_TRUE(d.parts[1].content == content);  // cmp-equal
    // The body file holds the parts' header lines, not their content.
    EXPECT_NE(d.bodyFile.find("filename=\"f.bin\""), std::string::npos);
    EXPECT_LT(d.bodyFile.size(), 1000u);
  }
  EXPECT_EQ(done[0].parts[1].filename, named);
  EXPECT_FALSE(done[0].parts[1].ownsFile);
  EXPECT_TRUE(done[1].parts[1].ownsFile);
  EXPECT_NE(done[1].parts[1].filename.find("/RYN"), std::string::npos) << done[1].parts[1].filename;
  // A named file stays; temporary ones go with their request.
  ASSERT_TRUE(server_->WaitForUsers(0));
  EXPECT_TRUE(ReadText(named) == content);
  for (const Done& d : done)
    for (const Part& p : d.parts)
      if (p.ownsFile) EXPECT_FALSE(Exists(p.filename)) << p.filename;
}

// Content-Length counts the whole body, preamble and epilogue included, so the connection can
// carry another request right behind it.
std::string Post(const std::string& contentType, const std::string& body) {
  return "POST /doc.txt HTTP/1.1\r\nHost: x\r\nContent-Type: " + contentType +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Sends bytes in the pieces that `split` cuts them into, one write each.
bool SendSplit(RawClient& c, const std::string& bytes, const std::function<size_t(const std::string&, size_t)>& split) {
  for (size_t at = 0; at < bytes.size();) {
    // A split must return at least 1, or this loop would not advance.
    const size_t n = split(bytes, at);
    if (!c.Send(bytes.substr(at, n))) return false;
    at += n;
  }
  return true;
}

TEST_P(UploadStream, RawBodiesInEveryKindOfPiece) {
  const std::string bin = BinaryContent(300);
  // The second case puts the boundary straight after the blank line that ends the headers, so that
  // part is empty. Its next part has no headers at all, and the body ends without a line break
  // after the final boundary.
  struct Case {
    const char* name;
    std::string contentType;
    std::string body;
    std::vector<std::string> contents;
    std::vector<std::string> clientNames;
    std::string epilogue;
  } const cases[] = {
      {"quoted boundary with a blank",
       "multipart/form-data; boundary=\"a b'c\"; charset=x",
       "preamble line\r\n--a b'c\r\nContent-Disposition: form-data; name=\"f\"; filename=\"../../x\"\r\n\r\n" + bin +
           "\r\n--a b'c\r\nContent-Disposition: form-data; name=\"e\"\r\n\r\n\r\n--a b'c--\r\nepilogue",
       {bin, ""},
       {"../../x", ""},
       "\r\nepilogue"},
      {"boundary right after the headers, padding after boundaries",
       "multipart/form-data; boundary=zz",
       "--zz  \r\nContent-Disposition: form-data; name=\"a\"\r\nbroken header line\r\n\r\n--zz\r\n\r\nsecond\r\n--zz--",
       {"", "second"},
       {"", ""},
       ""},
  };
  struct Split {
    const char* name;
    std::function<size_t(const std::string&, size_t)> next;
  } const splits[] = {
      {"whole", [](const std::string& s, size_t at) { return s.size() - at; }},
      {"one byte per write", [](const std::string&, size_t) { return size_t{1}; }},
      {"after each CR",
       [](const std::string& s, size_t at) {
         // For "ab\r\ncd" the pieces are "ab\r" and "\ncd", so a CR and its LF go out in different
         // writes.
         const size_t cr = s.find('\r', at);
         return cr == std::string::npos ? s.size() - at : cr + 1 - at;
       }},
  };
  // done_ grows over all cases and splits of the test, so the count rises by one per request and
  // the newest record is the last.
  size_t expected = 0;
  for (const Case& c : cases) {
    for (const Split& split : splits) {
      SCOPED_TRACE(std::string(c.name) + ", " + split.name);
      RawClient client(server_->Port());
      ASSERT_TRUE(SendSplit(client, Post(c.contentType, c.body), split.next));
      // The answer comes after RequestDone, so once it is here the record can be read.
      EXPECT_EQ(client.Next().status, 200);
      const std::vector<Done> done = DoneRequests();
      ASSERT_EQ(done.size(), ++expected);
      const Done& d = done.back();
      ASSERT_EQ(d.parts.size(), c.contents.size());
      for (size_t i = 0; i < d.parts.size(); ++i) {
        EXPECT_TRUE(d.parts[i].content == c.contents[i]) << i;
        EXPECT_EQ(d.parts[i].end, static_cast<int64_t>(c.contents[i].size())) << i;
        EXPECT_EQ(d.parts[i].clientName, c.clientNames[i]) << i;
        // A client's file name never becomes a path: a temporary file.
        EXPECT_TRUE(d.parts[i].ownsFile) << i;
        EXPECT_NE(d.parts[i].filename.find("/RYN"), std::string::npos) << d.parts[i].filename;
      }
      EXPECT_FALSE(d.autoParse);
      EXPECT_EQ(d.bodyFile.substr(d.bodyFile.size() - c.epilogue.size()), c.epilogue);
    }
  }
}

// A body that never brings its final boundary ends with its length; the
// request behind it in the same write is answered too.
TEST_P(UploadStream, NoFinalBoundaryThenAPipelinedRequest) {
  const std::string tail = "last part's content\r\n--";  // looks like a delimiter's start
  // The tail's closing CR LF and dashes may be the start of a delimiter until the length runs out;
  // then they have to be given back as content, making 23 bytes in all.
  const std::string body = "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n" + tail;
  RawClient c(server_->Port());
  // One write holds both requests, so the reader must stop at Content-Length and leave the GET for
  // the next round.
  ASSERT_TRUE(c.Send(Post("multipart/form-data; boundary=b", body) + "GET /doc.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(c.Next().status, 200);
  const Response second = c.Next();
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, "0123456789");
  const std::vector<Done> done = DoneRequests();
  ASSERT_EQ(done.size(), 2u);
  ASSERT_EQ(done[0].parts.size(), 1u);
  EXPECT_EQ(done[0].parts[0].content, tail);
  EXPECT_TRUE(done[0].autoParse);  // streaming never met the final boundary
}

// Builds n parts of content "v" and the final boundary. The line break after each "v" belongs to
// the delimiter that follows, not to the content.
std::string Parts(size_t n) {
  std::string body;
  for (size_t i = 0; i < n; ++i) body += "--b\r\nContent-Disposition: form-data; name=\"p\"\r\n\r\nv\r\n";
  return body + "--b--\r\n";
}

TEST_P(UploadStream, LimitsRefuseTheRequestAndClose) {
  // A thousand parts are fine.
  {
    RawClient c(server_->Port());
    ASSERT_TRUE(c.Send(Post("multipart/form-data; boundary=b", Parts(1000))));
    EXPECT_EQ(c.Next().status, 200);
    ASSERT_EQ(DoneRequests().size(), 1u);
    EXPECT_EQ(DoneRequests()[0].parts.size(), 1000u);
  }
  // Left without its blank line so that a case can add one more header. "X-Long: " and 8200 bytes
  // make 8208, just above 8192.
  const std::string part = "--b\r\nContent-Disposition: form-data; name=\"p\"\r\n";
  // 101 short lines come to 900 bytes, so the number of lines is the one limit they exceed.
  std::string manyLines = "--b\r\n";
  for (int i = 0; i < 101; ++i) manyLines += "X-" + std::to_string(i) + ": v\r\n";
  // Three lines of 6007 bytes make 18021, above 16384, while each stays under the limit for one
  // line.
  std::string manyBytes = "--b\r\n";
  for (int i = 0; i < 3; ++i) manyBytes += "X-" + std::to_string(i) + ": " + std::string(6000, 'v') + "\r\n";
  struct Case {
    const char* name;
    std::string body;
    int status;
  } const cases[] = {
      {"1001 parts", Parts(1001), 413},
      {"a part header line over 8 KiB", part + "X-Long: " + std::string(8200, 'v') + "\r\n\r\nv\r\n--b--\r\n", 400},
      {"a preamble line over 8 KiB", std::string(9000, 'p') + "\r\n" + Parts(1), 400},
      {"101 part header lines", manyLines + "\r\nv\r\n--b--\r\n", 400},
      {"part headers over 16 KiB", manyBytes + "\r\nv\r\n--b--\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server_->Port());
    // The GET behind the refused body must go unanswered: after the error the connection closes
    // with nothing further to read.
    ASSERT_TRUE(client.Send(Post("multipart/form-data; boundary=b", c.body) + "GET /doc.txt HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(client.Next().status, c.status);
    EXPECT_TRUE(client.ReadToClose());
    EXPECT_TRUE(client.Pending().empty()) << client.Pending().substr(0, 200);
  }
  // Still the one request of a thousand parts: neither the refused ones nor the GETs behind them
  // reached RequestDone.
  EXPECT_EQ(DoneRequests().size(), 1u);
}

// Runs every test above once per threading mode, each time with a new fixture and server.
INSTANTIATE_TEST_SUITE_P(Uploads, UploadStream, ::testing::Values(NoThreads, SafeThreads, FullThreads), ModeLabel);

}  // namespace
