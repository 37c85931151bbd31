// The registry: HKEY_CLASSES_ROOT only, kept in one file per user.
//
// - The file is $RYN_REGISTRY_FILE when set, else
//   $XDG_DATA_HOME/rynwebserver/registry, else ~/.local/share/rynwebserver/registry.
//   The variable is read at every call, so a test can point a process at a
//   private file.
// - Every change is written at once and atomically (temporary file, rename),
//   under a process lock and an advisory lock on "<file>.lock", so two
//   processes never tear the file. A file changed by another process is read
//   again on the next call.
// - Key and value names are case-insensitive.
// - HKEY_CLASSES_ROOT\.ext answers "Content Type" from /etc/mime.types when
//   the registry has none of its own (and opens even when the registry has no
//   such key, if mime.types knows the extension). These answers are kept and
//   the file is checked for them at most once a second, so another process's
//   change to a file type shows within about a second; this process's own
//   changes, and every other read, are seen at once.
#pragma once

#include "rynplat/win.h"

struct HKEY__;
typedef HKEY__* HKEY;
typedef HKEY* PHKEY;
typedef DWORD REGSAM;
typedef LONG LSTATUS;

#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000000u)))

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;

constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

constexpr DWORD ERROR_KEY_DELETED = 1018;
constexpr DWORD ERROR_REGISTRY_IO_FAILED = 1016;

extern "C" {
// Creates the key and every missing key on its path, or opens it.
RYNPLAT_API LSTATUS WINAPI RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR keyClass, DWORD options,
                                           REGSAM sam, LPSECURITY_ATTRIBUTES security, PHKEY result,
                                           LPDWORD disposition);
// ERROR_FILE_NOT_FOUND when the key is missing.
RYNPLAT_API LSTATUS WINAPI RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM sam, PHKEY result);
RYNPLAT_API LSTATUS WINAPI RegCloseKey(HKEY key);
// NULL or "" names the key's default value. The data is stored as given
// (REG_SZ callers pass the terminating NUL in cbData).
RYNPLAT_API LSTATUS WINAPI RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type, const BYTE* data,
                                          DWORD cbData);
// data NULL: only the size. A buffer too small: ERROR_MORE_DATA with the size
// needed in *cbData. A REG_SZ value stored without its NUL gets one added.
RYNPLAT_API LSTATUS WINAPI RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                                            LPDWORD cbData);
// Deletes a key that has no subkeys (ERROR_ACCESS_DENIED otherwise).
RYNPLAT_API LSTATUS WINAPI RegDeleteKeyA(HKEY key, LPCSTR subKey);
// Deletes the key with everything below it; subKey NULL empties the key itself.
RYNPLAT_API LSTATUS WINAPI RegDeleteTreeA(HKEY key, LPCSTR subKey);
}

namespace ryn {

// Groups the registry changes of this process: the file lock is taken once
// and the file written once, when the outermost batch ends (registration
// writes many keys). EndRegistryBatch answers the result of that write.
RYNPLAT_API void BeginRegistryBatch();
RYNPLAT_API LSTATUS EndRegistryBatch();

class RegistryBatch {
 public:
  RegistryBatch() { BeginRegistryBatch(); }
  ~RegistryBatch() {
    if (!ended_) EndRegistryBatch();
  }
  LSTATUS End() {
    ended_ = true;
    return EndRegistryBatch();
  }
  RegistryBatch(const RegistryBatch&) = delete;
  RegistryBatch& operator=(const RegistryBatch&) = delete;

 private:
  bool ended_ = false;
};

}  // namespace ryn
