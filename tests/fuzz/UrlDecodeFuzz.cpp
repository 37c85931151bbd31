// URL decoding: never longer than its input, the identity on text without
// "%" and "+", the inverse of percent-encoding, and the same through both
// forms of the call.
#include <string>

#include "FuzzTarget.h"
#include "common/ByteBuffer.h"
#include "objects/WebRequest.h"

namespace {

std::string Decoded(const std::string& in) {
  CByteBuffer out;
  UrlDecode(in.data(), in.size(), &out);
  FUZZ_CHECK(out.GetData()[out.GetLength()] == 0);
  return std::string(out.GetData(), out.GetLength());
}

}  // namespace

RYN_FUZZ_TARGET(url_decode) {
  const std::string in(reinterpret_cast<const char*>(data), size);

  const std::string d = Decoded(in);
  FUZZ_CHECK(d.size() <= in.size());
  if (in.find_first_of("%+") == std::string::npos) FUZZ_CHECK(d == in);

  // The buffer form reads the unread bytes and leaves them unread.
  CByteBuffer source, out;
  source.Append("skip", 4);
  source.Consume(4);
  source.Append(in.data(), in.size());
  out.Append("<", 1);
  UrlDecode(&source, &out);
  FUZZ_CHECK(source.GetLength() == in.size());
  FUZZ_CHECK(std::string(out.GetData(), out.GetLength()) == "<" + d);

  // Every byte percent-encoded (digits in either case) decodes back to it.
  static const char kUpper[] = "0123456789ABCDEF";
  static const char kLower[] = "0123456789abcdef";
  std::string encoded;
  for (size_t i = 0; i < in.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    const char* digits = (i & 1) ? kLower : kUpper;
    encoded += '%';
    encoded += digits[c >> 4];
    encoded += digits[c & 15];
  }
  FUZZ_CHECK(Decoded(encoded) == in);
  return 0;
}
