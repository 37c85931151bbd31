// CProxy_IrynWebServerComEvents: fires the events of _IrynWebServerComEvents
// to every sink advised at the server's connection point, through the sinks'
// IDispatch::Invoke. T is the connection-point container (the server object).
//
// The arguments go in one array made per call and filled anew for each sink
// (in reverse order, as Invoke expects), with the types the type library
// gives the event's parameters. By-reference arguments point at the caller's
// value, so every sink sees what the previous one left and the last one
// answers. Invoke's result is ignored: a failing sink counts as delivered.
#pragma once

#include "rynplat/comobj.h"
#include "rynwebserver_i.h"

template <class T>
class CProxy_IrynWebServerComEvents {
 public:
  void Fire_UserConnected(IWebUser* user, WebActions* action) {
    Fire(_IrynWebServerComEvents::DISPID_UserConnected, 2, [&](VARIANT* a) {
      PutDispatch(a[1], user);
      PutLongRef(a[0], action);
    });
  }
  void Fire_UserDisconnected(IWebUser* user) { FireUser(_IrynWebServerComEvents::DISPID_UserDisconnected, user); }
  void Fire_RequestHeaders(IWebUser* user) { FireUser(_IrynWebServerComEvents::DISPID_RequestHeaders, user); }
  void Fire_RequestDone(IWebUser* user) { FireUser(_IrynWebServerComEvents::DISPID_RequestDone, user); }
  void Fire_ResponseDone(IWebUser* user) { FireUser(_IrynWebServerComEvents::DISPID_ResponseDone, user); }
  void Fire_StateChange(IWebUser* user, StatesEnum oldState) {
    Fire(_IrynWebServerComEvents::DISPID_StateChange, 2, [&](VARIANT* a) {
      PutDispatch(a[1], user);
      a[0].vt = VT_I4;
      a[0].lVal = oldState;
    });
  }
  void Fire_RunScript(IWebUser* user, BSTR scriptData, BSTR* responseData) {
    Fire(_IrynWebServerComEvents::DISPID_RunScript, 3, [&](VARIANT* a) {
      PutDispatch(a[2], user);
      PutTextCopy(a[1], scriptData);
      a[0].vt = VT_BYREF | VT_BSTR;
      a[0].pbstrVal = responseData;
    });
  }
  void Fire_CGIStart(IWebUser* user, BSTR fullPath, IWebHeaders* environment) {
    Fire(_IrynWebServerComEvents::DISPID_CGIStart, 3, [&](VARIANT* a) {
      PutDispatch(a[2], user);
      PutTextCopy(a[1], fullPath);
      PutDispatch(a[0], environment);
    });
  }
  void Fire_CGIStop(IWebUser* user, VARIANT_BOOL success) {
    Fire(_IrynWebServerComEvents::DISPID_CGIStop, 2, [&](VARIANT* a) {
      PutDispatch(a[1], user);
      a[0].vt = VT_I2;  // -1 or 0; a sink's Invoke coerces it to its VARIANT_BOOL
      a[0].iVal = success;
    });
  }
  void Fire_UserAuthenticate(IWebUser* user, WebAuthenticationTypes authType, WebActions* action) {
    Fire(_IrynWebServerComEvents::DISPID_UserAuthenticate, 3, [&](VARIANT* a) {
      PutDispatch(a[2], user);
      a[1].vt = VT_I4;
      a[1].lVal = authType;
      PutLongRef(a[0], action);
    });
  }
  void Fire_UploadFilename(IWebUser* user, IWebRequestUploadPart* part) {
    Fire(_IrynWebServerComEvents::DISPID_UploadFilename, 2, [&](VARIANT* a) {
      PutDispatch(a[1], user);
      PutDispatch(a[0], part);
    });
  }
  void Fire_SessionExpire(IWebSessions* sessions) {
    Fire(_IrynWebServerComEvents::DISPID_SessionExpire, 1, [&](VARIANT* a) { PutDispatch(a[0], sessions); });
  }

 private:
  static constexpr UINT kMaxArgs = 3;

  void FireUser(DISPID id, IWebUser* user) {
    Fire(id, 1, [&](VARIANT* a) { PutDispatch(a[0], user); });
  }

  // The array holds references and copies of its own; clearing it lets go.
  static void PutDispatch(VARIANT& v, IDispatch* p) {
    v.vt = VT_DISPATCH;
    v.pdispVal = p;
    if (p) p->AddRef();
  }
  static void PutLongRef(VARIANT& v, WebActions* action) {
    v.vt = VT_BYREF | VT_I4;
    v.plVal = reinterpret_cast<LONG*>(action);
  }
  // A copy of the text up to its first NUL.
  static void PutTextCopy(VARIANT& v, BSTR text) {
    v.vt = VT_BSTR;
    v.bstrVal = text ? SysAllocString(text) : nullptr;
  }

  template <class Fill>
  void Fire(DISPID id, UINT count, Fill&& fill) {
    ryn::ConnectionPoint* point = static_cast<T*>(this)->FindPoint(DIID__IrynWebServerComEvents);
    if (!point) return;
    VARIANT args[kMaxArgs];
    for (VARIANT& v : args) VariantInit(&v);
    // Each sink is held by the snapshot while it is called; the host may
    // advise or unadvise meanwhile.
    for (ryn::ComPtr<IDispatch>& sink : point->SnapshotDispatch()) {
      if (!sink) continue;
      for (UINT i = 0; i < count; ++i) VariantClear(&args[i]);
      fill(args);
      DISPPARAMS params = {args, nullptr, count, 0};
      sink->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
    }
    for (UINT i = 0; i < count; ++i) VariantClear(&args[i]);
  }
};
