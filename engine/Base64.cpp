#include "engine/Base64.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <climits>

namespace {

constexpr int kReadPiece = 8192;

// A base64 filter without line breaks in front of `sink`; null (and sink
// freed) when either cannot be made.
BIO* Base64Before(BIO* sink) {
  BIO* base64 = sink ? BIO_new(BIO_f_base64()) : nullptr;
  if (!base64) {
    BIO_free(sink);
    return nullptr;
  }
  BIO_set_flags(base64, BIO_FLAGS_BASE64_NO_NL);
  return BIO_push(base64, sink);
}

}  // namespace

void Base64Decode(const char* text, size_t length, std::vector<BYTE>* out) {
  out->clear();
  if (!text || length == 0 || length > INT_MAX / 2) return;
  // Never more than three bytes for every four characters (and a partial
  // group at the end).
  out->resize(length / 4 * 3 + 3);
  // The token is read where it lies; the memory BIO makes no copy of it.
  BIO* chain = Base64Before(BIO_new_mem_buf(text, static_cast<int>(length)));
  size_t used = 0;
  if (chain) {
    while (used < out->size()) {
      const size_t room = out->size() - used;
      const int n = BIO_read(chain, out->data() + used, room < kReadPiece ? static_cast<int>(room) : kReadPiece);
      if (n <= 0) break;
      used += static_cast<size_t>(n);
    }
    BIO_free_all(chain);
  }
  ERR_clear_error();
  out->resize(used);
}

std::string Base64Encode(const BYTE* data, size_t length) {
  std::string text;
  if (length > INT_MAX / 2) return text;
  BIO* chain = Base64Before(BIO_new(BIO_s_mem()));
  if (!chain) return text;
  if ((length == 0 || BIO_write(chain, data, static_cast<int>(length)) == static_cast<int>(length)) &&
      BIO_flush(chain) == 1) {
    char* encoded = nullptr;
    const long n = BIO_get_mem_data(BIO_next(chain), &encoded);
    if (n > 0 && encoded) text.assign(encoded, static_cast<size_t>(n));
  }
  BIO_free_all(chain);
  ERR_clear_error();
  return text;
}
