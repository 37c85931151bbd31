// rynweb's --cgi-bin: a request for /cgi-bin/NAME is answered by the program
// DIR/NAME, run through the response's CGIExecute from the RequestDone event.
#pragma once

#include <string>

#include "rynplat/comobj.h"
#include "rynwebserver_i.h"

namespace rynweb {

// The program name that a request path (without its query) asks for under
// /cgi-bin/, its %hh escapes decoded: a plain file name, or empty when the
// path is not under /cgi-bin/ or the rest is no plain name (empty, ".",
// "..", or holding a "/", "\" or zero byte).
std::string CgiProgramName(const std::string& path);

// `word` as one quoted word of a command line, so that the server's
// splitting of the line gives it back unchanged.
std::string QuoteCommandWord(const std::string& word);

// The absolute form of the --cgi-bin folder; empty with the reason in
// `error` when it is no folder.
std::string CgiFolder(const std::string& folder, std::string* error);

// The path of the user's current request (without its query, in the ANSI
// code page) and its response; false when the user has none.
bool CurrentRequest(IWebUser* user, std::string* path, ryn::ComPtr<IWebResponse>& response);

// A gateway's answer replaces the default one (a 404 for a path that names
// no document): no headers, status 200 and an empty body, until the gateway
// gives its own.
void ClearDefaultAnswer(IWebResponse* response);

// For RequestDone: when the user's request names a program under /cgi-bin/,
// its answer replaces the default one, which the program's output then
// makes. `folder` is absolute.
void RunCgiProgram(const std::string& folder, IWebUser* user);

}  // namespace rynweb
