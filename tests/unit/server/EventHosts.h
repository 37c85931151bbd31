// Test receivers of the server's events: a connection-point sink written
// against IDispatch directly (it sees the VARIANTs exactly as fired), and a
// callback object implementing IrynWebNotify.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "rynplat/com.h"
#include "rynplat/dispatch.h"
#include "rynplat/win.h"
#include "rynwebserver_i.h"

namespace evtest {

// One event as read during Invoke. The object pointers are stored without AddRef, so they serve
// for comparing identity and must not be called later. When several arguments fill the same field,
// the last in declared order wins.
struct SinkCall {
  DISPID id = -1;
  std::vector<VARTYPE> types;  // in declared order
  DWORD thread = 0;
  IDispatch* first = nullptr;  // the first argument when it is an object
  LONG i4 = 0;                 // the last VT_I4 or VT_BYREF|VT_I4 value seen
  VARIANT_BOOL flag = 0;       // a VT_BOOL or VT_I2 argument
  std::u16string text;         // a VT_BSTR argument
  IDispatch* object = nullptr; // the last object argument after the first
};

// Lives on the test's stack: Release counts but never deletes. The count starts at 1 for the test,
// so one advised connection makes it 2.
class RecordingSink : public IDispatch {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    // The event interface is a dispinterface, called through IDispatch alone, so the same pointer
    // answers for its DIID.
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == DIID__IrynWebServerComEvents) {
      *ppv = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                                   UINT*) override {
    SinkCall call;
    call.id = id;
    call.thread = GetCurrentThreadId();
    EXPECT_EQ(flags, DISPATCH_METHOD);
    EXPECT_EQ(params->cNamedArgs, 0u);
    // rgvarg holds the arguments last to first, so index cArgs - 1 is the first declared one. With
    // two arguments i runs 1, 0. Testing before the decrement ends the unsigned loop at zero, and
    // an event without arguments skips it.
    for (UINT i = params->cArgs; i-- > 0;) {  // declared order
      const VARIANT& v = params->rgvarg[i];
      call.types.push_back(v.vt);
      if (v.vt == VT_DISPATCH) {
        if (i == params->cArgs - 1)
          call.first = v.pdispVal;
        else
          call.object = v.pdispVal;
      }
      if (v.vt == VT_I4) call.i4 = v.lVal;
      // Read here because the pointer is good only during the call, and before onEvent may
      // overwrite the value.
      if (v.vt == (VT_BYREF | VT_I4)) call.i4 = *v.plVal;
      if (v.vt == VT_BOOL) call.flag = v.boolVal;
      if (v.vt == VT_I2) call.flag = v.iVal;
      if (v.vt == VT_BSTR && v.bstrVal) call.text.assign(v.bstrVal, SysStringLen(v.bstrVal));
    }
    // Runs after the arguments are read, so the record shows what came in and not what the handler
    // wrote. It runs outside the lock, so a handler may call Calls or raise further events without
    // deadlock. The current event is not in the list yet, and a nested one would be listed before
    // it.
    if (onEvent) onEvent(id, params);
    {
      std::lock_guard<std::mutex> lock(mutex);
      calls.push_back(call);
    }
    // Setting a failure code lets a test play a sink that refuses, though the call has been
    // recorded.
    return result;
  }

  std::vector<SinkCall> Calls() {
    // Returns a copy made under the lock, so callers can walk it while other threads still add
    // events.
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
  size_t Count(DISPID id) {
    size_t n = 0;
    // Calls takes the mutex itself. It is not recursive, so this method must not hold it here.
    for (const SinkCall& c : Calls()) n += c.id == id ? 1 : 0;
    return n;
  }

  std::atomic<ULONG> refs{1};
  HRESULT result = S_OK;
  std::function<void(DISPID, DISPPARAMS*)> onEvent;
  std::mutex mutex;
  std::vector<SinkCall> calls;
};

// Advises a sink at the server's event point; Unadvise in the destructor.
class Advised {
 public:
  // The container reference is dropped at once, while the point is kept because Unadvise needs it
  // together with the cookie.
  Advised(IUnknown* server, IUnknown* sink) {
    IConnectionPointContainer* container = nullptr;
    EXPECT_EQ(server->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container)), S_OK);
    EXPECT_EQ(container->FindConnectionPoint(DIID__IrynWebServerComEvents, &point), S_OK);
    container->Release();
    EXPECT_EQ(point->Advise(sink, &cookie), S_OK);
  }
  ~Advised() { Unadvise(); }
  void Unadvise() {
    // Makes a second call harmless: a handler may unadvise in the middle of an event and the
    // destructor still runs later.
    if (!point) return;
    point->Unadvise(cookie);
    point->Release();
    point = nullptr;
  }

 private:
  IConnectionPoint* point = nullptr;
  DWORD cookie = 0;
};

// The callback object: records each call and answers as told.
class NotifyHost : public ryn::DispatchImpl<NotifyHost, IrynWebNotifyNotImpl> {
 public:
  // owner and user are borrowed pointers, kept for comparison only.
  struct Call {
    std::string name;
    DWORD thread;
    IrynWebServerCom* owner;
    IWebUser* user;
    LONG value;  // OldState, AuthType or success
  };

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IrynWebNotify) {
      *ppv = static_cast<IrynWebNotify*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }

  HRESULT STDMETHODCALLTYPE UserConnected(IrynWebServerCom* o, IWebUser* u, WebActions* action) override {
    // Records the caller's preset before the answer replaces it.
    Record("UserConnected", o, u, *action);
    *action = answer;
    return result;
  }
  HRESULT STDMETHODCALLTYPE UserDisconnected(IrynWebServerCom* o, IWebUser* u) override {
    return Record("UserDisconnected", o, u, 0);
  }
  HRESULT STDMETHODCALLTYPE RequestHeaders(IrynWebServerCom* o, IWebUser* u) override {
    return Record("RequestHeaders", o, u, 0);
  }
  HRESULT STDMETHODCALLTYPE RequestDone(IrynWebServerCom* o, IWebUser* u) override {
    return Record("RequestDone", o, u, 0);
  }
  HRESULT STDMETHODCALLTYPE ResponseDone(IrynWebServerCom* o, IWebUser* u) override {
    return Record("ResponseDone", o, u, 0);
  }
  HRESULT STDMETHODCALLTYPE StateChange(IrynWebServerCom* o, IWebUser* u, StatesEnum old) override {
    return Record("StateChange", o, u, old);
  }
  HRESULT STDMETHODCALLTYPE RunScript(IrynWebServerCom* o, IWebUser* u, BSTR, BSTR* response) override {
    // The response is passed in and out, so the old text must be freed before it is replaced.
    // SysFreeString accepts null, which covers a caller without a preset.
    SysFreeString(*response);
    *response = SysAllocString(u"from host");
    return Record("RunScript", o, u, 0);
  }
  HRESULT STDMETHODCALLTYPE CGIStart(IrynWebServerCom* o, IWebUser* u, BSTR, IWebHeaders*) override {
    return Record("CGIStart", o, u, 0);
  }
  HRESULT STDMETHODCALLTYPE CGIStop(IrynWebServerCom* o, IWebUser* u, VARIANT_BOOL success) override {
    return Record("CGIStop", o, u, success);
  }
  HRESULT STDMETHODCALLTYPE UserAuthenticate(IrynWebServerCom* o, IWebUser* u, WebAuthenticationTypes type,
                                             WebActions* action) override {
    *action = answer;
    // The recorded value is the authentication type, not the action.
    return Record("UserAuthenticate", o, u, type);
  }
  HRESULT STDMETHODCALLTYPE UploadFilename(IrynWebServerCom* o, IWebUser* u, IWebRequestUploadPart*) override {
    return Record("UploadFilename", o, u, 0);
  }
  HRESULT STDMETHODCALLTYPE SessionExpire(IrynWebServerCom* o, IWebSessions*) override {
    return Record("SessionExpire", o, nullptr, 0);
  }

  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }

  std::atomic<ULONG> refs{1};
  // Handed back through the action argument of UserConnected and UserAuthenticate.
  WebActions answer = Allow;
  HRESULT result = S_OK;

 private:
  // Locks the same mutex as Calls and returns the configured result, so an event method can record
  // and answer in one statement.
  HRESULT Record(const char* name, IrynWebServerCom* o, IWebUser* u, LONG value) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back({name, GetCurrentThreadId(), o, u, value});
    return result;
  }
  std::mutex mutex;
  std::vector<Call> calls;
};

}  // namespace evtest
