// IDispatch from tables. The type-library generator (tools/idlgen) writes one
// DispatchTable per interface of an IDL file: every member with its name,
// dispatch id, kind, parameters and a thunk that calls the vtable method. The
// generic GetIDsOfNames and Invoke here work over such a table, so no object
// writes its own IDispatch.
#pragma once

#include <type_traits>

#include "rynplat/com.h"

namespace ryn {

// Parameter flags, as the IDL attributes give them.
enum DispParamFlags : uint8_t {
  kParamIn = 0x01,
  kParamOut = 0x02,
  kParamRetval = 0x04,
  kParamOptional = 0x08,
  kParamHasDefault = 0x10,
};

struct DispParam {
  const OLECHAR* name;
  // The declared type as a VARTYPE: VT_I4 for long and enumerations, VT_I2,
  // VT_BSTR, VT_BOOL, VT_VARIANT, VT_R8, VT_DATE, VT_DISPATCH (IDispatch and
  // dual interfaces), VT_UNKNOWN; VT_BYREF added for an out pointer.
  VARTYPE vt;
  uint8_t flags;
  // Interface pointers: the interface the argument is queried for; null for
  // plain IDispatch*/IUnknown* and for everything else.
  const IID* iid;
  // [defaultvalue]: a text (defText non-null) or a number.
  const OLECHAR* defText;
  double defNumber;
};

// Calls the member on the interface pointer itf. args holds the arguments in
// declared order, already coerced (vt is the declared type; out pointers are
// VT_BYREF|type); result is the [retval] place, its vt preset to the declared
// result type.
using DispThunk = HRESULT (*)(void* itf, VARIANT* args, VARIANT* result);

struct DispMember {
  const OLECHAR* name;
  DISPID dispid;
  WORD kind;  // DISPATCH_METHOD, DISPATCH_PROPERTYGET, _PROPERTYPUT or _PROPERTYPUTREF
  VARTYPE retvt;  // VT_EMPTY: no [retval]
  const IID* retiid;
  const DispParam* params;  // without the [retval]; a put's value is the last
  UINT cParams;
  DispThunk thunk;  // null: the member cannot be invoked (a bare dispinterface)
};

struct DispatchTable {
  const OLECHAR* name;
  const IID* iid;
  const DispMember* members;  // in slot order
  UINT cMembers;
};

// What registration needs to know of a type library and its classes.
struct TypeLibInfo {
  const GUID* libid;
  WORD majorVersion;
  WORD minorVersion;
  LCID lcid;
  const OLECHAR* name;
  const OLECHAR* helpString;
};

struct CoclassInfo {
  const CLSID* clsid;
  const OLECHAR* name;
  const OLECHAR* helpString;
  const IID* defaultInterface;  // null when the class names none
  const IID* defaultSource;     // null when the class has no event interface
};

// Specialised by each generated header for its interfaces:
//   static constexpr const IID& iid;  static const DispatchTable table;
template <class Itf>
struct InterfaceTraits;

// Limit on the parameters of one member (the generator checks it).
constexpr UINT kMaxDispParams = 32;

// Generic IDispatch over a table. itf is the interface pointer the table's
// thunks expect (the interface the table was generated for).
RYNPLAT_API HRESULT TableGetIDsOfNames(const DispatchTable& table, REFIID riid, LPOLESTR* names, UINT cNames,
                                       DISPID* ids);
RYNPLAT_API HRESULT TableInvoke(const DispatchTable& table, void* itf, DISPID dispid, REFIID riid, LCID lcid,
                                WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* excepInfo,
                                UINT* argErr);
// The member that Invoke with these flags calls, or null.
RYNPLAT_API const DispMember* TableFindMember(const DispatchTable& table, DISPID dispid, WORD flags);
// The first member of the name (any letter case), or null.
RYNPLAT_API const DispMember* TableFindName(const DispatchTable& table, const OLECHAR* name);

namespace detail {
template <class T, class = void>
struct InterfaceOf {
  using type = T;
};
// The generated ...NotImpl classes and event sinks name their interface.
template <class T>
struct InterfaceOf<T, std::void_t<typename T::Interface>> {
  using type = typename T::Interface;
};
}  // namespace detail

// The four IDispatch members of an object over the table of its interface:
//   class CWebHeader : public ryn::DispatchImpl<CWebHeader, IWebHeader>, ...
// Itf may also be a generated IFooNotImpl (then the table of IFoo is used) or
// an event sink class (then Invoke calls its handlers).
template <class Derived, class Itf>
class DispatchImpl : public Itf {
 public:
  using DispInterface = typename detail::InterfaceOf<Itf>::type;

  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* pctinfo) override {
    if (!pctinfo) return E_INVALIDARG;
    *pctinfo = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** ppTInfo) override {
    if (ppTInfo) *ppTInfo = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT cNames, LCID,
                                          DISPID* ids) override {
    return TableGetIDsOfNames(InterfaceTraits<DispInterface>::table, riid, names, cNames, ids);
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID dispid, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params,
                                   VARIANT* result, EXCEPINFO* excepInfo, UINT* argErr) override {
    DispInterface* self = static_cast<Derived*>(this);
    return TableInvoke(InterfaceTraits<DispInterface>::table, static_cast<void*>(self), dispid, riid, lcid, flags,
                       params, result, excepInfo, argErr);
  }
};

}  // namespace ryn
