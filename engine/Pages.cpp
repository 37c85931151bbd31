// The pages the engine writes itself: folder listings and error pages.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "engine/Responder.h"
#include "engine/WebUser.h"
#include "objects/NameFolding.h"
#include "objects/WebHeaders.h"
#include "objects/WebRequest.h"
#include "objects/WebResponse.h"
#include "rynplat/crt.h"
#include "rynplat/folders.h"

namespace {

constexpr char kListingHead1[] = "<html><head><title>index of ";
constexpr char kListingHead2[] =
    "</title><meta http-equiv=\"content-type\" content=\"text/html; charset=utf-8\"><style type=\"text/css\">td "
    "{font-family: verdana; font-size: 10px;} a {text-decoration: none}</style></head><body bgcolor=\"white\"><h1>"
    "index of ";
constexpr char kListingHead3[] =
    "</h1><table width=\"800\"><tr><td width=\"50%\"><b>Name</b></td><td width=\"30%\"><b>Last "
    "modified</b></td><td width=\"20%\"><b>Size</b></td></tr><tr><td><hr></td><td><hr></td><td><hr></td></tr>\r\n";
constexpr char kListingEnd[] = "</table></body></html>";

constexpr char kErrorPage1[] = "<html><head><title>";
constexpr char kErrorPage2[] =
    "</title></head><body bgcolor=\"white\"><table width=\"98%\" cellpadding=\"3\" cellspacing=\"5\"><tr><td "
    "valign=\"top\" align=\"left\" width=\"3%\"><font size=7 face=\"Verdana\" color=#FF0000><b>!</b></font></td><td "
    "valign=\"top\" align=\"left\" width=\"1%\"> &nbsp; </td><td align=\"left\" valign=\"left\" width=\"96%\"><h1 "
    "style=\"COLOR: black; FONT: 13pt/15pt verdana\">";
constexpr char kErrorPage3[] =
    "</h1></td></tr><tr><td colspan=\"3\"><font style=\"COLOR: black; FONT: 8pt/11pt verdana\">The page you are "
    "trying to reach is currently unavailable.<br>";
constexpr char kErrorPage4[] = "</font></td></tr></table></body></html>";

void Escape(const std::string& text, CByteBuffer* out) { HtmlEscape(text.data(), text.size(), out); }

bool IsHexDigit(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The address one folder up: "/a/b" and "/a/b/" lead to "/a", "/a" to "/".
std::string ParentAddress(std::string address) {
  if (address.size() > 1 && address.back() == '/') address.pop_back();
  const size_t cut = address.rfind('/');
  if (cut == std::string::npos || cut == 0) return "/";
  address.resize(cut);
  return address;
}

// Replaces the response's body file by a temporary file of its own holding
// exactly these bytes; false when no such file can be made.
bool WriteTemporaryBody(CWebResponse* response, const CByteBuffer& page) {
  if (!response->CreateTempBodyFile()) return false;
  const int fd = _open(response->Filename.ToAnsi(), _O_WRONLY | _O_TRUNC | _O_BINARY);
  if (fd < 0) return false;
  const bool written = _write(fd, page.GetData(), page.GetLength()) == static_cast<int>(page.GetLength());
  return _close(fd) == 0 && written;
}

void AddContentLength(CWebHeaders* headers, size_t length) {
  char line[48];
  std::snprintf(line, sizeof line, "Content-Length: %zu", length);
  headers->ParseLineA(line);
}

}  // namespace

void HtmlEscape(const char* text, size_t length, CByteBuffer* out) {
  size_t plain = 0;  // start of the run not yet appended
  for (size_t i = 0; i < length; ++i) {
    const char* reference;
    switch (text[i]) {
      case '&':
        reference = "&amp;";
        break;
      case '<':
        reference = "&lt;";
        break;
      case '>':
        reference = "&gt;";
        break;
      case '"':
        reference = "&quot;";
        break;
      case '\'':
        reference = "&#39;";
        break;
      default:
        continue;
    }
    out->Append(text + plain, i - plain);
    out->AppendString(reference);
    plain = i + 1;
  }
  out->Append(text + plain, length - plain);
}

void CWebUser::DirectoryListing(const char* address, const char* folder) {
  if (!Response) return;
  CWebResponse* response = Response;
  const std::string where(address ? address : "");
  std::string pattern(folder ? folder : "");
  if (pattern.empty() || pattern.back() != '\\') pattern += '\\';
  pattern += '*';
  const std::string prefix = where.empty() || where.back() != '/' ? where + "/" : where;

  // Every text from outside (the address, the names) is escaped: a name may
  // hold markup.
  CByteBuffer page;
  page.AppendString(kListingHead1);
  Escape(where, &page);
  page.AppendString(kListingHead2);
  Escape(where, &page);
  page.AppendString(kListingHead3);
  if (where != "/") {
    page.AppendString("<tr><td><a href=\"");
    Escape(ParentAddress(where), &page);
    page.AppendString("\">&lt;--- Parent directory<b>/</b></a></td><td></td><td></td></tr>\r\n");
  }

  CBstrString widePattern;
  widePattern.SetMultiByte(0, pattern.data(), pattern.size());
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileW(widePattern, &entry);
  if (find != INVALID_HANDLE_VALUE) {
    CByteBuffer link;
    do {
      const std::u16string_view name(entry.cFileName);
      if (name == u"." || name == u"..") continue;
      const bool isFolder = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      char size[64];
      if (isFolder) {
        std::snprintf(size, sizeof size, "&lt;DIR&gt;");
      } else {
        const uint64_t bytes = (static_cast<uint64_t>(entry.nFileSizeHigh) << 32) | entry.nFileSizeLow;
        SizeText(static_cast<int64_t>(bytes), size, sizeof size);
      }
      SYSTEMTIME changed = {};
      FileTimeToSystemTime(&entry.ftLastWriteTime, &changed);
      char date[64];
      std::snprintf(date, sizeof date, "%d-%s-%d %02d:%02d</td><td>", changed.wDay, MonthName(changed.wMonth),
                    changed.wYear, changed.wHour, changed.wMinute);

      link.Clear();
      link.Append(prefix.data(), prefix.size());
      URLEncode(entry.cFileName, &link);
      page.AppendString("<tr><td><a href=\"");
      HtmlEscape(link.GetData(), link.GetLength(), &page);
      page.AppendString("\">");
      // The visible name as strict UTF-8: the page declares that charset.
      Escape(EncodeText(CP_UTF8, name.data(), name.size()), &page);
      if (isFolder) page.AppendString("<b>/</b>");
      page.AppendString("</a></td><td>");
      page.AppendString(date);
      page.AppendString(size);
      page.AppendString("</td></tr>\r\n");
    } while (FindNextFileW(find, &entry));
    FindClose(find);
  }
  page.AppendString(kListingEnd);

  if (Request) response->HttpVersion = Request->HttpVersion;
  response->put_StatusCode(OK);
  SetDateAndContentType();
  response->Headers->ParseLineA("Content-Type: text/html");
  AddContentLength(response->Headers, page.GetLength());
  WriteTemporaryBody(response, page);
}

void CWebUser::SendErrorPage(LONG status, const char* title, const char* detail) {
  if (!Response) return;
  CWebResponse* response = Response;
  if (Request) response->HttpVersion = Request->HttpVersion;
  response->put_StatusCode(static_cast<StatusCodes>(status));
  SetDateAndContentType();
  response->Headers->ParseLineA("Content-Type: text/html");
  CBstrString page;
  if (FAILED(BuildErrorHtml(status, title, detail, page.Receive()))) return;
  const std::string bytes = EncodeText(CP_ACP, page.Bstr, page.Length());
  AddContentLength(response->Headers, bytes.size());
  // The page never goes into a file that the host or the default responder
  // named: it gets a temporary file of the response's own.
  if (!response->BodyIsTemp && !response->CreateTempBodyFile()) {
    response->put_Filename(nullptr);
    return;
  }
  response->put_Body(page);
}

// The title and the detail are HTML fragments: a caller that puts outside
// text into them escapes it first (HtmlEscape).
HRESULT CWebUser::BuildErrorHtml(LONG, const char* title, const char* detail, BSTR* page) {
  if (!page) return E_POINTER;
  *page = nullptr;
  try {
    std::string text(kErrorPage1);
    text += title ? title : "";
    text += kErrorPage2;
    text += title ? title : "";
    text += kErrorPage3;
    if (detail) text += detail;
    text += kErrorPage4;
    *page = CBstrString(text.c_str()).Detach();
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

void CWebUser::SizeText(int64_t size, char* text, size_t room) {
  if (!text || room == 0) return;
  // A KB is 1000 bytes and each larger unit 1024 of the one below; the
  // quotient keeps two decimals.
  if (size <= 1024) {
    std::snprintf(text, room, "%lld", static_cast<long long>(size));
  } else if (size <= 1048576) {
    std::snprintf(text, room, "%0.2f KB", static_cast<double>(static_cast<float>(size / 10 / 100.0)));
  } else if (size / 10240 <= 1048576) {
    std::snprintf(text, room, "%0.2f MB", static_cast<double>(static_cast<float>(size / 10240 / 100.0)));
  } else {
    std::snprintf(text, room, "%0.2f GB", static_cast<double>(static_cast<float>(size / 10240 / 1024 / 100.0)));
  }
}

void CWebUser::URLEncode(const OLECHAR* name, CByteBuffer* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (!name) return;
  size_t length = 0;
  while (name[length]) ++length;
  // The ANSI form keeps the bytes of a name that is not valid UTF-8, so its
  // link still reaches the file.
  const std::string bytes = EncodeText(CP_ACP, name, length);
  for (size_t i = 0; i < bytes.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == '%' && i + 2 < bytes.size() && IsHexDigit(bytes[i + 1]) && IsHexDigit(bytes[i + 2])) {
      // An escape already made: kept, its digits in upper case.
      const char escape[3] = {'%', static_cast<char>(std::toupper(static_cast<unsigned char>(bytes[i + 1]))),
                              static_cast<char>(std::toupper(static_cast<unsigned char>(bytes[i + 2])))};
      out->Append(escape, 3);
      i += 2;
      continue;
    }
    // "+" is escaped too: request addresses read it as a blank.
    const bool keep = c >= 0x21 && c <= 0x7F && !std::strchr("\"#%<>\\^`{|}+", c);
    if (keep) {
      out->Append(&c, 1);
    } else {
      const char escape[3] = {'%', kHex[c >> 4], kHex[c & 15]};
      out->Append(escape, 3);
    }
  }
}
