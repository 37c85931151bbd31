#include "host/IsapiRoutes.h"

#include "host/CgiBin.h"
#include "rynplat/oleauto.h"

namespace rynweb {

bool ParseIsapiFlag(const std::string& value, std::string* prefix, std::string* library, std::string* error) {
  const size_t equals = value.find('=');
  if (value.empty() || value[0] != '/' || equals == std::string::npos || equals + 1 == value.size()) {
    *error = "--isapi wants /PREFIX=LIB, not '" + value + "'";
    return false;
  }
  *prefix = value.substr(0, equals);
  while (!prefix->empty() && prefix->back() == '/') prefix->pop_back();
  *library = value.substr(equals + 1);
  return true;
}

bool UnderPrefix(const std::string& path, const std::string& prefix) {
  return path.compare(0, prefix.size(), prefix) == 0 && (path.size() == prefix.size() || path[prefix.size()] == '/');
}

bool RunIsapiRoute(const std::vector<IsapiRoute>& routes, IWebUser* user) {
  std::string path;
  ryn::ComPtr<IWebResponse> response;
  if (routes.empty() || !CurrentRequest(user, &path, response)) return false;
  for (const IsapiRoute& route : routes) {
    if (!UnderPrefix(path, route.Prefix)) continue;
    ClearDefaultAnswer(response.Get());
    VARIANT extension, missing;
    VariantInit(&extension);
    extension.vt = VT_DISPATCH;
    extension.pdispVal = route.Extension.Get();  // borrowed, never cleared
    VariantInit(&missing);
    missing.vt = VT_ERROR;
    missing.scode = DISP_E_PARAMNOTFOUND;
    response->ISAPIExecute(extension, missing, missing);
    return true;
  }
  return false;
}

}  // namespace rynweb
