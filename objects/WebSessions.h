// The variables of one session, its identifier and its idle time.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "objects/WebSession.h"

// Shared by the connections bound to the session and by the server's thread:
// the count is atomic, Items and ID are guarded by ItemsLock (never held
// while host code runs), IdleSeconds is an atomic 16-bit value.
class CWebSessions : public ryn::ObjectRoot<ryn::AtomicCount>,
                     public ryn::DispatchImpl<CWebSessions, IWebSessions>,
                     public ryn::SupportErrorInfoImpl<&IID_IWebSessions> {
 public:
  using Interfaces = ryn::InterfaceList<ryn::Dual<IWebSessions, &IID_IWebSessions>,
                                        ryn::Entry<ISupportErrorInfo, &IID_ISupportErrorInfo>>;

  static constexpr size_t kIdBytes = 80;

  ~CWebSessions();

  HRESULT STDMETHODCALLTYPE get_Item(VARIANT Index, IWebSession** pVal) override;
  HRESULT STDMETHODCALLTYPE get_Count(short* pVal) override;
  HRESULT STDMETHODCALLTYPE Exists(VARIANT Index, VARIANT_BOOL* success) override;
  HRESULT STDMETHODCALLTYPE Add(BSTR Name, VARIANT Value, IWebSession** hdr) override;
  HRESULT STDMETHODCALLTYPE Remove(VARIANT Index) override;
  HRESULT STDMETHODCALLTYPE RemoveAll() override;
  HRESULT STDMETHODCALLTYPE get__NewEnum(IUnknown** pVal) override;
  HRESULT STDMETHODCALLTYPE get_ID(BSTR* pVal) override;
  HRESULT STDMETHODCALLTYPE put_ID(BSTR newVal) override;

  // By name (folded, never added) or by 0-based position; out may be null.
  HRESULT Find(const VARIANT& index, IWebSession** out);

  // The identifier's bytes (UTF-8, zero-terminated) copied out under the lock.
  void GetIdBytes(char out[kIdBytes + 1]);
  // Sets the identifier from UTF-8 bytes, cut at 80.
  void SetIdBytes(const char* id);
  // Whether the identifier equals id byte for byte.
  bool IdEquals(const char* id);
  // Appends a variable (with a reference taken for the collection).
  void AppendItem(CWebSession* item);

  std::mutex ItemsLock;
  std::vector<CWebSession*> Items;  // one reference each
  std::atomic<uint16_t> IdleSeconds{0};
  char ID[kIdBytes + 1] = {};
};
