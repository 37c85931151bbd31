// Header lines through ParseLineA, then looked up and replaced: a line
// without ": " adds nothing, a parsed header keeps its name and value bytes,
// GetValueA finds the first header of a name, SetA replaces it in place.
#include <cstring>
#include <string>
#include <vector>

#include "FuzzTarget.h"
#include "objects/NameFolding.h"
#include "objects/WebHeaders.h"

namespace {

std::string Ansi(const CBstrString& s) { return EncodeText(CP_ACP, s.Bstr, s.Length()); }

bool IsUtf8(const std::string& s) {
  return s.empty() ||
         MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), nullptr, 0) > 0;
}

bool IsAscii(const std::string& s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

struct Parsed {
  std::string name, value;
};

}  // namespace

RYN_FUZZ_TARGET(header_lines) {
  ryn::ComPtr<CWebHeaders> headers;
  FUZZ_CHECK(ryn::CreateObject(&headers) == S_OK);

  // Lines end at LF or NUL, as the engine cuts them.
  std::vector<Parsed> parsed;
  size_t start = 0;
  while (start <= size) {
    size_t end = start;
    while (end < size && data[end] != '\n' && data[end] != 0) ++end;
    std::string line(reinterpret_cast<const char*>(data) + start, end - start);
    const size_t sep = line.find(": ");
    const size_t before = headers->Items.size();
    CWebHeader* header = headers->ParseLineA(line.c_str());
    if (sep == std::string::npos) {
      FUZZ_CHECK(header == nullptr);
      FUZZ_CHECK(headers->Items.size() == before);
    } else {
      FUZZ_CHECK(header != nullptr);
      FUZZ_CHECK(headers->Items.size() == before + 1 && headers->Items.back() == header);
      parsed.push_back({line.substr(0, sep), line.substr(sep + 2)});
      // Valid UTF-8 comes back byte for byte.
      if (IsUtf8(parsed.back().name)) FUZZ_CHECK(Ansi(header->Name) == parsed.back().name);
      if (IsUtf8(parsed.back().value)) FUZZ_CHECK(Ansi(header->Value) == parsed.back().value);
    }
    start = end + 1;
  }

  // Lookups by the lower-cased ASCII name find the first header of that name.
  for (const Parsed& p : parsed) {
    if (!IsAscii(p.name)) continue;
    const std::string wanted = Lower(p.name);
    size_t first = 0;
    while (Lower(parsed[first].name) != wanted || !IsAscii(parsed[first].name)) ++first;
    const char* value = headers->GetValueA(wanted.c_str());
    FUZZ_CHECK(value != nullptr);
    if (IsUtf8(parsed[first].value)) FUZZ_CHECK(std::string(value) == parsed[first].value);
  }

  // Replacing a value keeps the count and the position.
  if (!parsed.empty() && IsAscii(parsed[0].name)) {
    const size_t count = headers->Items.size();
    FUZZ_CHECK(headers->SetSzA(parsed[0].name.c_str(), "replaced") == S_OK);
    FUZZ_CHECK(headers->Items.size() == count);
    const char* value = headers->GetValueA(Lower(parsed[0].name).c_str());
    FUZZ_CHECK(value && std::strcmp(value, "replaced") == 0);
    FUZZ_CHECK(headers->SetA(parsed[0].name.c_str(), nullptr, 0) == S_OK);
    FUZZ_CHECK(headers->Items.size() == count);
    value = headers->GetValueA(Lower(parsed[0].name).c_str());
    FUZZ_CHECK(value && *value == 0);
  }
  // A name no line can hold is appended.
  const size_t count = headers->Items.size();
  FUZZ_CHECK(headers->SetA("X-Fuzz\n", "v", 1) == S_OK);
  FUZZ_CHECK(headers->Items.size() == count + 1);
  return 0;
}
