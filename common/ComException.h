// The one exception of the component's own code: a failed allocation while
// copying a string or growing a byte buffer. Everything else reports
// failure by return value. Catch it at the COM boundary and return hr.
#pragma once

#include <exception>

#include "rynplat/types.h"

struct CComException : std::exception {
  HRESULT hr;
  explicit CComException(HRESULT code) noexcept : hr(code) {}
  const char* what() const noexcept override { return hr == E_OUTOFMEMORY ? "out of memory" : "COM failure"; }
};

[[noreturn]] inline void ThrowOutOfMemory() { throw CComException(E_OUTOFMEMORY); }
