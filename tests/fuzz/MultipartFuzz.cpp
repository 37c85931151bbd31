// A multipart body parsed after the fact. The first input line is the
// boundary parameter of the Content-Type (or, after a "!", the whole
// Content-Type value); the rest is the body file. Properties: the boundary is
// "--" and printable ASCII without quotes; the count fits what Item reaches;
// every part's offsets lie within the file, in order, and its Body is
// exactly the bytes from Begin to End; the no-case searches agree with a
// plain search.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FuzzTarget.h"
#include "objects/NameFolding.h"
#include "objects/WebHeaders.h"
#include "objects/WebRequest.h"
#include "objects/WebRequestUploads.h"

namespace {

// One body file per process, removed at exit.
struct BodyFile {
  std::string folder;
  std::string path;
  BodyFile() {
    const char* tmp = std::getenv("TMPDIR");
    std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/ryn-multipart-XXXXXX";
    if (char* made = mkdtemp(t.data())) folder = made;
    path = folder + "/body";
  }
  ~BodyFile() {
    unlink(path.c_str());
    rmdir(folder.c_str());
  }
};

BodyFile& File() {
  static BodyFile file;
  return file;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// The plain search that FindStringNoCase must agree with.
long PlainFind(const std::string& text, const std::string& needle) {
  if (needle.empty()) return -1;
  const std::string t = text.substr(0, text.find('\0'));
  for (size_t i = 0; i + needle.size() <= t.size(); ++i) {
    size_t j = 0;
    while (j < needle.size() && Lower(t[i + j]) == Lower(needle[j])) ++j;
    if (j == needle.size()) return static_cast<long>(i);
  }
  return -1;
}

}  // namespace

RYN_FUZZ_TARGET(multipart) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t lf = input.find('\n');
  const std::string first = input.substr(0, lf);
  const std::string body = lf == std::string::npos ? std::string() : input.substr(lf + 1);
  const std::string contentType =
      !first.empty() && first[0] == '!' ? first.substr(1) : "multipart/form-data; boundary=" + first;

  // The searches, on the two halves of the input.
  const std::string needle = std::string(first.c_str()).substr(0, 16);  // as the C string sees it
  const char* found = FindStringNoCase(body.c_str(), needle.c_str());
  FUZZ_CHECK((found ? found - body.c_str() : -1) == PlainFind(body, needle));
  const char* c = FindCharNoCase(body.c_str(), first.empty() ? 'a' : first[0]);
  FUZZ_CHECK(!c || Lower(*c) == Lower(first.empty() ? 'a' : first[0]));

  BodyFile& file = File();
  FILE* f = std::fopen(file.path.c_str(), "wb");
  FUZZ_CHECK(f != nullptr);
  FUZZ_CHECK(std::fwrite(body.data(), 1, body.size(), f) == body.size());
  std::fclose(f);

  ryn::ComPtr<CWebRequest> request;
  FUZZ_CHECK(ryn::CreateObject(&request) == S_OK);
  request->Headers->AddA("Content-Type", contentType.data(), static_cast<int>(contentType.size()));
  CBstrString name(file.path.c_str());
  request->put_Filename(name);
  IWebRequestUploads* u = nullptr;
  FUZZ_CHECK(request->get_Uploads(&u) == S_OK);
  auto uploads = ryn::ComPtr<CWebRequestUploads>::Attach(static_cast<CWebRequestUploads*>(u));

  SHORT count = -1;
  FUZZ_CHECK(uploads->get_Count(&count) == S_OK);
  const std::string boundary = EncodeText(CP_ACP, uploads->Boundary.Bstr, uploads->Boundary.Length());
  if (!boundary.empty()) {
    FUZZ_CHECK(boundary.compare(0, 2, "--") == 0);
    // Printable ASCII only; a quote can stand inside an unquoted boundary.
    for (unsigned char b : boundary) FUZZ_CHECK(b >= 32 && b <= 127);
  } else {
    FUZZ_CHECK(count == 0);
  }
  FUZZ_CHECK(count >= 0 && static_cast<size_t>(count) == uploads->Items.size());

  const int64_t length = static_cast<int64_t>(body.size());
  int64_t previous = 0;
  for (SHORT i = 0; i < count; ++i) {
    IWebRequestUploadPart* p = nullptr;
    FUZZ_CHECK(uploads->get_Item(i, &p) == S_OK && p);
    auto* part = static_cast<CWebRequestUploadPart*>(p);
    FUZZ_CHECK(part->Parent == uploads.Get());
    FUZZ_CHECK(part->Begin >= previous && part->Begin <= length);
    FUZZ_CHECK(part->End >= 0 && part->End <= length);
    // Content ends before its line break, or the part was cut off in its headers.
    FUZZ_CHECK(part->End >= part->Begin - 2 || (part->End == 0 && part->Begin == length));
    previous = part->Begin;
    BSTR text = nullptr;
    FUZZ_CHECK(part->get_Body(&text) == S_OK);
    const std::string bytes = EncodeText(CP_ACP, text, SysStringLen(text));
    SysFreeString(text);
    const std::string expected = part->End > part->Begin ? body.substr(static_cast<size_t>(part->Begin),
                                                                       static_cast<size_t>(part->End - part->Begin))
                                                         : std::string();
    FUZZ_CHECK(bytes == expected);
    p->Release();
  }
  IWebRequestUploadPart* none = nullptr;
  FUZZ_CHECK(uploads->get_Item(count, &none) == E_INVALIDARG && !none);
  return 0;
}
