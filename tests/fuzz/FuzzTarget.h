// One fuzz target per file. Under libFuzzer RYN_FUZZ_TARGET(name) is the
// LLVMFuzzerTestOneInput entry point; in the replay build (RYN_FUZZ_REPLAY)
// every target registers under its name, so one test binary can run each
// seed corpus through its own target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace ryn_fuzz {

using Entry = int (*)(const uint8_t* data, size_t size);

// Adds a target to the replay table; returns true so it can seed a static.
bool Register(const char* name, Entry entry);

// A broken property: report it and abort, which both libFuzzer and CTest
// count as a crash.
[[noreturn]] inline void Fail(const char* file, int line, const char* what) {
  std::fprintf(stderr, "%s:%d: fuzz property failed: %s\n", file, line, what);
  std::abort();
}

}  // namespace ryn_fuzz

#define FUZZ_CHECK(cond) \
  do {                   \
    if (!(cond)) ::ryn_fuzz::Fail(__FILE__, __LINE__, #cond); \
  } while (0)

#if defined(RYN_FUZZ_REPLAY)
#define RYN_FUZZ_TARGET(name)                                                          \
  static int name##_OneInput(const uint8_t* data, size_t size);                        \
  [[maybe_unused]] static const bool name##_registered = ::ryn_fuzz::Register(#name, name##_OneInput); \
  static int name##_OneInput(const uint8_t* data, size_t size)
#else
#define RYN_FUZZ_TARGET(name) extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
#endif
