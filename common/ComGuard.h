// Keeps exceptions from crossing the COM boundary: a failed allocation
// inside a member becomes its HRESULT.
#pragma once

#include <new>

#include "common/ComException.h"

template <class F>
HRESULT ComGuard(F&& body) noexcept {
  try {
    return body();
  } catch (const CComException& e) {
    return e.hr;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}
