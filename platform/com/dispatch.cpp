// Generic IDispatch over generated tables (rynplat/dispatch.h): name lookup,
// choice of member by dispatch id and flags, argument placement and
// coercion, the call through the member's thunk, results, out arguments and
// exceptions.
#include "rynplat/dispatch.h"

#include <cstring>

namespace ryn {
namespace {

// Case folding of names as the platform folds them: ASCII and the Latin-1
// letters U+00C0-U+00DE (not U+00D7).
OLECHAR Fold(OLECHAR c) {
  if (c >= u'A' && c <= u'Z') return static_cast<OLECHAR>(c + 32);
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<OLECHAR>(c + 32);
  return c;
}

bool SameName(const OLECHAR* a, const OLECHAR* b) {
  if (!a || !b) return false;
  for (; *a && *b; ++a, ++b)
    if (Fold(*a) != Fold(*b)) return false;
  return *a == *b;
}

bool IsPut(WORD kind) { return kind == DISPATCH_PROPERTYPUT || kind == DISPATCH_PROPERTYPUTREF; }

bool IsMissing(const VARIANT* v) { return v->vt == VT_ERROR && v->scode == DISP_E_PARAMNOTFOUND; }

// One level of VT_VARIANT|VT_BYREF removed: script hosts pass variables so.
const VARIANT* Deref(const VARIANT* v) {
  if (v->vt == (VT_BYREF | VT_VARIANT) && v->pvarVal) return v->pvarVal;
  return v;
}

// The coerced arguments of one call and what must be undone afterwards.
struct Frame {
  VARIANT args[kMaxDispParams];
  VARIANT owned[kMaxDispParams];      // values made here (conversions, queried interfaces, out temps)
  VARIANT* writeBack[kMaxDispParams];  // caller's VARIANT to receive an out temp
  UINT n = 0;

  explicit Frame(UINT count) : n(count) {
    for (UINT i = 0; i < n; ++i) {
      VariantInit(&args[i]);
      VariantInit(&owned[i]);
      writeBack[i] = nullptr;
    }
  }
  ~Frame() {
    for (UINT i = 0; i < n; ++i) VariantClear(&owned[i]);
  }
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

  // After a successful call: out values that went through a temp are moved
  // into the caller's VARIANT.
  void WriteBack() {
    for (UINT i = 0; i < n; ++i) {
      if (!writeBack[i]) continue;
      VariantClear(writeBack[i]);
      *writeBack[i] = owned[i];
      VariantInit(&owned[i]);
    }
  }
};

// The value of an [in] interface pointer parameter.
HRESULT PrepareObject(const DispParam& p, const VARIANT* src, VARIANT* arg, VARIANT* owned) {
  const VARIANT* v = Deref(src);
  IUnknown* unk = nullptr;
  switch (v->vt) {
    case VT_EMPTY:
    case VT_NULL:
      break;
    case VT_DISPATCH:
    case VT_UNKNOWN:
      unk = v->punkVal;
      break;
    case VT_BYREF | VT_DISPATCH:
    case VT_BYREF | VT_UNKNOWN:
      unk = v->ppunkVal ? *v->ppunkVal : nullptr;
      break;
    default:
      return DISP_E_TYPEMISMATCH;
  }
  arg->vt = p.vt;
  arg->punkVal = nullptr;
  if (!unk) return S_OK;
  // A plain IUnknown* takes any object; a plain IDispatch* takes a VT_DISPATCH
  // as it is; any other interface is queried for.
  if (!p.iid && (p.vt == VT_UNKNOWN || (v->vt & VT_TYPEMASK) == VT_DISPATCH)) {
    arg->punkVal = unk;
    return S_OK;
  }
  void* itf = nullptr;
  if (FAILED(unk->QueryInterface(p.iid ? *p.iid : IID_IDispatch, &itf)) || !itf) return DISP_E_TYPEMISMATCH;
  // Every interface of ours derives from IUnknown first, so the queried
  // pointer is also its own IUnknown for release.
  owned->vt = p.vt;
  owned->punkVal = static_cast<IUnknown*>(itf);
  arg->punkVal = owned->punkVal;
  return S_OK;
}

// The default of a missing [defaultvalue] parameter, before coercion.
HRESULT DefaultOf(const DispParam& p, VARIANT* out) {
  if (p.defText) {
    out->vt = VT_BSTR;
    out->bstrVal = SysAllocString(p.defText);
    return out->bstrVal ? S_OK : E_OUTOFMEMORY;
  }
  out->vt = VT_R8;
  out->dblVal = p.defNumber;
  return S_OK;
}

// Coerces a scalar value to the declared type; `owned` keeps a converted copy.
HRESULT PrepareScalar(VARTYPE vt, const VARIANT* src, VARIANT* arg, VARIANT* owned) {
  const VARIANT* v = Deref(src);
  if (v->vt == vt) {
    *arg = *v;  // a view: the caller keeps ownership of [in] values
    return S_OK;
  }
  HRESULT hr = VariantChangeType(owned, v, 0, vt);
  if (FAILED(hr)) {
    VariantClear(owned);
    return hr == E_OUTOFMEMORY ? hr : DISP_E_TYPEMISMATCH;
  }
  *arg = *owned;
  return S_OK;
}

// An [out] (by-reference) parameter.
HRESULT PrepareOut(const DispParam& p, VARIANT* src, VARIANT* arg, VARIANT* owned, VARIANT** writeBack) {
  if (src->vt == p.vt) {
    *arg = *src;  // the caller's own storage
    return S_OK;
  }
  const VARTYPE base = p.vt & ~VT_BYREF;
  if (src->vt != (VT_BYREF | VT_VARIANT) || !src->pvarVal) return DISP_E_TYPEMISMATCH;
  // A VARIANT variable for a typed out parameter: work in a temp of the
  // declared type and store it into the variable after the call.
  VARIANT* target = src->pvarVal;
  if (p.flags & kParamIn) {
    const VARIANT* cur = Deref(target);
    if (cur->vt == VT_EMPTY) {
      owned->vt = base;
      owned->llVal = 0;
    } else if (base == VT_DISPATCH || base == VT_UNKNOWN) {
      VARIANT view;
      VariantInit(&view);
      HRESULT hr = PrepareObject(p, cur, &view, owned);
      if (FAILED(hr)) return hr;
      if (owned->vt == VT_EMPTY && view.punkVal) {
        view.punkVal->AddRef();
        *owned = view;
      } else if (owned->vt == VT_EMPTY) {
        owned->vt = base;
      }
    } else {
      HRESULT hr = VariantChangeType(owned, cur, 0, base);
      if (FAILED(hr)) {
        VariantClear(owned);
        return hr == E_OUTOFMEMORY ? hr : DISP_E_TYPEMISMATCH;
      }
    }
  } else {
    owned->vt = base;
    owned->llVal = 0;
  }
  arg->vt = p.vt;
  arg->byref = &owned->llVal;  // every value field starts at the same place
  *writeBack = target;
  return S_OK;
}

HRESULT PrepareArg(const DispParam& p, VARIANT* src, VARIANT* arg, VARIANT* owned, VARIANT** writeBack) {
  if (p.vt & VT_BYREF) return PrepareOut(p, src, arg, owned, writeBack);
  if (p.vt == VT_VARIANT) {
    *arg = *Deref(src);
    return S_OK;
  }
  if (p.vt == VT_DISPATCH || p.vt == VT_UNKNOWN) return PrepareObject(p, src, arg, owned);
  return PrepareScalar(p.vt, src, arg, owned);
}

// A missing argument: its default, the "missing" marker, or an error.
HRESULT PrepareMissing(const DispParam& p, VARIANT* arg, VARIANT* owned) {
  if (p.flags & kParamHasDefault) {
    VARIANT def;
    VariantInit(&def);
    HRESULT hr = DefaultOf(p, &def);
    if (FAILED(hr)) return hr;
    if (p.vt == VT_VARIANT) {
      *owned = def;
      *arg = def;
      return S_OK;
    }
    hr = PrepareScalar(p.vt, &def, arg, owned);
    if (arg->vt == VT_BSTR && arg->bstrVal == def.bstrVal) {
      *owned = def;  // taken over as it is
      return hr;
    }
    VariantClear(&def);
    return hr;
  }
  if (!(p.flags & kParamOptional)) return DISP_E_PARAMNOTOPTIONAL;
  if (p.vt == VT_VARIANT) {
    arg->vt = VT_ERROR;
    arg->scode = DISP_E_PARAMNOTFOUND;
  } else {
    arg->vt = p.vt;
    arg->llVal = 0;
  }
  return S_OK;
}

void FillException(HRESULT hr, EXCEPINFO* ei) {
  std::memset(ei, 0, sizeof *ei);
  ei->scode = hr;
  IErrorInfo* info = nullptr;
  if (GetErrorInfo(0, &info) == S_OK && info) {
    info->GetSource(&ei->bstrSource);
    info->GetDescription(&ei->bstrDescription);
    info->GetHelpFile(&ei->bstrHelpFile);
    info->GetHelpContext(&ei->dwHelpContext);
    info->Release();
  }
}

}  // namespace

const DispMember* TableFindName(const DispatchTable& table, const OLECHAR* name) {
  for (UINT i = 0; i < table.cMembers; ++i)
    if (SameName(table.members[i].name, name)) return &table.members[i];
  return nullptr;
}

const DispMember* TableFindMember(const DispatchTable& table, DISPID dispid, WORD flags) {
  const DispMember *get = nullptr, *put = nullptr, *putref = nullptr, *method = nullptr;
  for (UINT i = 0; i < table.cMembers; ++i) {
    const DispMember& m = table.members[i];
    if (m.dispid != dispid || !m.name) continue;
    switch (m.kind) {
      case DISPATCH_METHOD: method = method ? method : &m; break;
      case DISPATCH_PROPERTYGET: get = get ? get : &m; break;
      case DISPATCH_PROPERTYPUT: put = put ? put : &m; break;
      case DISPATCH_PROPERTYPUTREF: putref = putref ? putref : &m; break;
      default: break;
    }
  }
  if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) {
    if ((flags & DISPATCH_PROPERTYPUTREF) && putref) return putref;
    if ((flags & DISPATCH_PROPERTYPUT) && put) return put;
    // Hosts differ in which of the two they send for an assignment; a
    // property with only one of them takes either.
    return put ? put : putref;
  }
  if ((flags & DISPATCH_METHOD) && method) return method;
  if ((flags & DISPATCH_PROPERTYGET) && get) return get;
  return nullptr;
}

HRESULT TableGetIDsOfNames(const DispatchTable& table, REFIID riid, LPOLESTR* names, UINT cNames, DISPID* ids) {
  if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
  if (cNames == 0) return S_OK;
  if (!names || !ids) return E_INVALIDARG;
  const DispMember* first = TableFindName(table, names[0]);
  if (!first) {
    for (UINT i = 0; i < cNames; ++i) ids[i] = DISPID_UNKNOWN;
    return DISP_E_UNKNOWNNAME;
  }
  ids[0] = first->dispid;
  HRESULT hr = S_OK;
  // Named arguments: the position of the parameter of that name in any
  // member of the same name (get, put and method forms share names).
  for (UINT k = 1; k < cNames; ++k) {
    ids[k] = DISPID_UNKNOWN;
    for (UINT i = 0; i < table.cMembers && ids[k] == DISPID_UNKNOWN; ++i) {
      const DispMember& m = table.members[i];
      if (!SameName(m.name, names[0])) continue;
      for (UINT j = 0; j < m.cParams; ++j) {
        if (SameName(m.params[j].name, names[k])) {
          ids[k] = static_cast<DISPID>(j);
          break;
        }
      }
    }
    if (ids[k] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
  }
  return hr;
}

HRESULT TableInvoke(const DispatchTable& table, void* itf, DISPID dispid, REFIID riid, LCID lcid, WORD flags,
                    DISPPARAMS* params, VARIANT* result, EXCEPINFO* excepInfo, UINT* argErr) {
  if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
  DISPPARAMS none = {nullptr, nullptr, 0, 0};
  if (!params) params = &none;
  const UINT cArgs = params->cArgs, cNamed = params->cNamedArgs;
  if ((cArgs && !params->rgvarg) || cNamed > cArgs || (cNamed && !params->rgdispidNamedArgs)) return E_INVALIDARG;

  const DispMember* m = TableFindMember(table, dispid, flags);
  if (!m || !m->thunk) return DISP_E_MEMBERNOTFOUND;
  const bool put = IsPut(m->kind);
  const UINT np = m->cParams;
  if (np > kMaxDispParams || (put && np == 0)) return DISP_E_BADPARAMCOUNT;
  const UINT nPositional = put ? np - 1 : np;

  // A put's value is the argument named DISPID_PROPERTYPUT; a caller that
  // names no argument at all gets its last argument, rgvarg[0], taken as
  // the value.
  UINT valueAt = ~0u;
  if (put) {
    for (UINT k = 0; k < cNamed; ++k)
      if (params->rgdispidNamedArgs[k] == DISPID_PROPERTYPUT) valueAt = k;
    if (valueAt == ~0u) {
      if (cNamed != 0 || cArgs == 0) return DISP_E_BADPARAMCOUNT;
      valueAt = 0;
    }
  }
  // rgvarg holds the named arguments first, then the positional ones, last first.
  const UINT namedEnd = (put && cNamed == 0) ? 1 : cNamed;
  const UINT cPos = cArgs - namedEnd;

  if (cPos > nPositional) {
    // A property without parameters that yields an object, given arguments:
    // they belong to that object's default member (users(0), headers("Host")).
    if (m->kind == DISPATCH_PROPERTYGET && np == 0 && (m->retvt == VT_DISPATCH || m->retvt == VT_VARIANT)) {
      VARIANT obj;
      VariantInit(&obj);
      obj.vt = m->retvt == VT_VARIANT ? VARTYPE{VT_EMPTY} : m->retvt;
      SetErrorInfo(0, nullptr);
      HRESULT hr = m->thunk(itf, nullptr, &obj);
      if (FAILED(hr)) {
        VariantClear(&obj);
        if (!excepInfo) return hr;
        FillException(hr, excepInfo);
        return DISP_E_EXCEPTION;
      }
      if (obj.vt != VT_DISPATCH || !obj.pdispVal) {
        VariantClear(&obj);
        return DISP_E_BADPARAMCOUNT;
      }
      hr = obj.pdispVal->Invoke(DISPID_VALUE, riid, lcid, flags, params, result, excepInfo, argErr);
      VariantClear(&obj);
      return hr;
    }
    return DISP_E_BADPARAMCOUNT;
  }

  // Where each parameter's argument is in rgvarg.
  static constexpr UINT kNone = ~0u;
  UINT where[kMaxDispParams];
  for (UINT j = 0; j < np; ++j) where[j] = kNone;
  for (UINT j = 0; j < cPos; ++j) where[j] = cArgs - 1 - j;
  if (put) where[np - 1] = valueAt;
  for (UINT k = 0; k < cNamed; ++k) {
    if (put && k == valueAt) continue;
    const DISPID d = params->rgdispidNamedArgs[k];
    if (d < 0 || static_cast<UINT>(d) >= nPositional || where[d] != kNone) {
      if (argErr) *argErr = k;
      return DISP_E_PARAMNOTFOUND;
    }
    where[d] = k;
  }

  Frame frame(np);
  for (UINT j = 0; j < np; ++j) {
    const DispParam& p = m->params[j];
    VARIANT* src = where[j] == kNone ? nullptr : &params->rgvarg[where[j]];
    HRESULT hr;
    if (!src || (IsMissing(src) && p.vt != (VT_BYREF | VT_VARIANT))) {
      hr = PrepareMissing(p, &frame.args[j], &frame.owned[j]);
    } else {
      hr = PrepareArg(p, src, &frame.args[j], &frame.owned[j], &frame.writeBack[j]);
    }
    if (FAILED(hr)) {
      if (argErr && src) *argErr = where[j];
      return hr;
    }
  }

  VARIANT ret;
  VariantInit(&ret);
  if (m->retvt != VT_EMPTY && m->retvt != VT_VARIANT) ret.vt = m->retvt;
  // The member sets the thread's error information when it fails; what an
  // earlier call left there does not belong to this one.
  SetErrorInfo(0, nullptr);
  const HRESULT hr = m->thunk(itf, frame.args, &ret);
  if (FAILED(hr)) {
    VariantClear(&ret);
    if (!excepInfo) return hr;
    FillException(hr, excepInfo);
    return DISP_E_EXCEPTION;
  }
  frame.WriteBack();
  if (result) {
    *result = ret;
  } else {
    VariantClear(&ret);
  }
  return hr;
}

}  // namespace ryn
