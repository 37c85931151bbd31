// One multipart body streamed by a connection's streaming pass, once whole
// and once in pieces of random sizes (drawn from the input), with a request
// behind it in the last piece. The first input line is the boundary
// parameter; the rest is the body. Properties: a pass never takes more than
// the body still owes; once the whole body is in, it is all taken and the
// request behind it is untouched; the pieces make no difference to the
// parts, their lengths and their files' contents; a part's End is its file's
// size.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "FuzzTarget.h"
#include "engine/WebUser.h"
#include "objects/BodyFile.h"
#include "objects/WebHeaders.h"
#include "objects/WebRequest.h"
#include "objects/WebRequestUploads.h"
#include "server/rynWebServerCom.h"

namespace {

constexpr size_t kMaxBody = 65536;
const char kNext[] = "GET / HTTP/1.1\r\n\r\n";

CrynWebServerCom* Server() {
  static CrynWebServerCom* server = [] {
    CrynWebServerCom* s = nullptr;
    FUZZ_CHECK(ryn::CreateObject(&s) == S_OK);
    return s;
  }();
  return server;
}

struct Outcome {
  bool refused = false;
  bool autoParse = false;
  std::vector<std::string> parts;  // each part's End and file content
};

Outcome Stream(const std::string& contentType, const std::string& body, std::minstd_rand* pieces) {
  ryn::ComPtr<CWebUser> user;
  {
    CWebUser* u = nullptr;
    FUZZ_CHECK(ryn::CreateObject(&u) == S_OK);
    user = ryn::ComPtr<CWebUser>::Attach(u);
  }
  user->Server = Server();
  CWebRequest* request = user->Request;
  request->Headers->AddSzA("Content-Type", contentType.c_str());
  request->CreateTempBodyFile();
  IWebRequestUploads* u = nullptr;
  FUZZ_CHECK(request->get_Uploads(&u) == S_OK);
  auto* uploads = static_cast<CWebRequestUploads*>(u);
  uploads->put_AutoParse(VARIANT_TRUE);
  user->Phase = ReadBody;

  Outcome outcome;
  uint32_t remaining = static_cast<uint32_t>(body.size());
  for (size_t at = 0; at < body.size() && !outcome.refused;) {
    size_t n = body.size();
    if (pieces) {
      const bool big = (*pieces)() % 4 == 0;
      n = 1 + (*pieces)() % (big ? 4000 : 40);
    }
    const size_t piece = n < body.size() - at ? n : body.size() - at;
    user->ReceiveBuffer.Append(body.data() + at, piece);
    at += piece;
    if (at == body.size()) user->ReceiveBuffer.Append(kNext, sizeof kNext - 1);
    const uint32_t buffered = user->ReceiveBuffer.GetLength();
    uint32_t taken;
    if (uploads->AutoParse && !uploads->Boundary.IsEmpty()) {
      bool stopped = false;
      taken = user->StreamMultipart(remaining, &stopped);
      FUZZ_CHECK(!stopped);
    } else {
      taken = buffered < remaining ? buffered : remaining;
      user->ReceiveBuffer.Consume(taken);
    }
    FUZZ_CHECK(taken <= remaining);
    FUZZ_CHECK(buffered - user->ReceiveBuffer.GetLength() == taken);
    remaining -= taken;
    outcome.refused = user->Phase != ReadBody;
  }
  if (!outcome.refused) {
    FUZZ_CHECK(remaining == 0);
    FUZZ_CHECK(user->ReceiveBuffer.GetLength() == sizeof kNext - 1);
    FUZZ_CHECK(std::memcmp(user->ReceiveBuffer.GetData(), kNext, sizeof kNext - 1) == 0);
  }
  uploads->CloseHandles();
  outcome.autoParse = uploads->AutoParse != 0;
  for (CWebRequestUploadPart* part : uploads->Items) {
    FUZZ_CHECK(part->Parent == uploads && part->Begin == 0);
    CByteBuffer content;
    ReadBodyFile(part->Filename, content);
    if (part->OwnsFile) FUZZ_CHECK(static_cast<int64_t>(content.GetLength()) == part->End);
    outcome.parts.push_back(std::to_string(part->End) + ":" + std::string(content.GetData(), content.GetLength()));
  }
  u->Release();
  return outcome;
}

}  // namespace

RYN_FUZZ_TARGET(multipart_stream) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t lf = input.find('\n');
  if (lf == std::string::npos || lf > 80 || input.size() - lf - 1 > kMaxBody) return 0;
  const std::string contentType = "multipart/form-data; boundary=" + input.substr(0, lf);
  const std::string body = input.substr(lf + 1);
  if (body.empty()) return 0;

  std::minstd_rand pieces(static_cast<unsigned>(std::hash<std::string>()(input)));
  const Outcome whole = Stream(contentType, body, nullptr);
  const Outcome split = Stream(contentType, body, &pieces);
  FUZZ_CHECK(whole.refused == split.refused);
  if (!whole.refused) {
    FUZZ_CHECK(whole.autoParse == split.autoParse);
    FUZZ_CHECK(whole.parts == split.parts);
  }
  return 0;
}
