#include "host/CgiBin.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "rynplat/comobj.h"
#include "rynplat/oleauto.h"

namespace rynweb {
namespace {

std::string Narrow(BSTR text) {
  const int length = static_cast<int>(SysStringLen(text));
  if (length == 0) return {};
  const int bytes = WideCharToMultiByte(CP_ACP, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_ACP, 0, text, length, out.data(), bytes, nullptr, nullptr);
  return out;
}

BSTR Wide(const std::string& text) {
  const int length = static_cast<int>(text.size());
  const int wide = length ? MultiByteToWideChar(CP_ACP, 0, text.data(), length, nullptr, 0) : 0;
  BSTR out = SysAllocStringLen(nullptr, static_cast<UINT>(wide));
  if (out && wide) MultiByteToWideChar(CP_ACP, 0, text.data(), length, out, wide);
  return out;
}

}  // namespace

std::string CgiFolder(const std::string& folder, std::string* error) {
  char resolved[PATH_MAX];
  struct stat st {};
  if (!::realpath(folder.c_str(), resolved) || ::stat(resolved, &st) != 0) {
    *error = "--cgi-bin " + folder + ": " + std::strerror(errno);
    return {};
  }
  if (!S_ISDIR(st.st_mode)) {
    *error = "--cgi-bin " + folder + ": not a folder";
    return {};
  }
  return resolved;
}

std::string CgiProgramName(const std::string& path) {
  static const std::string kPrefix = "/cgi-bin/";
  if (path.compare(0, kPrefix.size(), kPrefix) != 0) return {};
  // %hh escapes decoded first, so that an escaped "/" counts as one.
  std::string name;
  for (size_t i = kPrefix.size(); i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size() && std::isxdigit(static_cast<unsigned char>(path[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(path[i + 2]))) {
      name += static_cast<char>(std::stoi(path.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      name += path[i];
    }
  }
  if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string("/\\\0", 3)) != std::string::npos)
    return {};
  return name;
}

std::string QuoteCommandWord(const std::string& word) {
  std::string quoted = "\"";
  size_t backslashes = 0;
  for (char c : word) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are doubled only where a quote follows them.
    quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, '\\');
  return quoted + "\"";
}

bool CurrentRequest(IWebUser* user, std::string* path, ryn::ComPtr<IWebResponse>& response) {
  ryn::ComPtr<IWebRequest> request;
  if (FAILED(user->get_Request(&request)) || !request || FAILED(user->get_Response(&response)) || !response)
    return false;
  BSTR uri = nullptr;
  request->get_URI(&uri);
  *path = Narrow(uri);
  SysFreeString(uri);
  return true;
}

void ClearDefaultAnswer(IWebResponse* response) {
  ryn::ComPtr<IWebHeaders> headers;
  if (SUCCEEDED(response->get_Headers(&headers)) && headers) headers->RemoveAll();
  response->put_StatusCode(OK);
  response->put_Body(nullptr);
}

void RunCgiProgram(const std::string& folder, IWebUser* user) {
  std::string path;
  ryn::ComPtr<IWebResponse> response;
  if (!CurrentRequest(user, &path, response)) return;
  const std::string name = CgiProgramName(path);
  if (name.empty()) return;  // the default answer stands

  // The program's answer replaces the default one: its status, headers and
  // body.
  ClearDefaultAnswer(response.Get());
  BSTR command = Wide(QuoteCommandWord(folder + "/" + name));
  VARIANT missing;
  VariantInit(&missing);
  missing.vt = VT_ERROR;
  missing.scode = DISP_E_PARAMNOTFOUND;
  response->CGIExecute(command, missing, missing);
  SysFreeString(command);
}

}  // namespace rynweb
