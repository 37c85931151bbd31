// The SAFEARRAY subset: one-dimensional arrays that variants hold, created,
// copied deeply and destroyed. The element type is kept in a hidden header
// in front of the descriptor.
#include "rynplat/com.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

struct ArrayBlock {
  VARTYPE vt;
  SAFEARRAY sa;
};

constexpr USHORT kHaveVarType = 0x0080;

ArrayBlock* BlockOf(SAFEARRAY* sa) {
  return reinterpret_cast<ArrayBlock*>(reinterpret_cast<char*>(sa) - offsetof(ArrayBlock, sa));
}

ULONG ElementSize(VARTYPE vt) {
  switch (vt) {
    case VT_I1:
    case VT_UI1:
      return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
      return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_ERROR:
      return 4;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
      return 8;
    case VT_BSTR:
    case VT_UNKNOWN:
    case VT_DISPATCH:
      return sizeof(void*);
    case VT_VARIANT:
      return sizeof(VARIANT);
    default:
      return 0;
  }
}

USHORT FeaturesOf(VARTYPE vt) {
  switch (vt) {
    case VT_BSTR:
      return FADF_BSTR | kHaveVarType;
    case VT_UNKNOWN:
      return FADF_UNKNOWN | kHaveVarType;
    case VT_DISPATCH:
      return FADF_DISPATCH | kHaveVarType;
    case VT_VARIANT:
      return FADF_VARIANT | kHaveVarType;
    default:
      return kHaveVarType;
  }
}

SAFEARRAY* Create(VARTYPE vt, LONG lbound, ULONG count) {
  const ULONG size = ElementSize(vt);
  if (size == 0) return nullptr;
  auto* block = static_cast<ArrayBlock*>(std::calloc(1, sizeof(ArrayBlock)));
  if (!block) return nullptr;
  void* data = nullptr;
  if (count > 0) {
    data = std::calloc(count, size);  // calloc checks count * size for overflow
    if (!data) {
      std::free(block);
      return nullptr;
    }
  }
  block->vt = vt;
  SAFEARRAY* sa = &block->sa;
  sa->cDims = 1;
  sa->fFeatures = FeaturesOf(vt);
  sa->cbElements = size;
  sa->cLocks = 0;
  sa->pvData = data;
  sa->rgsabound[0].cElements = count;
  sa->rgsabound[0].lLbound = lbound;
  return sa;
}

void ReleaseElements(SAFEARRAY* sa, VARTYPE vt, ULONG count) {
  if (!sa->pvData) return;
  for (ULONG i = 0; i < count; ++i) {
    switch (vt) {
      case VT_BSTR:
        SysFreeString(static_cast<BSTR*>(sa->pvData)[i]);
        break;
      case VT_UNKNOWN:
      case VT_DISPATCH:
        if (IUnknown* p = static_cast<IUnknown**>(sa->pvData)[i]) p->Release();
        break;
      case VT_VARIANT:
        VariantClear(&static_cast<VARIANT*>(sa->pvData)[i]);
        break;
      default:
        return;
    }
  }
}

}  // namespace

extern "C" {

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements) {
  return Create(vt, lLbound, cElements);
}

HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt) {
  if (!psa || !pvt) return E_INVALIDARG;
  *pvt = BlockOf(psa)->vt;
  return S_OK;
}

HRESULT SafeArrayCopy(SAFEARRAY* src, SAFEARRAY** dst) {
  if (!dst) return E_INVALIDARG;
  *dst = nullptr;
  if (!src) return S_OK;
  const VARTYPE vt = BlockOf(src)->vt;
  const ULONG count = src->rgsabound[0].cElements;
  SAFEARRAY* copy = Create(vt, src->rgsabound[0].lLbound, count);
  if (!copy) return E_OUTOFMEMORY;
  if (count > 0) {
    switch (vt) {
      case VT_BSTR: {
        auto* from = static_cast<BSTR*>(src->pvData);
        auto* to = static_cast<BSTR*>(copy->pvData);
        for (ULONG i = 0; i < count; ++i) {
          if (!from[i]) continue;
          to[i] = SysAllocStringByteLen(reinterpret_cast<const char*>(from[i]), SysStringByteLen(from[i]));
          if (!to[i]) {
            SafeArrayDestroy(copy);
            return E_OUTOFMEMORY;
          }
        }
        break;
      }
      case VT_UNKNOWN:
      case VT_DISPATCH: {
        auto* from = static_cast<IUnknown**>(src->pvData);
        auto* to = static_cast<IUnknown**>(copy->pvData);
        for (ULONG i = 0; i < count; ++i) {
          to[i] = from[i];
          if (to[i]) to[i]->AddRef();
        }
        break;
      }
      case VT_VARIANT: {
        auto* from = static_cast<VARIANT*>(src->pvData);
        auto* to = static_cast<VARIANT*>(copy->pvData);
        for (ULONG i = 0; i < count; ++i) {
          const HRESULT hr = VariantCopy(&to[i], &from[i]);
          if (FAILED(hr)) {
            SafeArrayDestroy(copy);
            return hr;
          }
        }
        break;
      }
      default:
        std::memcpy(copy->pvData, src->pvData, static_cast<size_t>(count) * copy->cbElements);
        break;
    }
  }
  *dst = copy;
  return S_OK;
}

HRESULT SafeArrayDestroy(SAFEARRAY* psa) {
  if (!psa) return S_OK;
  if (psa->cLocks > 0) return DISP_E_ARRAYISLOCKED;
  ArrayBlock* block = BlockOf(psa);
  ReleaseElements(psa, block->vt, psa->rgsabound[0].cElements);
  std::free(psa->pvData);
  std::free(block);
  return S_OK;
}

}  // extern "C"
