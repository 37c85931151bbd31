// ParseUrlEncoded against a plain reading of the same text: one entry per
// "name=value&" or "name&" piece before the last "&", names as they are,
// values URL-decoded and read as UTF-8.
#include <cstring>
#include <string>
#include <vector>

#include "FuzzTarget.h"
#include "common/ByteBuffer.h"
#include "objects/NameFolding.h"
#include "objects/WebHeaders.h"
#include "objects/WebRequest.h"

namespace {

struct Pair {
  std::string name;
  std::string value;  // decoded bytes
};

std::vector<Pair> Expected(const std::string& text) {
  std::vector<Pair> pairs;
  size_t start = 0;
  for (size_t amp; (amp = text.find('&', start)) != std::string::npos; start = amp + 1) {
    const std::string piece = text.substr(start, amp - start);
    const size_t eq = piece.find('=');
    if (eq == 0) continue;
    if (eq == std::string::npos) {
      if (!piece.empty()) pairs.push_back({piece, ""});
      continue;
    }
    const std::string raw = piece.substr(eq + 1);
    CByteBuffer decoded;
    UrlDecode(raw.data(), raw.size(), &decoded);
    pairs.push_back({piece.substr(0, eq), std::string(decoded.GetData(), decoded.GetLength())});
  }
  return pairs;
}

std::u16string Utf8(const std::string& bytes) { return DecodeText(CP_UTF8, bytes.data(), static_cast<int>(bytes.size())); }

}  // namespace

RYN_FUZZ_TARGET(url_encoded) {
  CByteBuffer source;
  source.Append(data, size);
  const std::string text(source.GetData(), strnlen(source.GetData(), source.GetLength()));
  const std::vector<Pair> expected = Expected(text);

  ryn::ComPtr<CWebHeaders> target;
  FUZZ_CHECK(ryn::CreateObject(&target) == S_OK);
  target->AddSzA("first", "kept");
  ParseUrlEncoded(target.Get(), &source);

  FUZZ_CHECK(source.GetLength() == size);  // the source stays unread
  FUZZ_CHECK(target->Items.size() == expected.size() + 1);
  for (size_t i = 0; i < expected.size(); ++i) {
    const CWebHeader* entry = target->Items[i + 1];
    FUZZ_CHECK(EncodeText(CP_ACP, entry->Name.Bstr, entry->Name.Length()) == expected[i].name);
    FUZZ_CHECK(std::u16string(entry->Value.Bstr ? entry->Value.Bstr : u"", entry->Value.Length()) ==
               Utf8(expected[i].value));
  }
  return 0;
}
