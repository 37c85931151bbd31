#include "objects/WebSession.h"

#include "frame/ClassTable.h"
#include "objects/CollectionIndex.h"
#include "common/ComGuard.h"
#include "objects/NameFolding.h"

RYN_OBJECT_ENTRY(kRowWebSession, CWebSession);

CWebSession::CWebSession() {
  VariantInit(&Value);
  Value.vt = VT_ERROR;
  Value.scode = DISP_E_PARAMNOTFOUND;
}

CWebSession::~CWebSession() { VariantClear(&Value); }

HRESULT CWebSession::get_Name(BSTR* pVal) {
  if (!pVal) return S_OK;
  return ComGuard([&] {
    std::lock_guard<std::mutex> lock(FieldsLock);
    *pVal = Name.Copy();
    return S_OK;
  });
}

HRESULT CWebSession::put_Name(BSTR newVal) {
  return ComGuard([&] {
    CBstrString name(static_cast<const OLECHAR*>(newVal));
    std::lock_guard<std::mutex> lock(FieldsLock);
    Name = std::move(name);
    return S_OK;
  });
}

bool CWebSession::NameEquals(const std::u16string& folded) {
  std::lock_guard<std::mutex> lock(FieldsLock);
  return FoldedNameEquals(Name.Bstr ? Name.Bstr : u"", Name.Length(), folded);
}

HRESULT CWebSession::get_Value(VARIANT* pVal) {
  if (!pVal) return S_OK;
  VariantInit(pVal);
  std::lock_guard<std::mutex> lock(FieldsLock);
  return VariantCopy(pVal, &Value);
}

HRESULT CWebSession::put_Value(VARIANT newVal) {
  // A by-reference argument is stored as the value it refers to; an object
  // stays an object reference. The old value is released outside the lock,
  // since releasing an object may run host code.
  VARIANT copy;
  VariantInit(&copy);
  const HRESULT hr = VariantCopyInd(&copy, UnwrapVariant(&newVal));
  if (FAILED(hr)) return hr;
  VARIANT old;
  {
    std::lock_guard<std::mutex> lock(FieldsLock);
    old = Value;
    Value = copy;
  }
  VariantClear(&old);
  return S_OK;
}

HRESULT CWebSession::putref_Value(VARIANT newVal) { return put_Value(newVal); }
