#include "objects/WebHeader.h"

#include "common/ComGuard.h"
#include "common/Properties.h"
#include "frame/ClassTable.h"
#include "objects/NameFolding.h"

RYN_OBJECT_ENTRY(kRowWebHeader, CWebHeader);

HRESULT CWebHeader::get_Name(BSTR* pVal) { return GetTextProperty(Name, pVal); }

HRESULT CWebHeader::put_Name(BSTR newVal) { return PutTextProperty(Name, newVal); }

HRESULT CWebHeader::get_Value(BSTR* pVal) { return GetTextProperty(Value, pVal); }

HRESULT CWebHeader::put_Value(BSTR newVal) {
  return ComGuard([&] {
    Value = newVal ? CBstrString(newVal, SysStringLen(newVal)) : CBstrString();
    return S_OK;
  });
}

bool CWebHeader::NameEquals(const std::u16string& folded) const {
  return FoldedNameEquals(Name.Bstr ? Name.Bstr : u"", Name.Length(), folded);
}

CBstrString CWebHeader::Text() const {
  std::u16string joined(Name.Bstr ? Name.Bstr : u"", Name.Length());
  joined += u": ";
  joined.append(Value.Bstr ? Value.Bstr : u"", Value.Length());
  // Through UTF-8 and back, ending at the first zero byte.
  std::string utf8 = EncodeText(CP_UTF8, joined.data(), joined.size());
  CBstrString out;
  out.SetMultiByte(1, utf8.c_str());
  return out;
}

HRESULT CWebHeader::ToString(BSTR* str) {
  if (!str) return S_OK;
  return ComGuard([&] {
    *str = Text().Detach();
    return S_OK;
  });
}
