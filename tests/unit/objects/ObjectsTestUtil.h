// Small helpers for the object tests: owned texts and variants, a private
// temporary folder, file contents.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/BstrString.h"
#include "rynplat/comobj.h"

// A BSTR owned by the test.
struct Text {
  CBstrString s;
  explicit Text(const char16_t* t = nullptr) : s(t) {}
  // Lends the string without giving it away, so the Text must outlive the call it is passed to and
  // the callee must not free it.
  operator BSTR() const { return s.Bstr; }
};

// A VARIANT owned by the test.
struct Var {
  VARIANT v;
  Var() { VariantInit(&v); }
  ~Var() { VariantClear(&v); }
  // A bitwise copy would leave two owners for one string or object, and both destructors would
  // clear it.
  Var(const Var&) = delete;
  Var& operator=(const Var&) = delete;
  // VT_ERROR with this code is how Automation passes an optional argument that was left out.
  static Var Missing() {
    Var r;
    r.v.vt = VT_ERROR;
    r.v.scode = DISP_E_PARAMNOTFOUND;
    return r;
  }
  // Takes over the contents and resets the source to VT_EMPTY, so that the source's destructor
  // frees nothing.
  Var(Var&& o) noexcept : v(o.v) { VariantInit(&o.v); }
};

inline Var VarBstr(const char16_t* t) {
  Var r;
  r.v.vt = VT_BSTR;
  r.v.bstrVal = SysAllocString(t);
  return r;
}
inline Var VarI2(SHORT n) {
  Var r;
  r.v.vt = VT_I2;
  r.v.iVal = n;
  return r;
}
inline Var VarI4(LONG n) {
  Var r;
  r.v.vt = VT_I4;
  r.v.lVal = n;
  return r;
}
inline Var VarR8(double d) {
  Var r;
  r.v.vt = VT_R8;
  r.v.dblVal = d;
  return r;
}
inline Var VarBool(bool b) {
  Var r;
  r.v.vt = VT_BOOL;
  // VARIANT_TRUE is -1, not 1, so the bool cannot be stored as it is.
  r.v.boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
  return r;
}

// Uses the stored length, so NULs inside the text survive. A null BSTR and an empty one both give
// an empty string; a test that cares must compare the pointer.
inline std::u16string Str(BSTR b) { return b ? std::u16string(b, SysStringLen(b)) : std::u16string(); }
// Takes ownership of an out BSTR and returns its text.
inline std::u16string Take(BSTR b) {
  std::u16string s = Str(b);
  SysFreeString(b);
  return s;
}

// Works on a copy; the BSTR stays with the caller, who still has to free it.
inline std::string Narrow(BSTR b) {
  CBstrString s(b, SysStringLen(b));
  return s.ToMultiByte(1);
}

// TMPDIR points at a private folder for the test's lifetime.
class TempFolder {
 public:
  TempFolder() {
    // mkdtemp writes the folder's final name over the X characters, so this must be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/ryn-objects-XXXXXX";
    path_ = mkdtemp(tmpl);
    const char* old = std::getenv("TMPDIR");
    // Copied before setenv runs, because changing the variable can invalidate the pointer that
    // getenv returned.
    if (old) old_ = old, hadOld_ = true;
    setenv("TMPDIR", path_.c_str(), 1);
  }
  ~TempFolder() {
    // rmdir works on an empty folder only, so the files go first.
    for (const std::string& f : Files()) unlink((path_ + "/" + f).c_str());
    rmdir(path_.c_str());
    if (hadOld_)
      setenv("TMPDIR", old_.c_str(), 1);
    else
      unsetenv("TMPDIR");
  }
  const std::string& Path() const { return path_; }
  // Gives bare names without the folder, read afresh at each call and in whatever order the
  // directory yields them.
  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    if (DIR* d = opendir(path_.c_str())) {
      while (dirent* e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
      closedir(d);
    }
    return out;
  }

 private:
  std::string path_;
  std::string old_;
  // Tells a TMPDIR that was not set from one set to an empty string, so the destructor can restore
  // either state.
  bool hadOld_ = false;
};

// A file that cannot be opened reads as an empty string, the same as an empty file.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
// Replaces earlier contents. The stream closes on return, so the data has been handed to the
// system before the caller goes on.
inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}
inline bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// An IDispatch object with a default value, to see when a collection
// converts an object and when it compares identities.
class ValueObject : public IDispatch {
 public:
  explicit ValueObject(LONG value) : value_(value) {}
  // The test's own reference; a variant that holds the object must add another, since clearing the
  // variant releases one.
  LONG refs = 1;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IDispatch) {
      *ppv = this;
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }  // lives on the test's stack
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    return DISP_E_UNKNOWNNAME;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS*, VARIANT* result, EXCEPINFO*,
                                   UINT*) override {
    // Answers for the default member alone, which is what a conversion of the object to a number
    // asks for.
    if (id != DISPID_VALUE || !result) return DISP_E_MEMBERNOTFOUND;
    VariantInit(result);
    result->vt = VT_I4;
    result->lVal = value_;
    return S_OK;
  }

 private:
  LONG value_;
};

// Invokes a member by name through IDispatch with the arguments in the
// order of the declaration.
inline HRESULT InvokeByName(IDispatch* d, const char16_t* name, WORD flags, std::vector<VARIANT> args,
                            VARIANT* result) {
  DISPID id;
  LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
  HRESULT hr = d->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
  // An unknown name ends here, with result left as the caller passed it.
  if (FAILED(hr)) return hr;
  // Automation expects the arguments last to first: {a, b} is passed as b, a. The copies are
  // bitwise, so the caller still owns the contents.
  std::vector<VARIANT> reversed(args.rbegin(), args.rend());
  DISPID putId = DISPID_PROPERTYPUT;
  DISPPARAMS params{reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
  if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) {
    // A property put has to name its new value with DISPID_PROPERTYPUT. Named arguments come first
    // in the array, which fits because the new value is last in args and so first after the
    // reversal.
    params.rgdispidNamedArgs = &putId;
    params.cNamedArgs = 1;
  }
  return d->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, result, nullptr, nullptr);
}
