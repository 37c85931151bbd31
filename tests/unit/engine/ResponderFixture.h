// A user of a stopped server, with a document root in a private temporary
// folder and a fresh request, for driving the default responder, the pages
// and the header step directly. The user has no socket: the pump it calls
// finds none and sends nothing, so SendBuffer keeps the header block.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/WebUser.h"
#include "objects/WebHeaders.h"
#include "objects/WebRequest.h"
#include "objects/WebResponse.h"
#include "server/rynWebServerCom.h"

extern "C" HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv);

namespace enginetest {

namespace fs = std::filesystem;

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A path as the engine writes it ("\" separators) in the file system's form.
inline std::string Native(std::string path) {
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}

class ResponderTest : public ::testing::Test {
 public:
  void SetUp() override {
    char pattern[] = "/tmp/ryn-engine-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    base = pattern;
    root = base + "/www";
    fs::create_directory(root);
    // Content types outside the table come from a registry of our own (and
    // the system's media types behind it).
    setenv("RYN_REGISTRY_FILE", (base + "/registry").c_str(), 1);
    IClassFactory* factory = nullptr;
    ASSERT_EQ(DllGetClassObject(CLSID_rynWebServerCom, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    IrynWebServerCom* itf = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IrynWebServerCom, reinterpret_cast<void**>(&itf)), S_OK);
    factory->Release();
    serverItf = itf;
    server = static_cast<CrynWebServerCom*>(itf);
    CWebUser* made = nullptr;
    ASSERT_EQ(ryn::CreateObject(&made), S_OK);
    user = ryn::ComPtr<CWebUser>::Attach(made);
    user->Server = server;
    user->DocumentRoot = root.c_str();
    NewRequest("GET", "/");
  }

  void TearDown() override {
    if (user) user->Server = nullptr;
    user = nullptr;
    if (serverItf) serverItf->Release();
    std::error_code ignored;
    fs::remove_all(base, ignored);
  }

  // A new request and response, complete and not yet answered.
  void NewRequest(const char* method, const char* target, const char* version = "HTTP/1.1") {
    ASSERT_TRUE(user->StartNewRequest());
    user->Request->Method = method;
    user->Request->FullURI = target;
    user->Request->HttpVersion = version;
    user->Phase = RequestComplete;
    user->SendBuffer.Clear();
    user->CloseAfterResponse = false;
  }

  void RequestHeader(const char* name, const char* value) { user->Request->Headers->AddSzA(name, value); }

  // Writes a file under the document root (or anywhere, given a full path).
  std::string Put(const std::string& name, const std::string& content) {
    const std::string path = name[0] == '/' ? name : root + "/" + name;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  CWebResponse* Response() { return user->Response; }

  // The first response header of that name, or "" when there is none.
  std::string Header(const char* lowerName) {
    const char* v = user->Response->Headers->GetValueA(lowerName);
    return v ? v : "";
  }
  int CountHeaders(const char* lowerName) {
    int n = 0;
    for (CWebHeader* h : user->Response->Headers->Items)
      if (Lower(h->Name.ToAnsi()) == lowerName) ++n;
    return n;
  }
  static std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  // The body file of the response, in the file system's form.
  std::string BodyPath() { return Native(user->Response->Filename.ToAnsi()); }
  std::string Body() { return ReadAll(BodyPath()); }
  std::string Sent() { return std::string(user->SendBuffer.GetData(), user->SendBuffer.GetLength()); }

  std::string base;
  std::string root;
  IrynWebServerCom* serverItf = nullptr;
  CrynWebServerCom* server = nullptr;
  ryn::ComPtr<CWebUser> user;
};

}  // namespace enginetest
