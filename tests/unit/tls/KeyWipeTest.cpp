// Key text in freed memory. This program replaces the allocator's four
// entry points (each hands on to the C library's own): every new block starts
// zeroed, so what a block holds was written during its life, and every block
// given back while a key is read is searched for a line of the key's PEM
// text. It is not built with the sanitizers, which replace the allocator
// themselves.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>

#include "certificate/CertificateData.h"
#include "tests/unit/tls/TestCerts.h"

extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t count, size_t size);
extern "C" void __libc_free(void* block);

namespace {

thread_local const std::string* t_needle = nullptr;
thread_local int t_leftovers = 0;

}  // namespace

extern "C" void* malloc(size_t size) {
  void* block = __libc_malloc(size);
  if (block) std::memset(block, 0, malloc_usable_size(block));
  return block;
}

extern "C" void* calloc(size_t count, size_t size) { return __libc_calloc(count, size); }

extern "C" void free(void* block) {
  if (block && t_needle &&
      memmem(block, malloc_usable_size(block), t_needle->data(), t_needle->size()) != nullptr)
    ++t_leftovers;
  __libc_free(block);
}

// Always a new block, so that the old one is searched as it goes and no
// grown block keeps older bytes in its new part.
extern "C" void* realloc(void* block, size_t size) {
  if (!block) return malloc(size);
  void* moved = size ? malloc(size) : nullptr;
  if (size && !moved) return nullptr;
  if (moved) std::memcpy(moved, block, std::min(size, malloc_usable_size(block)));
  free(block);
  return moved;
}

namespace {

using ryn::cert::CertificateData;
using ryn::cert::Status;

// How many blocks given back during `work` held the needle.
int Leftovers(const std::string& needle, const std::function<void()>& work) {
  t_leftovers = 0;
  t_needle = &needle;
  work();
  t_needle = nullptr;
  return t_leftovers;
}

}  // namespace

TEST(KeyText, NotLeftInFreedMemory) {
  const auto& c = testcerts::Get();
  // A line from the middle of the key's base64 text; the encrypted file,
  // once decrypted, is the same text.
  std::string needle;
  {
    std::istringstream lines(testcerts::ReadFile(c.serverKey));
    for (int i = 0; i < 5; ++i) std::getline(lines, needle);
  }
  ASSERT_EQ(needle.size(), 64u);

  struct Case {
    const char* name;
    std::function<void()> work;
  } const cases[] = {
      {"key file",
       [&] {
         CertificateData d;
         ASSERT_EQ(d.LoadCertificateFile(c.serverCert), Status::Ok);
         ASSERT_EQ(d.LoadPrivateKeyFile(c.serverKey, ""), Status::Ok);
         std::string text;
         ASSERT_EQ(d.PrivateKeyPem(text), Status::Ok);
         ryn::cert::Wipe(text);
       }},
      {"encrypted key file decrypted",
       [&] {
         CertificateData d;
         ASSERT_EQ(d.LoadPrivateKeyFile(c.serverKeyEncrypted, "secret"), Status::Ok);
       }},
      {"key file in the key store",
       [&] {
         CertificateData d;
         ASSERT_EQ(d.LoadCertificateFile(c.serverCert), Status::Ok);
         ASSERT_EQ(d.KeepKeyFileInStore(c.serverKey), Status::Ok);
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(Leftovers(needle, k.work), 0);
  }

  // The search does see text in freed memory: a file read through streams
  // leaves it behind.
  EXPECT_GT(Leftovers(needle, [&] { testcerts::ReadFile(c.serverKey); }), 0);
}
