// Automation types: BSTR functions, VARIANT, SAFEARRAY subset, code pages.
#pragma once

#include "rynplat/types.h"

// Only pointers to these two interfaces occur below, so bare declarations are enough and no COM
// interface header is needed here.
struct IUnknown;
struct IDispatch;

// The underlying type is VARTYPE, so each value fits the 16-bit vt field. A type is a base number
// with optional flag bits: VT_ARRAY | VT_UI1 is 0x2011, and masking that with VT_TYPEMASK gives
// back 17, VT_UI1. A switch over vt has to mask first or the flagged forms fall through it.
enum VARENUM : VARTYPE {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_CY = 6,
  VT_DATE = 7,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UNKNOWN = 13,
  VT_DECIMAL = 14,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
  VT_VOID = 24,
  VT_HRESULT = 25,
  VT_PTR = 26,
  VT_SAFEARRAY = 27,
  VT_USERDEFINED = 29,
  VT_LPSTR = 30,
  VT_LPWSTR = 31,
  VT_ARRAY = 0x2000,
  VT_BYREF = 0x4000,
  VT_TYPEMASK = 0x0FFF,
};

struct CY {
  // The amount scaled by 10,000, the Automation currency format: 12345 stands for 1.2345.
  int64_t int64;
};

struct SAFEARRAYBOUND {
  // The valid indexes run from lLbound to lLbound + cElements - 1, so a lower bound of 1 with 3
  // elements covers 1, 2 and 3.
  ULONG cElements;
  LONG lLbound;
};

// Only what is needed to copy and free variants that hold arrays.
struct SAFEARRAY {
  USHORT cDims;
  USHORT fFeatures;
  ULONG cbElements;
  ULONG cLocks;
  void* pvData;
  // The struct has room for one dimension. An array with a larger cDims needs its further bounds
  // allocated directly behind the struct, so sizeof(SAFEARRAY) is not its full size.
  SAFEARRAYBOUND rgsabound[1];
};

// Separate bits of fFeatures that say what the elements own: strings to free, interface references
// to release, or variants to clear. Copying or destroying such an array as plain bytes would share
// or leak those resources.
constexpr USHORT FADF_BSTR = 0x0100;
constexpr USHORT FADF_UNKNOWN = 0x0200;
constexpr USHORT FADF_DISPATCH = 0x0400;
constexpr USHORT FADF_VARIANT = 0x0800;

// A tagged union: vt alone says which member is valid. Plain assignment copies the bits, so two
// variants would then own the same string, array or interface reference; VariantCopy is the way to
// get an independent value, and VariantClear the way to give one up.
struct VARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    LONGLONG llVal;
    LONG lVal;
    BYTE bVal;
    SHORT iVal;
    FLOAT fltVal;
    DOUBLE dblVal;
    VARIANT_BOOL boolVal;
    SCODE scode;
    CY cyVal;
    DATE date;
    BSTR bstrVal;
    IUnknown* punkVal;
    IDispatch* pdispVal;
    SAFEARRAY* parray;
    // From here to byref, the plain pointer members go with VT_BYREF and point at storage that
    // belongs to someone else, so the variant's owner must not free it. VT_BYREF | VT_I4 (0x4003),
    // for example, is read through plVal.
    BYTE* pbVal;
    SHORT* piVal;
    LONG* plVal;
    LONGLONG* pllVal;
    FLOAT* pfltVal;
    DOUBLE* pdblVal;
    VARIANT_BOOL* pboolVal;
    SCODE* pscode;
    CY* pcyVal;
    DATE* pdate;
    BSTR* pbstrVal;
    IUnknown** ppunkVal;
    IDispatch** ppdispVal;
    SAFEARRAY** pparray;
    VARIANT* pvarVal;
    void* byref;
    CHAR cVal;
    USHORT uiVal;
    ULONG ulVal;
    ULONGLONG ullVal;
    INT intVal;
    UINT uintVal;
    CHAR* pcVal;
    USHORT* puiVal;
    ULONG* pulVal;
    ULONGLONG* pullVal;
    INT* pintVal;
    UINT* puintVal;
    // Two pointers make this the largest member: with 64-bit pointers the union takes 16 bytes and
    // the whole VARIANT 24.
    struct {
      void* pvRecord;
      void* pRecInfo;
    } rec;
  };
};
typedef VARIANT VARIANTARG;

// These macros take a pointer and expand to the field itself, so they also work as assignment
// targets. None of them checks vt: test or set the type along with the value.
#define V_VT(v) ((v)->vt)
#define V_I2(v) ((v)->iVal)
#define V_I4(v) ((v)->lVal)
#define V_BOOL(v) ((v)->boolVal)
#define V_BSTR(v) ((v)->bstrVal)
#define V_DISPATCH(v) ((v)->pdispVal)
#define V_UNKNOWN(v) ((v)->punkVal)
#define V_ERROR(v) ((v)->scode)
#define V_UI1(v) ((v)->bVal)
#define V_R8(v) ((v)->dblVal)
#define V_DATE(v) ((v)->date)
#define V_ARRAY(v) ((v)->parray)
#define V_BYREF(v) ((v)->byref)
#define V_ISBYREF(v) (((v)->vt & VT_BYREF) != 0)
#define V_ISARRAY(v) (((v)->vt & VT_ARRAY) != 0)
#define V_I2REF(v) ((v)->piVal)
#define V_I4REF(v) ((v)->plVal)
#define V_BSTRREF(v) ((v)->pbstrVal)
#define V_VARIANTREF(v) ((v)->pvarVal)

// VariantChangeType flags
constexpr USHORT VARIANT_NOVALUEPROP = 0x01;
constexpr USHORT VARIANT_ALPHABOOL = 0x02;
constexpr USHORT VARIANT_NOUSEROVERRIDE = 0x04;
constexpr USHORT VARIANT_LOCALBOOL = 0x10;  // like ALPHABOOL: VT_BOOL becomes "True"/"False"

// VarBstrCmp results
constexpr HRESULT VARCMP_LT = 0;
// All four results are non-negative, so SUCCEEDED cannot tell them apart. VARCMP_LT equals S_OK,
// which means a test against S_OK asks for "less", not "equal".
constexpr HRESULT VARCMP_EQ = 1;
constexpr HRESULT VARCMP_GT = 2;
constexpr HRESULT VARCMP_NULL = 3;

// Code pages. The ANSI pages are UTF-8 with byte-preserving escapes (a byte
// that is not part of valid UTF-8 decodes to U+DC80+(byte-0x80) and encodes
// back to that byte). CP_UTF8 is strict UTF-8.
constexpr UINT CP_ACP = 0;
// Example of the escape: a lone byte 0xE9 decodes to U+DC80 + 0x69 = U+DCE9, and encoding that
// unit yields 0xE9 again.
constexpr UINT CP_OEMCP = 1;
constexpr UINT CP_THREAD_ACP = 3;
constexpr UINT CP_UTF8 = 65001;

// MultiByteToWideChar: fail (return 0) on malformed CP_UTF8 input.
constexpr DWORD MB_PRECOMPOSED = 0x01;
constexpr DWORD MB_ERR_INVALID_CHARS = 0x08;
// WideCharToMultiByte: fail (return 0) on a lone surrogate in CP_UTF8.
constexpr DWORD WC_ERR_INVALID_CHARS = 0x80;

extern "C" {

// BSTR
RYNPLAT_API BSTR SysAllocString(const OLECHAR* s);
RYNPLAT_API BSTR SysAllocStringLen(const OLECHAR* s, UINT len);
// The length here counts bytes, while SysAllocStringLen counts 16-bit units: two characters are a
// len of 2 there but 4 bytes here.
RYNPLAT_API BSTR SysAllocStringByteLen(const char* s, UINT bytes);
// Takes the address of the BSTR because the string may move; other copies of the old pointer must
// not be used afterwards.
RYNPLAT_API INT SysReAllocString(BSTR* p, const OLECHAR* s);
RYNPLAT_API INT SysReAllocStringLen(BSTR* p, const OLECHAR* s, UINT len);
RYNPLAT_API void SysFreeString(BSTR s);
RYNPLAT_API UINT SysStringLen(BSTR s);
// Bytes rather than units: a three-unit string gives 6 here and 3 from SysStringLen. Both leave
// out the terminator.
RYNPLAT_API UINT SysStringByteLen(BSTR s);

// VARIANT
RYNPLAT_API void VariantInit(VARIANT* v);
// Reads vt to decide what to release, so the variant must have been initialised; stack garbage in
// vt could make it free a random pointer.
RYNPLAT_API HRESULT VariantClear(VARIANT* v);
RYNPLAT_API HRESULT VariantCopy(VARIANT* dst, const VARIANT* src);
// Differs from VariantCopy for VT_BYREF sources: the value pointed to is copied, so the result
// does not depend on the caller's storage.
RYNPLAT_API HRESULT VariantCopyInd(VARIANT* dst, const VARIANT* src);
RYNPLAT_API HRESULT VariantChangeType(VARIANT* dst, const VARIANT* src, USHORT flags, VARTYPE vt);
RYNPLAT_API HRESULT VariantChangeTypeEx(VARIANT* dst, const VARIANT* src, LCID lcid, USHORT flags, VARTYPE vt);
RYNPLAT_API HRESULT VarBstrCmp(BSTR left, BSTR right, LCID lcid, ULONG flags);

// SAFEARRAY subset
RYNPLAT_API SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements);
RYNPLAT_API HRESULT SafeArrayCopy(SAFEARRAY* src, SAFEARRAY** dst);
RYNPLAT_API HRESULT SafeArrayDestroy(SAFEARRAY* psa);
RYNPLAT_API HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt);

// Code pages and case folding
RYNPLAT_API int MultiByteToWideChar(UINT cp, DWORD flags, const char* src, int srcLen, OLECHAR* dst, int dstLen);
RYNPLAT_API int WideCharToMultiByte(UINT cp, DWORD flags, const OLECHAR* src, int srcLen, char* dst, int dstLen,
                                    const char* defaultChar, BOOL* usedDefault);
RYNPLAT_API UINT GetACP(void);
RYNPLAT_API UINT GetOEMCP(void);
RYNPLAT_API DWORD CharLowerBuffA(char* s, DWORD len);
RYNPLAT_API DWORD CharUpperBuffA(char* s, DWORD len);
// The W forms count len in 16-bit units, the A forms in bytes. The buffer is changed in place and,
// as the length is given, needs no terminator.
RYNPLAT_API DWORD CharLowerBuffW(OLECHAR* s, DWORD len);
RYNPLAT_API DWORD CharUpperBuffW(OLECHAR* s, DWORD len);
RYNPLAT_API char* CharLowerA(char* s);
RYNPLAT_API char* CharUpperA(char* s);
RYNPLAT_API LCID GetUserDefaultLCID(void);
RYNPLAT_API LCID GetThreadLocale(void);

}  // extern "C"
