#include "objects/WebRequestUploads.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/AsciiCase.h"
#include "common/ByteBuffer.h"
#include "common/ComGuard.h"
#include "common/Properties.h"
#include "frame/ClassTable.h"
#include "objects/BodyFile.h"
#include "objects/ObjectEnum.h"
#include "objects/WebHeaders.h"
#include "objects/WebRequest.h"

RYN_OBJECT_ENTRY(kRowWebRequestUploads, CWebRequestUploads);

const char* FindCharNoCase(const char* text, int c) {
  if (!text) return nullptr;
  const char wanted = LowerAscii(static_cast<char>(c));
  for (; *text; ++text)
    if (LowerAscii(*text) == wanted) return text;
  return nullptr;
}

const char* FindStringNoCase(const char* text, const char* needle) {
  if (!text || !needle || !*needle) return nullptr;
  for (const char* at = FindCharNoCase(text, *needle); at; at = FindCharNoCase(at + 1, *needle)) {
    size_t i = 1;
    while (needle[i] && LowerAscii(at[i]) == LowerAscii(needle[i])) ++i;
    if (!needle[i]) return at;
    if (!at[i]) return nullptr;  // the text ended inside a partial match
  }
  return nullptr;
}

CWebRequestUploads::~CWebRequestUploads() {
  CloseHandles();
  while (!Items.empty()) {
    CWebRequestUploadPart* part = Items.front();
    Items.erase(Items.begin());
    part->Parent = nullptr;
    part->ReleaseObject();
  }
}

void CWebRequestUploads::CloseHandles() {
  for (CWebRequestUploadPart* part : Items) {
    if (part->FileHandle != INVALID_HANDLE_VALUE) {
      CloseHandle(part->FileHandle);
      part->FileHandle = INVALID_HANDLE_VALUE;
    }
  }
}

CWebRequestUploadPart* CWebRequestUploads::AddPart() {
  if (Items.size() >= kMaxParts) return nullptr;
  CWebRequestUploadPart* part = nullptr;
  if (FAILED(ryn::CreateObject(&part))) return nullptr;
  try {
    Items.push_back(part);
  } catch (const std::bad_alloc&) {
    part->ReleaseObject();
    return nullptr;
  }
  part->Parent = this;
  return part;
}

bool CWebRequestUploads::GetBoundary() {
  if (!Boundary.IsEmpty()) return true;
  if (!Request || !Request->Headers) return false;
  try {
    const char* found = Request->Headers->GetValueA("content-type");
    if (!found) return false;
    const std::string value = found;
    if (!FindStringNoCase(value.c_str(), "multipart/form-data")) return false;
    const char* keyword = FindStringNoCase(value.c_str(), "boundary");
    if (!keyword) return false;
    // The text starts after "boundary" and one byte for its "=", whatever
    // that byte is. A quoted text is what the quotes enclose, blanks
    // included; an unquoted one ends at a ";" or a blank. Either ends at a
    // control or non-ASCII byte.
    size_t start = static_cast<size_t>(keyword - value.c_str()) + 9;
    if (start > value.size()) return false;
    const bool quoted = start < value.size() && value[start] == '"';
    if (quoted) ++start;
    size_t end = start;
    for (; end < value.size(); ++end) {
      const unsigned char c = static_cast<unsigned char>(value[end]);
      if (c < 32 || c > 127 || (quoted ? c == '"' : c == ' ' || c == ';')) break;
    }
    CBstrString boundary(u"--");
    boundary += CBstrString(value.substr(start, end - start).c_str());
    Boundary = std::move(boundary);
    return true;
  } catch (const CComException&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void CWebRequestUploads::ParseIfEmpty() {
  if (Items.empty() && Request && GetBoundary()) ParseBody();
}

void CWebRequestUploads::ParseBody() {
  // CR, LF and a 0 byte follow the file: the last line ends like the others.
  static constexpr char kEnd[] = "\r\n";
  CByteBuffer body;
  ReadBodyFile(Request->Filename, body, sizeof kEnd);
  const uint32_t fileLength = body.GetLength();
  body.Append(kEnd, sizeof kEnd);
  const uint32_t total = body.GetLength();
  // Bytes of the file before the next unread byte.
  auto offset = [&] { return static_cast<int64_t>(total - body.GetLength()); };

  std::string boundary = Boundary.GetAnsi();
  LowerAsciiInPlace(boundary.data(), boundary.size());

  CWebRequestUploadPart* current = nullptr;
  for (;;) {
    // The line break before a boundary line is not content.
    if (current) current->End = offset() - 2;
    char* line = body.ReadLine();
    if (!line) return;  // only the appended 0 byte is left
    const size_t length = std::strlen(line);
    LowerAsciiInPlace(line, length);
    // A linear search: neither the line nor the boundary is bounded.
    const char* at = static_cast<const char*>(memmem(line, length, boundary.data(), boundary.size()));
    if (!at) continue;  // content, or preamble before the first part
    if (at[boundary.size()] == '-' && at[boundary.size() + 1] == '-') return;  // final boundary; epilogue dropped
    CWebRequestUploadPart* part = AddPart();
    if (!part) return;  // no more parts: the current one ends before this line
    part->Filename = Request->Filename;
    current = nullptr;
    for (;;) {
      char* header = body.ReadLine();
      if (!header) {
        // Cut off inside the header lines: no content.
        part->Begin = fileLength;
        part->End = 0;
        return;
      }
      if (!*header) break;
      part->AddHeaderLine(header);
    }
    // An empty line made of the appended line break still starts no content
    // beyond the file.
    part->Begin = std::min<int64_t>(offset(), fileLength);
    current = part;
  }
}

HRESULT CWebRequestUploads::get_Count(SHORT* pVal) {
  if (!pVal) return S_OK;
  return ComGuard([&] {
    ParseIfEmpty();
    *pVal = static_cast<SHORT>(std::min<size_t>(Items.size(), kMaxParts));
    return S_OK;
  });
}

HRESULT CWebRequestUploads::get_Item(SHORT Index, IWebRequestUploadPart** pVal) {
  return ComGuard([&] {
    ParseIfEmpty();
    if (Index < 0 || static_cast<size_t>(Index) >= Items.size()) return E_INVALIDARG;
    if (!pVal) return S_OK;
    CWebRequestUploadPart* part = Items[static_cast<size_t>(Index)];
    part->AddRefObject();
    *pVal = part;
    return S_OK;
  });
}

HRESULT CWebRequestUploads::get__NewEnum(IUnknown** pVal) {
  if (!pVal) return E_POINTER;
  *pVal = nullptr;
  return ComGuard([&] {
    ParseIfEmpty();
    return NewObjectEnum<IWebRequestUploadPart>(Items, pVal);
  });
}

HRESULT CWebRequestUploads::get_AutoParse(VARIANT_BOOL* pVal) { return GetBoolProperty(AutoParse, pVal); }

HRESULT CWebRequestUploads::put_AutoParse(VARIANT_BOOL newVal) {
  AutoParse = newVal != 0 ? TRUE : FALSE;
  if (AutoParse && Boundary.IsEmpty()) GetBoundary();
  return S_OK;
}
