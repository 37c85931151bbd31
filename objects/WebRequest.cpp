#include "objects/WebRequest.h"

#include <climits>
#include <cstring>
#include <string>

#include "common/ComGuard.h"
#include "common/ErrorTable.h"
#include "common/Properties.h"
#include "frame/ClassTable.h"
#include "objects/NameFolding.h"
#include "objects/WebHeaders.h"
#include "objects/WebRequestUploads.h"
#include "rynplat/files.h"

RYN_OBJECT_ENTRY(kRowWebRequest, CWebRequest);

namespace {

inline int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void UrlDecodeTo(const char* data, size_t length, std::string& out) {
  out.reserve(out.size() + length);
  size_t i = 0;
  while (i < length) {
    const char c = data[i];
    if (c == '+') {
      out.push_back(' ');
      ++i;
    } else if (c == '%') {
      const int high = i + 1 < length ? HexValue(static_cast<unsigned char>(data[i + 1])) : -1;
      const int low = i + 2 < length ? HexValue(static_cast<unsigned char>(data[i + 2])) : -1;
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 3;
      } else if (i + 1 >= length) {
        i = length;  // a lone "%" at the end
      } else if (high < 0) {
        i += 2;  // "%" and the byte that is no digit
      } else {
        i = i + 3 < length ? i + 3 : length;  // "%", the digit and the byte after it
      }
    } else {
      out.push_back(c);
      ++i;
    }
  }
}

// The ANSI form of a text, as bytes.
std::string AnsiOf(const CBstrString& s) { return EncodeText(CP_ACP, s.Bstr, s.Length()); }

// A text from bytes in the thread's ANSI code page.
CBstrString FromThreadAnsi(const std::string& bytes) { return CBstrString(bytes.c_str()); }

// The target cut before its first "?" and then before its first "&".
std::string PathPart(const std::string& target) {
  std::string s = target.substr(0, target.find('?'));
  return s.substr(0, s.find('&'));
}

// Position of the last "/" at position 1 or later, or npos.
size_t LastSlash(const std::string& s) {
  const size_t pos = s.rfind('/');
  return (pos == std::string::npos || pos == 0) ? std::string::npos : pos;
}

}  // namespace

// ---------------------------------------------------------------------------
// Free-standing operations

void UrlDecode(const char* data, size_t length, CByteBuffer* out) {
  std::string decoded;
  UrlDecodeTo(data, length, decoded);
  out->Append(decoded.data(), decoded.size());
}

void UrlDecode(CByteBuffer* source, CByteBuffer* destination) {
  UrlDecode(source->GetData(), source->GetLength(), destination);
}

void ParseUrlEncoded(CWebHeaders* target, CByteBuffer* source) {
  const char* p = source->GetData();
  const char* end = p + strnlen(p, source->GetLength());  // a zero byte ends the text
  std::string name;
  std::string value;
  for (;;) {
    const char* amp = static_cast<const char*>(std::memchr(p, '&', static_cast<size_t>(end - p)));
    if (!amp) break;  // text after the last "&" is ignored
    const char* eq = static_cast<const char*>(std::memchr(p, '=', static_cast<size_t>(amp - p)));
    if (eq) {
      if (eq > p) {
        name.assign(p, eq);
        value.clear();
        UrlDecodeTo(eq + 1, static_cast<size_t>(amp - eq - 1), value);
        target->AddA(name.c_str(), value.data(), static_cast<int>(value.size()));
      }
    } else if (amp > p) {
      name.assign(p, amp);
      target->AddSzA(name.c_str(), "");
    }
    p = amp + 1;
  }
}

void CrackURL(const char* target, int* secure, CBstrString* user, CBstrString* password, CBstrString* host, int* port,
              CBstrString* path) {
  const std::string t = target ? target : "";
  size_t hostStart = 0;
  const size_t sep = t.find("://");
  const size_t question = t.find('?');
  const bool hasScheme =
      sep != std::string::npos && t.find('/') > sep && (question == std::string::npos || sep < question);
  if (hasScheme) {
    std::string scheme = t.substr(0, sep);
    for (char& c : scheme)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (scheme == "http") {
      if (port) *port = 80;
      if (secure) *secure = 0;
    } else if (scheme == "https") {
      if (port) *port = 443;
      if (secure) *secure = 1;
    }
    const size_t authority = sep + 3;
    size_t authorityEnd = t.find('/', authority);
    if (authorityEnd == std::string::npos) authorityEnd = t.size();
    const size_t at = t.find('@', authority);
    hostStart = authority;
    if (at != std::string::npos && at < authorityEnd) {
      const std::string info = t.substr(authority, at - authority);
      const size_t colon = info.find(':');
      if (colon != std::string::npos) {
        if (user) *user = FromThreadAnsi(info.substr(0, colon));
        if (password) *password = FromThreadAnsi(info.substr(colon + 1));
      } else if (user) {
        *user = FromThreadAnsi(info);
      }
      hostStart = at + 1;
    }
  }
  size_t hostEnd = t.find('/', hostStart);
  if (hostEnd == std::string::npos) hostEnd = t.size();
  const std::string hostPart = t.substr(hostStart, hostEnd - hostStart);
  const size_t colon = hostPart.find(':');
  if (colon != std::string::npos && colon + 1 < hostPart.size() && hostPart[colon + 1] >= '0' &&
      hostPart[colon + 1] <= '9') {
    if (host) *host = FromThreadAnsi(hostPart.substr(0, colon));
    long long value = 0;
    for (size_t i = colon + 1; i < hostPart.size() && hostPart[i] >= '0' && hostPart[i] <= '9'; ++i) {
      value = value * 10 + (hostPart[i] - '0');
      if (value > INT_MAX) value = INT_MAX;  // saturates instead of overflowing
    }
    if (port) *port = static_cast<int>(value);
  } else if (host) {
    *host = FromThreadAnsi(hostPart);
  }
  if (path) *path = FromThreadAnsi("/" + (hostEnd < t.size() ? t.substr(hostEnd + 1) : std::string()));
}

// ---------------------------------------------------------------------------
// CWebRequest

CWebRequest::CWebRequest() { VariantInit(&Tag); }

HRESULT CWebRequest::FinalConstruct() { return ryn::CreateObject(&Headers); }

CWebRequest::~CWebRequest() {
  VariantClear(&Tag);
  if (Posted) Posted->ReleaseObject();
  if (Uploads) {
    Uploads->Request = nullptr;
    Uploads->ReleaseObject();
  }
  if (Headers) Headers->ReleaseObject();
  if (BodyIsTemp && !Filename.IsEmpty()) DeleteFileA(Filename.ToAnsi());
}

bool CWebRequest::CreateTempBodyFile() {
  CBstrString name = MakeTempBodyFile();
  if (name.IsEmpty()) return false;
  put_Filename(name);
  BodyIsTemp = TRUE;
  return true;
}

HRESULT CWebRequest::get_URI(BSTR* pVal) {
  if (!pVal) return S_OK;
  return ComGuard([&] {
    const std::string t = AnsiOf(FullURI);
    *pVal = FromThreadAnsi(t.substr(0, t.find('?'))).Detach();
    return S_OK;
  });
}

HRESULT CWebRequest::put_URI(BSTR newVal) {
  return ComGuard([&] {
    const std::string t = AnsiOf(FullURI);
    const size_t question = t.find('?');
    CBstrString uri(static_cast<const OLECHAR*>(newVal));
    if (question == std::string::npos) {
      FullURI = std::move(uri);
      return S_OK;
    }
    CBstrString target;
    if (!uri.IsEmpty() && uri.Bstr[0] != u'/') target = u"/";
    target += uri;
    target += u"?";
    CBstrString query;
    const std::string rest = t.substr(question + 1);
    query.SetMultiByte(0, rest.data(), rest.size());
    target += query;
    FullURI = std::move(target);
    return S_OK;
  });
}

HRESULT CWebRequest::get_Path(BSTR* pVal) {
  if (!pVal) return S_OK;
  return ComGuard([&] {
    const std::string s = PathPart(AnsiOf(FullURI));
    const size_t slash = LastSlash(s);
    *pVal = FromThreadAnsi(slash == std::string::npos ? s.substr(0, 1) : s.substr(0, slash + 1)).Detach();
    return S_OK;
  });
}

HRESULT CWebRequest::get_PageName(BSTR* pVal) {
  if (!pVal) return S_OK;
  return ComGuard([&] {
    const std::string s = PathPart(AnsiOf(FullURI));
    const size_t slash = LastSlash(s);
    const size_t from = slash == std::string::npos ? 1 : slash + 1;
    *pVal = FromThreadAnsi(from < s.size() ? s.substr(from) : std::string()).Detach();
    return S_OK;
  });
}

HRESULT CWebRequest::get_Method(BSTR* pVal) { return GetTextProperty(Method, pVal); }

HRESULT CWebRequest::put_Method(BSTR newVal) { return PutTextProperty(Method, newVal); }

HRESULT CWebRequest::get_HttpVersion(BSTR* pVal) { return GetTextProperty(HttpVersion, pVal); }

HRESULT CWebRequest::put_HttpVersion(BSTR newVal) { return PutTextProperty(HttpVersion, newVal); }

HRESULT CWebRequest::get_FullURI(BSTR* pVal) { return GetTextProperty(FullURI, pVal); }

HRESULT CWebRequest::put_FullURI(BSTR newVal) { return PutTextProperty(FullURI, newVal); }

HRESULT CWebRequest::get_Headers(IWebHeaders** pVal) {
  if (!pVal) return S_OK;
  Headers->AddRefObject();
  *pVal = Headers;
  return S_OK;
}

HRESULT CWebRequest::get_Filename(BSTR* pVal) { return GetTextProperty(Filename, pVal); }

HRESULT CWebRequest::put_Filename(BSTR newVal) {
  return ComGuard([&] {
    CBstrString name(static_cast<const OLECHAR*>(newVal));
    if (name == Filename) return S_OK;
    // Only a file that this request made is ever deleted.
    if (BodyIsTemp && !Filename.IsEmpty()) DeleteFileA(Filename.ToAnsi());
    BodyIsTemp = FALSE;
    Filename = std::move(name);
    return S_OK;
  });
}

HRESULT CWebRequest::get_Body(BSTR* pVal) {
  if (!pVal) return S_OK;
  return ComGuard([&] {
    CByteBuffer bytes;
    ReadBodyFile(Filename, bytes);
    CBstrString body;
    body.SetMultiByte(0, bytes.GetData(), bytes.GetLength());
    *pVal = body.Detach();
    return S_OK;
  });
}

HRESULT CWebRequest::put_Body(BSTR newVal) {
  return ComGuard([&] {
    auto fail = [&] { return Server ? ryn::ReportError(CLSID_WebRequest, 123) : E_FAIL; };
    if (Filename.IsEmpty()) CreateTempBodyFile();
    return WriteBodyFile(Filename, newVal) ? S_OK : fail();
  });
}

HRESULT CWebRequest::get_Tag(VARIANT* pVal) { return GetVariantProperty(Tag, pVal); }

HRESULT CWebRequest::put_Tag(VARIANT newVal) { return PutVariantProperty(Tag, newVal); }

HRESULT CWebRequest::get_QueryVariables(IWebHeaders** pVal) {
  return ComGuard([&] {
    ryn::ComPtr<CWebHeaders> variables;
    const HRESULT hr = ryn::CreateObject(&variables);
    if (FAILED(hr)) return hr;
    std::string text = AnsiOf(FullURI);
    text += '&';
    const size_t question = text.find('?');
    if (question != std::string::npos) {
      CByteBuffer source;
      source.Append(text.data() + question + 1, text.size() - question - 1);
      ParseUrlEncoded(variables.Get(), &source);
    }
    if (pVal) *pVal = variables.Detach();
    return S_OK;
  });
}

HRESULT CWebRequest::get_Posted(IWebHeaders** pVal) {
  return ComGuard([&] {
    if (!Posted) {
      ryn::ComPtr<CWebHeaders> posted;
      const HRESULT hr = ryn::CreateObject(&posted);
      if (FAILED(hr)) return hr;
      CByteBuffer body;
      ReadBodyFile(Filename, body);
      body.Append("&", 1);
      ParseUrlEncoded(posted.Get(), &body);
      Posted = posted.Detach();
    }
    if (pVal) {
      Posted->AddRefObject();
      *pVal = Posted;
    }
    return S_OK;
  });
}

HRESULT CWebRequest::get_Uploads(IWebRequestUploads** pVal) {
  if (!Uploads) {
    const HRESULT hr = ryn::CreateObject(&Uploads);
    if (FAILED(hr)) return hr;
    Uploads->Request = this;
  }
  if (pVal) {
    Uploads->AddRefObject();
    *pVal = Uploads;
  }
  return S_OK;
}
