// The default responder: documents under the document root, ranges, dates
// and content types.
//
// Paths are handled as bytes of the ANSI code page, which on this platform is
// UTF-8 that keeps every other byte as it is: a name the file system holds
// reaches the file even when it is not valid UTF-8. The separator is "\" as
// everywhere in the engine; the platform's file calls read it as "/".
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "engine/Responder.h"
#include "engine/WebUser.h"
#include "objects/WebHeaders.h"
#include "objects/WebRequest.h"
#include "objects/WebResponse.h"
#include "rynplat/crt.h"
#include "rynplat/folders.h"
#include "rynplat/registry.h"
#include "server/rynWebServerCom.h"

namespace {

struct ContentTypeRow {
  const char* extension;
  const char* type;
};

// Searched before the registry, in this order.
constexpr ContentTypeRow kContentTypes[] = {
    {".htm", "text/html"},
    {".html", "text/html"},
    {".txt", "text/plain"},
    {".text", "text/plain"},
    {".gif", "image/gif"},
    {".rar", "application/rar"},
    {".zip", "application/x-zip-compressed"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".xls", "application/vnd.ms-excel"},
    {".doc", "application/msword"},
    {".pdf", "application/pdf"},
};

constexpr DWORD kRegistryTypeLimit = 1024;

constexpr const char* kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

bool IsFolder(const std::string& path) {
  CBstrString wide;
  wide.SetMultiByte(0, path.data(), path.size());
  const DWORD attributes = GetFileAttributesW(wide);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// A decimal number as the range header gives it: leading white space, an
// optional sign, the digits that follow; no digits give 0, an overflow the
// largest value.
int64_t RangeNumber(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  uint64_t value = 0;
  bool overflow = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const unsigned digit = static_cast<unsigned>(text[i] - '0');
    if (value > (static_cast<uint64_t>(INT64_MAX) - digit) / 10) overflow = true;
    if (!overflow) value = value * 10 + digit;
  }
  if (overflow) return INT64_MAX;
  return negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
}

// The 32-bit view of a 64-bit range position for the response's properties.
LONG RangeProperty(int64_t value) {
  if (value > INT32_MAX) return INT32_MAX;
  return static_cast<LONG>(value);
}

// The "Content Type" that the registry of file types gives an extension, or
// an empty text.
std::string RegistryContentType(const std::string& extension) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, extension.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return {};
  char value[kRegistryTypeLimit + 1];
  DWORD size = kRegistryTypeLimit;
  DWORD type = 0;
  const LSTATUS status = RegQueryValueExA(key, "Content Type", nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return {};
  value[size < kRegistryTypeLimit ? size : kRegistryTypeLimit] = 0;
  return value;
}

}  // namespace

int OpenBodyFile(const char* name, uint64_t* size) {
  const int fd = _open(name, _O_RDONLY | _O_BINARY);
  if (fd < 0 || !size) return fd;
  const LONGLONG end = _lseeki64(fd, 0, SEEK_END);
  if (end < 0) {
    _close(fd);
    return -1;
  }
  *size = static_cast<uint64_t>(end);
  return fd;
}

std::string ResolveDocumentPath(const std::string& root, const std::string& uri) {
  if (root.empty()) return {};
  std::string path = root;
  for (char& c : path)
    if (c == '/') c = '\\';
  if (!path.empty() && path.back() == '\\') path.pop_back();

  // Dot segments are removed from the address before it meets the root, so
  // no ".." ever reaches above it. Empty segments are dropped as well; the
  // file system reads "a//b" as "a/b" anyway.
  std::vector<std::string_view> segments;
  bool trailingSeparator = true;
  size_t start = 0;
  for (;;) {
    size_t end = start;
    while (end < uri.size() && !IsSeparator(uri[end])) ++end;
    const std::string_view segment(uri.data() + start, end - start);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
      trailingSeparator = true;
    } else if (segment.empty() || segment == ".") {
      trailingSeparator = true;
    } else {
      segments.push_back(segment);
      trailingSeparator = false;
    }
    if (end >= uri.size()) break;
    start = end + 1;
  }
  for (std::string_view segment : segments) {
    path += '\\';
    path.append(segment.data(), segment.size());
  }
  if (trailingSeparator) path += '\\';
  return path;
}

const char* MonthName(int month) {
  static constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return month >= 1 && month <= 12 ? kMonthNames[month - 1] : "";
}

void HttpDate(int64_t time, CByteBuffer* out) {
  // The text of "now" changes once a second; every response asks for it.
  thread_local time_t cachedSecond = -1;
  thread_local char cachedText[64];
  thread_local int cachedLength = 0;
  const bool now = time == 0;
  const time_t t = now ? ::time(nullptr) : static_cast<time_t>(time);
  if (now && t == cachedSecond) {
    out->Append(cachedText, static_cast<size_t>(cachedLength));
    return;
  }
  struct tm parts;
  char text[64];
  int length = 0;
  if (gmtime_r(&t, &parts)) {
    length = snprintf(text, sizeof text, "%s, %02d %s %d %02d:%02d:%02d GMT", kDayNames[parts.tm_wday], parts.tm_mday,
                      MonthName(parts.tm_mon + 1), parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
    if (length < 0 || length >= static_cast<int>(sizeof text)) length = 0;
  }
  if (now && length > 0) {
    std::memcpy(cachedText, text, static_cast<size_t>(length));
    cachedLength = length;
    cachedSecond = t;
  }
  out->Append(text, static_cast<size_t>(length));
}

HRESULT CWebUser::ResolveURI(BSTR URI, BSTR* pVal) {
  if (!pVal) return S_OK;
  *pVal = nullptr;
  try {
    CBstrString uri(static_cast<const OLECHAR*>(URI));
    const std::string path = ResolveDocumentPath(DocumentRoot.ToAnsi(), uri.ToAnsi());
    CBstrString result;
    result.SetMultiByte(0, path.data(), path.size());
    *pVal = result.Detach();
  } catch (...) {
    // No memory for the text: the result stays empty.
  }
  return S_OK;
}

void CWebUser::ServeStaticFile() {
  CrynWebServerCom* server = Server.load();
  if (!server || !Request || !Response) return;
  CWebResponse* response = Response;
  if (!response->Filename.IsEmpty() && response->FilenameSet) {
    // The host chose the body: only its range is applied. The file stays
    // open for the header step and the pump.
    const int fd = OpenBodyFile(response->Filename.ToAnsi());
    if (fd >= 0) {
      response->PrepareSendFile(fd);
      ApplyRange(fd);
    }
  } else if (!DocumentRoot.IsEmpty()) {
    // The address as the client sent it, cut at its query.
    std::string address = Request->FullURI.ToAnsi();
    if (address.empty() || !IsSeparator(address[0])) address.insert(0, 1, '/');
    const size_t query = address.find('?');
    if (query != std::string::npos) address.resize(query);
    CByteBuffer decoded;
    UrlDecode(address.data(), address.size(), &decoded);
    const std::string_view name(decoded.GetData(), decoded.GetLength());
    // A NUL would cut the name short on its way to the file system.
    const std::string path =
        name.find('\0') == std::string_view::npos ? ResolveDocumentPath(DocumentRoot.GetAnsi(), std::string(name)) : "";
    std::string file, folder;
    if (!path.empty() && path.back() == '\\') {
      file = path + "index.htm";
      folder = path;
    } else if (!path.empty()) {
      file = path;
      folder = path + "\\";
    }
    CBstrString document;
    if (!file.empty()) document.SetMultiByte(0, file.data(), file.size());
    // The document stays open for the header step and the pump (handed to
    // the response before ApplyRange, whose 416 page replaces it).
    const int fd = file.empty() ? -1 : OpenBodyFile(file.c_str());
    if (fd >= 0) {
      const bool named = SUCCEEDED(response->SetDocumentFilename(document, file.c_str()));
      if (named) response->PrepareSendFile(fd);
      response->put_StatusCode(OK);
      ApplyRange(fd);
      if (!named) _close(fd);
    } else if (!folder.empty() && server->AllowBrowsing &&
               IsFolder(folder.size() > 1 ? folder.substr(0, folder.size() - 1) : folder)) {
      BackslashesToSlashes(address.data());
      DirectoryListing(address.c_str(), folder.c_str());
    } else {
      SendErrorPage(404, "Document not found.", "");
    }
  }
  SetDateAndContentType();
}

void CWebUser::SetDateAndContentType() {
  if (!Response) return;
  CWebResponse* response = Response;
  CByteBuffer date;
  HttpDate(0, &date);
  response->Headers->SetSzA("Date", date.GetData());

  const std::string name = response->BodyFileNameA();
  const size_t dot = name.size() > 4 ? name.rfind('.') : std::string::npos;
  if (dot != std::string::npos) {
    std::string extension = name.substr(dot);
    CharLowerBuffA(extension.data(), static_cast<DWORD>(extension.size()));
    std::string type;
    for (const ContentTypeRow& row : kContentTypes) {
      if (extension == row.extension) {
        type = row.type;
        break;
      }
    }
    if (type.empty()) type = RegistryContentType(extension);
    if (!type.empty()) response->Headers->AddSzA("Content-Type", type.c_str());
  }
  if (Request) response->HttpVersion = Request->HttpVersion;
}

void CWebUser::ApplyRange(int file) {
  CWebResponse* response = Response;
  auto store = [&](int64_t start, int64_t end) {
    Range64Start = start;
    Range64End = end;
    response->RangeStart = RangeStartStored = RangeProperty(start);
    response->RangeEnd = RangeEndStored = end < 0 ? -1 : RangeProperty(end);
  };
  store(0, -1);
  if (!Request) return;
  const char* header = Request->Headers->GetValueA("range");
  if (!header) return;
  // A file that cannot be measured has no byte to give.
  const LONGLONG fileEnd = _lseeki64(file, 0, SEEK_END);
  const uint64_t size = fileEnd < 0 ? 0 : static_cast<uint64_t>(fileEnd);
  std::string value(header);
  CharLowerBuffA(value.data(), static_cast<DWORD>(value.size()));

  // Positions compare as unsigned numbers: an end left open (or given as a
  // negative number) is the largest, and is cut to the last byte.
  uint64_t start = 0;
  uint64_t end = UINT64_MAX;
  bool suffix = false;
  const size_t bytes = value.find("bytes=");
  if (bytes != std::string::npos) {
    size_t i = bytes + 6;
    while (i < value.size() && value[i] == ' ') ++i;
    const std::string_view rest(value.data() + i, value.size() - i);
    const size_t dash = rest.find('-');
    const std::string_view first = rest.substr(0, dash);
    start = static_cast<uint64_t>(RangeNumber(first));
    if (dash != std::string_view::npos && dash + 1 < rest.size()) {
      const std::string_view second = rest.substr(dash + 1);
      end = static_cast<uint64_t>(RangeNumber(second));
      // "-N": the last N bytes.
      suffix = first.empty();
    }
  }
  if (suffix) {
    const uint64_t count = end;
    if (count == 0 || size == 0) {
      start = 1;
      end = 0;  // cannot be met
    } else {
      start = count >= size ? 0 : size - count;
      end = size - 1;
    }
  }
  const uint64_t last = size - 1;  // wraps for an empty file, which never gets a range
  if (end > last) end = last;
  if (size != 0 && start <= end) {
    response->StatusCode = 206;
    store(static_cast<int64_t>(start), static_cast<int64_t>(end));
    return;
  }
  response->CreateTempBodyFile();
  SendErrorPage(416, "Requested Range Not Satisfiable.", "");
  store(0, -1);
}

char* CWebUser::SlashesToBackslashes(char* text) {
  for (char* p = text; p && *p; ++p)
    if (*p == '/') *p = '\\';
  return text;
}

char* CWebUser::BackslashesToSlashes(char* text) {
  for (char* p = text; p && *p; ++p)
    if (*p == '\\') *p = '/';
  return text;
}
