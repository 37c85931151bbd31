// Small classes built with the class library, for the tests of this folder.
#pragma once

#include "rynplat/comobj.h"

// Deriving from IDispatch makes this a dual interface: GetValue follows the IDispatch methods in
// the same table.
struct IFoo : IDispatch {
  virtual HRESULT STDMETHODCALLTYPE GetValue(LONG* p) = 0;
};
inline constexpr IID IID_IFoo = {0x5E2C1D10, 0x0D1A, 0x4B7E, {0x9A, 0x31, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}};
// No class in this header answers this id, so it serves for testing a refused query.
inline constexpr IID IID_IOther = {0x5E2C1D11, 0x0D1A, 0x4B7E, {0x9A, 0x31, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}};
inline constexpr CLSID CLSID_Foo = {0x5E2C1D12, 0x0D1A, 0x4B7E, {0x9A, 0x31, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}};

// IDispatch members that these tests never call.
template <class I>
class NoDispatch : public I {
 public:
  // The interface is a template parameter so that the same stubs can complete IFoo or a bare
  // IDispatch. The IUnknown methods stay open for the class built on top.
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }
};

template <class Count>
class CFooT : public ryn::ObjectRoot<Count>, public NoDispatch<IFoo>, public ryn::SupportErrorInfoImpl<&IID_IFoo> {
 public:
  using Interfaces =
      ryn::InterfaceList<ryn::Dual<IFoo, &IID_IFoo>, ryn::Entry<ISupportErrorInfo, &IID_ISupportErrorInfo>>;
  // The fixed result lets a test see that a call reached the object, for example through an
  // aggregated interface.
  HRESULT STDMETHODCALLTYPE GetValue(LONG* p) override {
    *p = 42;
    return S_OK;
  }
};
using CFoo = CFooT<ryn::PlainCount>;
using CAtomicFoo = CFooT<ryn::AtomicCount>;

// A plain IUnknown that counts its references, for outer objects and sinks.
class CountingUnknown : public IUnknown {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown) {
      *ppv = this;
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // Never deletes the object, so it can live on the stack. The count starts at 1 for the owner,
  // and anything above that is held by the code under test.
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
  ULONG refs = 1;
};
