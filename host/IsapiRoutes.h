// rynweb's --isapi /PREFIX=LIB: the extension library LIB, added to the
// server's collection at start, answers every request for /PREFIX and below
// it, through the response's ISAPIExecute from the RequestDone event.
#pragma once

#include <string>
#include <vector>

#include "rynplat/comobj.h"
#include "rynwebserver_i.h"

namespace rynweb {

struct IsapiRoute {
  std::string Prefix;  // "/PREFIX", without a "/" at its end ("" for every path)
  ryn::ComPtr<IISAPIExtension> Extension;
};

// Reads "/PREFIX=LIB" into its prefix (the "/" at its end dropped) and
// library; false with the reason in `error`.
bool ParseIsapiFlag(const std::string& value, std::string* prefix, std::string* library, std::string* error);

// Whether a request path is the prefix itself or below it.
bool UnderPrefix(const std::string& path, const std::string& prefix);

// For RequestDone: when the user's request is under a route's prefix (the
// first that fits), that extension's answer replaces the default one. True
// when a route took the request.
bool RunIsapiRoute(const std::vector<IsapiRoute>& routes, IWebUser* user);

}  // namespace rynweb
