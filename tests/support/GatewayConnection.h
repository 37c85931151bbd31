// A connection that no thread serves, for running CGI programs and ISAPI
// extensions directly: a server object and a user whose request is left as
// the engine leaves it before RequestDone. The test takes the part of the
// connection's thread: it completes a run once the worker is done.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "common/BstrString.h"
#include "engine/WebUser.h"
#include "gateway/Cgi.h"
#include "gateway/IsapiRun.h"
#include "objects/WebRequest.h"
#include "objects/WebResponse.h"
#include "server/rynWebServerCom.h"

namespace gatewaytest {

class GatewayConnection {
 public:
  GatewayConnection() {
    EXPECT_EQ(ryn::CreateObject(&server), S_OK);
    CWebUser* u = nullptr;
    EXPECT_EQ(ryn::CreateObject(&u), S_OK);
    user = ryn::ComPtr<CWebUser>::Attach(u);
    user->Server = server;
  }
  // Ends a run still going, then lets go of the user and the server. A test
  // whose members the run or the server may still reach (the host, the
  // fixture log) calls it from its own destructor.
  void Close() {
    if (!server) return;
    StopRun();
    user->Server = nullptr;
    server->putref_Notification(nullptr);
    user = nullptr;
    server->ReleaseObject();
    server = nullptr;
  }
  ~GatewayConnection() { Close(); }
  GatewayConnection(const GatewayConnection&) = delete;
  GatewayConnection& operator=(const GatewayConnection&) = delete;

  void UseDocumentRoot(const std::string& root) {
    server->put_DocumentRoot(CBstrString(root.c_str()));
    user->DocumentRoot = root.c_str();
  }

  // The connection's next request, as the engine leaves it before RequestDone.
  void NewRequest(const char* method, const char* target) {
    StopRun();
    ASSERT_TRUE(user->StartNewRequest());
    Request()->Server = server;
    Response()->Server = server;
    Request()->Method = method;
    Request()->FullURI = target;
    Request()->HttpVersion = "HTTP/1.1";
    user->Phase = RequestComplete;
  }
  CWebRequest* Request() { return user->Request; }
  CWebResponse* Response() { return user->Response; }

  // Waits (bounded) for the worker of the response's run to finish, then
  // completes the run as the connection's thread does when the worker's
  // message arrives.
  void Complete() {
    const std::shared_ptr<CCgiRun> cgi = Response()->CgiRun;
    const std::shared_ptr<CIsapiRun> isapi = Response()->IsapiRun;
    ASSERT_TRUE(cgi || isapi);
    ASSERT_TRUE(WaitForWorker(cgi, isapi));
    user->OnCGIDone(cgi ? cgi->Code : 0, nullptr);
  }
  // Ends a run still going, as the user does when it lets go of the
  // response, and waits (bounded) for its worker.
  void StopRun() {
    if (!user || !Response() || !(Response()->CgiRun || Response()->IsapiRun)) return;
    const std::shared_ptr<CCgiRun> cgi = Response()->CgiRun;
    const std::shared_ptr<CIsapiRun> isapi = Response()->IsapiRun;
    user->StopGatewayRun();
    WaitForWorker(cgi, isapi);
  }

  CrynWebServerCom* server = nullptr;
  ryn::ComPtr<CWebUser> user;

 private:
  static bool WaitForWorker(const std::shared_ptr<CCgiRun>& cgi, const std::shared_ptr<CIsapiRun>& isapi) {
    auto finished = [&] { return (!cgi || cgi->Finished.load()) && (!isapi || isapi->Finished.load()); };
    for (int i = 0; i < 3000 && !finished(); ++i) usleep(10000);
    return finished();
  }
};

}  // namespace gatewaytest
