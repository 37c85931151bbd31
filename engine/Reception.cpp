// Reading and parsing requests: the request machine of a connection.
#include "engine/WebUser.h"

#include "objects/WebRequest.h"
#include "objects/WebResponse.h"
#include "server/rynWebServerCom.h"

void CWebUser::OnReceive(int, BaseSocket*) {}
void CWebUser::ProcessInput(BaseSocket*) {}
bool CWebUser::ParseRequestLine(char*) { return false; }
bool CWebUser::RequestHasBody(CWebHeaders*, LONG*, LONG*) { return false; }
bool CWebUser::StartNewRequest() {
  CWebRequest* request = nullptr;
  CWebResponse* response = nullptr;
  if (FAILED(ryn::CreateObject(&request))) return false;
  if (FAILED(ryn::CreateObject(&response))) {
    request->ReleaseObject();
    return false;
  }
  // A host that still holds the old response finds it without a user.
  if (Response) {
    Response->DetachUser();
    Response->ReleaseObject();
  }
  if (Request) Request->ReleaseObject();
  CrynWebServerCom* server = Server.load();
  request->Server = server;
  response->Server = server;
  response->Request = request;
  response->User = this;
  Request = request;
  Response = response;
  ++RequestGeneration;
  return true;
}
void CWebUser::RefuseRequest(LONG, const char*) {}
