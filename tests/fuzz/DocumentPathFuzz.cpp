// Request addresses to document paths: whatever the address, the path is the
// root followed by plain segments (no ".", no "..", no empty one), and
// resolving what follows the root again changes nothing.
#include <string>

#include "FuzzTarget.h"
#include "engine/WebUser.h"

RYN_FUZZ_TARGET(document_path) {
  // The first byte gives the length of the root, the rest is the address.
  const std::string in(reinterpret_cast<const char*>(data), size);
  const size_t rootLength = in.empty() ? 0 : static_cast<unsigned char>(in[0]) % 16;
  const std::string rest = in.empty() ? std::string() : in.substr(1);
  const std::string root = rest.substr(0, rootLength);
  const std::string uri = rest.substr(root.size());

  const std::string path = ResolveDocumentPath(root, uri);
  if (root.empty()) {
    FUZZ_CHECK(path.empty());
    return 0;
  }
  std::string base = root;
  for (char& c : base)
    if (c == '/') c = '\\';
  if (base.back() == '\\') base.pop_back();
  FUZZ_CHECK(path.compare(0, base.size(), base) == 0);
  const std::string below = path.substr(base.size());
  FUZZ_CHECK(!below.empty() && below[0] == '\\');
  size_t start = 1;
  while (start < below.size()) {
    size_t end = below.find('\\', start);
    if (end == std::string::npos) end = below.size();
    const std::string segment = below.substr(start, end - start);
    FUZZ_CHECK(!segment.empty() && segment != "." && segment != "..");
    FUZZ_CHECK(segment.find('/') == std::string::npos);
    start = end + 1;
  }
  FUZZ_CHECK(ResolveDocumentPath(root, below) == path);
  return 0;
}
