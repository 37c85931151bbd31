// Base types of the platform layer: the fixed-size integer types, HRESULT
// values, GUIDs and the string/variant types that COM code is written against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(RYNPLAT_BUILD)
// Exports the marked functions from the shared library even when it is built with hidden default
// visibility. Users of the header do not define RYNPLAT_BUILD and get plain declarations.
#define RYNPLAT_API __attribute__((visibility("default")))
#else
#define RYNPLAT_API
#endif

#define STDMETHODCALLTYPE
// C linkage keeps the function name unmangled, so it can be found by name in a loaded library.
#define STDAPI extern "C" RYNPLAT_API HRESULT
#define WINAPI

// Fixed at 32 bits, because long is 64 bits wide on 64-bit Linux and would change struct layouts
// and HRESULT arithmetic.
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef uint32_t DWORD;
typedef int32_t HRESULT;
typedef int32_t SCODE;
typedef int16_t SHORT;
typedef uint16_t USHORT;
typedef uint16_t WORD;
typedef uint8_t BYTE;
typedef char CHAR;
typedef int32_t INT;
typedef uint32_t UINT;
typedef int32_t BOOL;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef float FLOAT;
typedef double DOUBLE;
// Not interchangeable with BOOL: this one is 16 bits wide and its true value is -1, while BOOL has
// 32 bits and uses 1.
typedef int16_t VARIANT_BOOL;
typedef uint16_t VARTYPE;
// Days since 1899-12-30, with the time as the fraction: 2.5 is noon on 1900-01-01.
typedef double DATE;
typedef uint32_t LCID;
typedef LONG DISPID;
typedef LONG MEMBERID;
// The types from here to INT_PTR are as wide as a pointer, so a pointer can pass through them
// intact; DWORD would cut it to 32 bits.
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef intptr_t LRESULT;
typedef uintptr_t UINT_PTR;
typedef intptr_t LONG_PTR;
typedef uintptr_t ULONG_PTR;
typedef uintptr_t DWORD_PTR;
typedef intptr_t INT_PTR;
// A plain void pointer, so the compiler does not notice when one kind of handle is passed for
// another.
typedef void* HANDLE;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef char* LPSTR;
typedef const char* LPCSTR;

// COM text is UTF-16. Linux wchar_t is 32-bit, so OLECHAR is char16_t.
typedef char16_t OLECHAR;
typedef char16_t WCHAR;
typedef OLECHAR* LPOLESTR;
typedef const OLECHAR* LPCOLESTR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
// A BSTR points at NUL-terminated UTF-16 preceded by a 4-byte byte length.
typedef OLECHAR* BSTR;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// All 16 bits are set, so bitwise NOT turns it into VARIANT_FALSE. A value of 1 is also non-zero
// but does not equal VARIANT_TRUE; testing against VARIANT_FALSE covers both.
constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

// ---------------------------------------------------------------------------
// HRESULT

#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
// Looks at the sign bit alone, so S_FALSE (1) counts as success and code that needs S_OK must
// compare with it.
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)
#define HRESULT_CODE(hr) ((hr)&0xFFFF)
// Shifting a negative value brings in sign bits, which the mask removes: 0x80070005 gives facility
// 7, and HRESULT_CODE gives 5.
#define HRESULT_FACILITY(hr) (((hr) >> 16) & 0x1FFF)
// MAKE_HRESULT(1, FACILITY_WIN32, 5) is 0x80000000 | 0x00070000 | 5 = 0x80070005. Nothing is
// masked, so a code above 0xFFFF would spill into the facility bits.
#define MAKE_HRESULT(sev, fac, code) \
  static_cast<HRESULT>((static_cast<uint32_t>(sev) << 31) | (static_cast<uint32_t>(fac) << 16) | static_cast<uint32_t>(code))

constexpr uint32_t FACILITY_NULL = 0;
constexpr uint32_t FACILITY_ITF = 4;
constexpr uint32_t FACILITY_WIN32 = 7;
constexpr uint32_t FACILITY_CONTROL = 10;

// Literals such as 0x80004005 do not fit a signed 32-bit integer; the cast maps them to the
// negative value with the same bits.
constexpr HRESULT hr_(uint32_t v) { return static_cast<HRESULT>(v); }

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = hr_(0x80004001);
constexpr HRESULT E_NOINTERFACE = hr_(0x80004002);
constexpr HRESULT E_POINTER = hr_(0x80004003);
constexpr HRESULT E_ABORT = hr_(0x80004004);
constexpr HRESULT E_FAIL = hr_(0x80004005);
constexpr HRESULT E_UNEXPECTED = hr_(0x8000FFFF);
// The 0x8007 values here wrap Win32 error numbers in FACILITY_WIN32: 5, 6, 14 and 87 in their low
// words.
constexpr HRESULT E_ACCESSDENIED = hr_(0x80070005);
constexpr HRESULT E_HANDLE = hr_(0x80070006);
constexpr HRESULT E_OUTOFMEMORY = hr_(0x8007000E);
constexpr HRESULT E_INVALIDARG = hr_(0x80070057);
constexpr HRESULT CLASS_E_NOAGGREGATION = hr_(0x80040110);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = hr_(0x80040111);
constexpr HRESULT REGDB_E_CLASSNOTREG = hr_(0x80040154);
constexpr HRESULT REGDB_E_READREGDB = hr_(0x80040150);
constexpr HRESULT REGDB_E_WRITEREGDB = hr_(0x80040151);
constexpr HRESULT CO_E_CLASSSTRING = hr_(0x800401F3);
constexpr HRESULT CO_E_DLLNOTFOUND = hr_(0x800401F8);
constexpr HRESULT CO_E_ERRORINDLL = hr_(0x800401F9);
constexpr HRESULT CONNECT_E_NOCONNECTION = hr_(0x80040200);
constexpr HRESULT CONNECT_E_ADVISELIMIT = hr_(0x80040201);
constexpr HRESULT CONNECT_E_CANNOTCONNECT = hr_(0x80040202);
constexpr HRESULT DISP_E_UNKNOWNINTERFACE = hr_(0x80020001);
constexpr HRESULT DISP_E_MEMBERNOTFOUND = hr_(0x80020003);
constexpr HRESULT DISP_E_PARAMNOTFOUND = hr_(0x80020004);
constexpr HRESULT DISP_E_TYPEMISMATCH = hr_(0x80020005);
constexpr HRESULT DISP_E_UNKNOWNNAME = hr_(0x80020006);
constexpr HRESULT DISP_E_NONAMEDARGS = hr_(0x80020007);
constexpr HRESULT DISP_E_BADVARTYPE = hr_(0x80020008);
constexpr HRESULT DISP_E_EXCEPTION = hr_(0x80020009);
constexpr HRESULT DISP_E_OVERFLOW = hr_(0x8002000A);
constexpr HRESULT DISP_E_BADINDEX = hr_(0x8002000B);
constexpr HRESULT DISP_E_UNKNOWNLCID = hr_(0x8002000C);
constexpr HRESULT DISP_E_ARRAYISLOCKED = hr_(0x8002000D);
constexpr HRESULT DISP_E_BADPARAMCOUNT = hr_(0x8002000E);
constexpr HRESULT DISP_E_PARAMNOTOPTIONAL = hr_(0x8002000F);
constexpr HRESULT TYPE_E_ELEMENTNOTFOUND = hr_(0x8002802B);
constexpr HRESULT TYPE_E_LIBNOTREGISTERED = hr_(0x8002801D);

// Error number n of the component's error table as an HRESULT.
constexpr HRESULT MakeControlError(uint32_t n) { return hr_(0x800A0000u | (n & 0xFFFFu)); }

// ---------------------------------------------------------------------------
// GUID

struct GUID {
  // The fields add up to 4 + 2 + 2 + 8 = 16 bytes without padding, which the memcmp in operator==
  // relies on.
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
// Aliases, not distinct types: passing a CLSID where an IID is expected compiles without a
// warning, and functions cannot be overloaded on the two.
typedef GUID IID;
typedef GUID CLSID;
typedef const GUID& REFGUID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;

inline bool operator==(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }
inline bool IsEqualGUID(REFGUID a, REFGUID b) { return a == b; }
inline bool IsEqualIID(REFIID a, REFIID b) { return a == b; }
inline bool IsEqualCLSID(REFCLSID a, REFCLSID b) { return a == b; }

// A namespace-scope constexpr has internal linkage, so its address may differ between source
// files; compare GUIDs by value, as the operators above do.
constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
#define IID_NULL GUID_NULL
#define CLSID_NULL GUID_NULL

// ---------------------------------------------------------------------------
// Locales

constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
// Neither default names a real language: the low ten bits, the primary language, are zero in both,
// and only the sublanguage (1 for user, 2 for system) differs.
constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;
constexpr LCID LOCALE_NEUTRAL = 0;
