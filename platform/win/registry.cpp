// HKEY_CLASSES_ROOT kept in a file (see rynplat/registry.h).
//
// File format, one record per line, fields separated by tabs, bytes outside
// printable ASCII and the characters '%', tab and newline written as %XX:
//   rynregistry 1
//   K <path>
//   V <path> <value name> <type> <data>
// Keys come before their values and subkeys; every key has a K line, so
// empty keys survive.

#include "rynplat/registry.h"

#include "kernel.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

std::string Lower(const std::string& s) {
  std::string r = s;
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

struct Value {
  std::string name;  // as first written
  DWORD type = REG_NONE;
  std::string data;
};

struct Key {
  std::string name;
  std::map<std::string, std::unique_ptr<Key>> subkeys;  // by lower-case name
  std::map<std::string, Value> values;                  // by lower-case name
};

// Splits "a\b\\c" into its non-empty components.
std::vector<std::string> SplitPath(const char* s) {
  std::vector<std::string> parts;
  if (!s) return parts;
  std::string cur;
  for (const char* p = s; *p; ++p) {
    if (*p == '\\') {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
    } else {
      cur += *p;
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  return parts;
}

std::string Escape(const std::string& s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string r;
  for (unsigned char c : s) {
    if (c < 0x21 || c > 0x7E || c == '%') {
      r += '%';
      r += hex[c >> 4];
      r += hex[c & 15];
    } else {
      r += static_cast<char>(c);
    }
  }
  return r;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool Unescape(const std::string& s, std::string* out) {
  out->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size()) return false;
      int h = HexDigit(s[i + 1]), l = HexDigit(s[i + 2]);
      if (h < 0 || l < 0) return false;
      *out += static_cast<char>(h * 16 + l);
      i += 2;
    } else {
      *out += s[i];
    }
  }
  return true;
}

std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> f;
  size_t start = 0;
  for (;;) {
    size_t t = line.find('\t', start);
    f.push_back(line.substr(start, t == std::string::npos ? std::string::npos : t - start));
    if (t == std::string::npos) break;
    start = t + 1;
  }
  return f;
}

// ---------------------------------------------------------------------------

struct FileStamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime = {0, 0};
  bool operator==(const FileStamp& o) const {
    return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

FileStamp StampOf(const std::string& path) {
  FileStamp st;
  struct stat sb;
  if (::stat(path.c_str(), &sb) == 0) {
    st.exists = true;
    st.dev = sb.st_dev;
    st.ino = sb.st_ino;
    st.size = sb.st_size;
    st.mtime = sb.st_mtim;
  }
  return st;
}

std::string RegistryPath() {
  if (const char* p = std::getenv("RYN_REGISTRY_FILE"); p && *p) return p;
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return std::string(x) + "/rynwebserver/registry";
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/tmp") + "/.local/share/rynwebserver/registry";
}

bool MakeParentDirs(const std::string& path) {
  for (size_t i = 1; i < path.size(); ++i) {
    if (path[i] != '/') continue;
    std::string dir = path.substr(0, i);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// Answers to content-type look-ups (HKCR\.ext and its "Content Type"), which
// every request for a static file makes. They are kept until the tree changes
// in this process or the file is found changed, and the file is checked for
// them at most once a second: another process's change to a file type shows
// within about a second, while every other read sees the file as it is now.
// Lock order: the registry's mutex, then this cache's lock.
class ContentTypes {
 public:
  struct Answer {
    bool keyExists = false;  // the key opens: the registry has it, or mime.types knows the extension
    bool found = false;      // and it has a "Content Type"
    DWORD type = REG_NONE;
    std::string data;
  };

  // The answer for `ext` (lower case, with its dot) under the registry file
  // `path`, when one is held and the file was checked less than a second ago.
  bool Lookup(const std::string& path, const std::string& ext, uint64_t nowMs, Answer* out) {
    std::shared_lock g(lock_);
    if (path != path_ || nowMs - checkedMs_ >= kRecheckMs) return false;
    auto it = answers_.find(ext);
    if (it == answers_.end()) return false;
    *out = it->second;
    return true;
  }
  // Keeps an answer made from the file as checked at checkedMs.
  void Store(const std::string& path, const std::string& ext, uint64_t checkedMs, const Answer& a) {
    std::unique_lock g(lock_);
    if (path != path_) {
      answers_.clear();
      path_ = path;
    }
    checkedMs_ = checkedMs;
    answers_[ext] = a;
  }
  void Clear() {
    std::unique_lock g(lock_);
    answers_.clear();
  }

 private:
  static constexpr uint64_t kRecheckMs = 1000;
  std::shared_mutex lock_;
  std::string path_;
  uint64_t checkedMs_ = 0;
  std::unordered_map<std::string, Answer> answers_;
};

ContentTypes& ContentTypeCache() {
  static ContentTypes* c = new ContentTypes;  // never destroyed: usable during exit
  return *c;
}

// The advisory lock that serialises writers of one file across processes.
class FileLock {
 public:
  explicit FileLock(const std::string& path) {
    std::string lockPath = path + ".lock";
    MakeParentDirs(lockPath);
    fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing drops the lock
  }
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

class Registry {
 public:
  std::mutex mutex;

  // Makes the tree current for the path in effect now. Call with mutex held.
  void Refresh() {
    std::string path = RegistryPath();
    FileStamp st = StampOf(path);
    if (path == path_ && st == stamp_ && loaded_) return;
    path_ = path;
    stamp_ = st;
    loaded_ = true;
    root_ = std::make_unique<Key>();
    if (st.exists) Load();
    ContentTypeCache().Clear();
  }

  Key* Root() { return root_.get(); }

  Key* Find(const std::vector<std::string>& path) {
    Key* k = root_.get();
    for (const auto& part : path) {
      auto it = k->subkeys.find(Lower(part));
      if (it == k->subkeys.end()) return nullptr;
      k = it->second.get();
    }
    return k;
  }

  // Writes the tree: temporary file in the same folder, fsync, rename.
  bool Save() {
    std::string text = "rynregistry 1\n";
    std::vector<std::string> path;
    Write(*root_, path, text);
    if (!MakeParentDirs(path_)) return false;
    std::string tmp = path_ + ".tmp." + std::to_string(::getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        ::close(fd);
        ::unlink(tmp.c_str());
        return false;
      }
      done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
      ::unlink(tmp.c_str());
      return false;
    }
    if (::rename(tmp.c_str(), path_.c_str()) != 0) {
      ::unlink(tmp.c_str());
      return false;
    }
    stamp_ = StampOf(path_);
    return true;
  }

  // Runs a change: under the file lock, on the current file contents, and
  // saves when the change reports that it changed something.
  template <class F>
  LSTATUS Modify(F&& change) {
    std::unique_ptr<FileLock> lock;
    if (batchDepth_ == 0) {
      lock = std::make_unique<FileLock>(RegistryPath());
      if (!lock->Held()) return ERROR_REGISTRY_IO_FAILED;
    }
    Refresh();
    bool changed = false;
    LSTATUS st = change(changed);
    if (changed) ContentTypeCache().Clear();
    if (changed && batchDepth_ > 0) {
      batchDirty_ = true;
    } else if (changed && !Save()) {
      loaded_ = false;  // re-read what is really on disk next time
      return ERROR_REGISTRY_IO_FAILED;
    }
    return st;
  }

  // Batches hold the file lock from the first Begin to the last End.
  void BeginBatch() {
    if (batchDepth_++ == 0) {
      batchLock_ = std::make_unique<FileLock>(RegistryPath());
      batchDirty_ = false;
      Refresh();
    }
  }
  LSTATUS EndBatch() {
    if (batchDepth_ == 0) return ERROR_INVALID_FUNCTION;
    if (--batchDepth_ > 0) return ERROR_SUCCESS;
    LSTATUS st = ERROR_SUCCESS;
    if (batchDirty_ && (!batchLock_->Held() || !Save())) {
      loaded_ = false;
      st = ERROR_REGISTRY_IO_FAILED;
    }
    batchDirty_ = false;
    batchLock_.reset();
    return st;
  }

 private:
  void Write(const Key& k, std::vector<std::string>& path, std::string& out) {
    if (!path.empty()) {
      std::string p;
      for (size_t i = 0; i < path.size(); ++i) p += (i ? "\\" : "") + path[i];
      std::string ep = Escape(p);
      out += "K\t" + ep + "\n";
      for (const auto& [lname, v] : k.values)
        out += "V\t" + ep + "\t" + Escape(v.name) + "\t" + std::to_string(v.type) + "\t" + Escape(v.data) + "\n";
    }
    for (const auto& [lname, sub] : k.subkeys) {
      path.push_back(sub->name);
      Write(*sub, path, out);
      path.pop_back();
    }
  }

  Key* CreatePath(const std::vector<std::string>& path) {
    Key* k = root_.get();
    for (const auto& part : path) {
      auto& slot = k->subkeys[Lower(part)];
      if (!slot) {
        slot = std::make_unique<Key>();
        slot->name = part;
      }
      k = slot.get();
    }
    return k;
  }

  void Load() {
    std::ifstream in(path_, std::ios::binary);
    std::string line;
    bool first = true;
    while (std::getline(in, line)) {
      if (first) {
        first = false;
        if (line.rfind("rynregistry ", 0) != 0) return;  // not ours: treat as empty
        continue;
      }
      auto f = SplitTabs(line);
      std::string p;
      if (f.size() >= 2 && f[0] == "K") {
        if (Unescape(f[1], &p)) CreatePath(SplitPath(p.c_str()));
      } else if (f.size() == 5 && f[0] == "V") {
        std::string name, data;
        if (!Unescape(f[1], &p) || !Unescape(f[2], &name) || !Unescape(f[4], &data)) continue;
        Key* k = CreatePath(SplitPath(p.c_str()));
        Value v;
        v.name = name;
        v.type = static_cast<DWORD>(std::strtoul(f[3].c_str(), nullptr, 10));
        v.data = data;
        k->values[Lower(name)] = std::move(v);
      }
    }
  }

  std::string path_;
  FileStamp stamp_;
  bool loaded_ = false;
  int batchDepth_ = 0;
  bool batchDirty_ = false;
  std::unique_ptr<FileLock> batchLock_;
  std::unique_ptr<Key> root_ = std::make_unique<Key>();
};

Registry& Reg() {
  static Registry* r = new Registry;  // never destroyed: usable during exit
  return *r;
}

// ---------------------------------------------------------------------------
// Open keys are paths, so a key survives reloading the tree. Handle numbers
// are never reused. The table is split by handle, so threads that open and
// close keys at the same time (every request's content type) meet on no lock.

struct alignas(64) OpenKeyShard {
  std::mutex mutex;
  std::unordered_map<uintptr_t, std::vector<std::string>> keys;
};

constexpr uintptr_t kKeyShards = 16;
std::atomic<uintptr_t> g_nextKey{1};

OpenKeyShard& ShardOf(uintptr_t h) {
  static OpenKeyShard* shards = new OpenKeyShard[kKeyShards];  // never destroyed: usable during exit
  return shards[h % kKeyShards];
}

constexpr uintptr_t kRootHandle = 0x80000000u;

// The path of a handle; false for an unknown handle.
bool PathOf(HKEY key, std::vector<std::string>* path) {
  uintptr_t h = reinterpret_cast<uintptr_t>(key);
  if (h == kRootHandle) {
    path->clear();
    return true;
  }
  OpenKeyShard& shard = ShardOf(h);
  std::lock_guard<std::mutex> lock(shard.mutex);
  auto it = shard.keys.find(h);
  if (it == shard.keys.end()) return false;
  *path = it->second;
  return true;
}

HKEY NewHandle(std::vector<std::string> path) {
  uintptr_t h = g_nextKey.fetch_add(1, std::memory_order_relaxed);
  if (h == kRootHandle) h = g_nextKey.fetch_add(1, std::memory_order_relaxed);
  OpenKeyShard& shard = ShardOf(h);
  std::lock_guard<std::mutex> lock(shard.mutex);
  shard.keys.emplace(h, std::move(path));
  return reinterpret_cast<HKEY>(h);
}

// Resolves key + subKey to a full path.
LSTATUS FullPath(HKEY key, LPCSTR subKey, std::vector<std::string>* path) {
  if (!PathOf(key, path)) return ERROR_INVALID_HANDLE;
  for (auto& part : SplitPath(subKey)) path->push_back(std::move(part));
  return ERROR_SUCCESS;
}

// ---------------------------------------------------------------------------
// mime.types read-through

class MimeTypes {
 public:
  // The type of extension ext (without the dot, any case), or nullptr.
  const std::string* Find(const std::string& ext) {
    std::call_once(once_, [this] { Parse(); });
    auto it = types_.find(Lower(ext));
    return it == types_.end() ? nullptr : &it->second;
  }

 private:
  void Parse() {
    const char* path = std::getenv("RYN_MIME_TYPES_FILE");
    std::ifstream in(path && *path ? path : "/etc/mime.types");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream words(line);
      std::string type, ext;
      if (!(words >> type)) continue;
      while (words >> ext) types_.emplace(Lower(ext), type);  // the first type named wins
    }
  }
  std::once_flag once_;
  std::unordered_map<std::string, std::string> types_;
};

MimeTypes& Mime() {
  static MimeTypes* m = new MimeTypes;
  return *m;
}

// HKCR\.ext: the one place where mime.types stands in for the registry.
const std::string* MimeTypeFor(const std::vector<std::string>& path) {
  if (path.size() != 1 || path[0].size() < 2 || path[0][0] != '.') return nullptr;
  return Mime().Find(path[0].substr(1));
}

bool IsContentType(LPCSTR name) { return name && Lower(name) == "content type"; }

bool IsExtensionKey(const std::vector<std::string>& path) {
  return path.size() == 1 && path[0].size() >= 2 && path[0][0] == '.';
}

// What HKCR\<extension key> answers for "Content Type", from the cache when
// it holds a fresh answer.
ContentTypes::Answer ContentTypeOf(const std::string& keyName) {
  const std::string ext = Lower(keyName);
  const std::string file = RegistryPath();
  const uint64_t now = ryn::plat::NowMs();
  ContentTypes::Answer a;
  if (ContentTypeCache().Lookup(file, ext, now, &a)) return a;
  Registry& r = Reg();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.Refresh();
  const std::vector<std::string> path{keyName};
  const Key* k = r.Find(path);
  const std::string* mime = MimeTypeFor(path);
  a.keyExists = k || mime;
  const Value* v = nullptr;
  if (k) {
    auto it = k->values.find("content type");
    if (it != k->values.end()) v = &it->second;
  }
  if (v) {
    a.found = true;
    a.type = v->type;
    a.data = v->data;
  } else if (mime) {
    a.found = true;
    a.type = REG_SZ;
    a.data = *mime;
  }
  ContentTypeCache().Store(file, ext, now, a);
  return a;
}

}  // namespace

extern "C" {

LSTATUS WINAPI RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD, LPSTR, DWORD, REGSAM, LPSECURITY_ATTRIBUTES,
                               PHKEY result, LPDWORD disposition) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  std::vector<std::string> path;
  if (LSTATUS st = FullPath(key, subKey, &path); st != ERROR_SUCCESS) return st;
  Registry& r = Reg();
  std::lock_guard<std::mutex> lock(r.mutex);
  bool created = false;
  LSTATUS st = r.Modify([&](bool& changed) -> LSTATUS {
    Key* k = r.Root();
    for (const auto& part : path) {
      auto& slot = k->subkeys[Lower(part)];
      if (!slot) {
        slot = std::make_unique<Key>();
        slot->name = part;
        created = changed = true;
      }
      k = slot.get();
    }
    return ERROR_SUCCESS;
  });
  if (st != ERROR_SUCCESS) return st;
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  *result = NewHandle(std::move(path));
  return ERROR_SUCCESS;
}

LSTATUS WINAPI RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD, REGSAM, PHKEY result) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  std::vector<std::string> path;
  if (LSTATUS st = FullPath(key, subKey, &path); st != ERROR_SUCCESS) return st;
  if (IsExtensionKey(path)) {
    if (!ContentTypeOf(path[0]).keyExists) return ERROR_FILE_NOT_FOUND;
  } else {
    Registry& r = Reg();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.Refresh();
    if (!r.Find(path)) return ERROR_FILE_NOT_FOUND;
  }
  *result = NewHandle(std::move(path));
  return ERROR_SUCCESS;
}

LSTATUS WINAPI RegCloseKey(HKEY key) {
  uintptr_t h = reinterpret_cast<uintptr_t>(key);
  if (h == kRootHandle) return ERROR_SUCCESS;
  OpenKeyShard& shard = ShardOf(h);
  std::lock_guard<std::mutex> lock(shard.mutex);
  return shard.keys.erase(h) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LSTATUS WINAPI RegSetValueExA(HKEY key, LPCSTR valueName, DWORD, DWORD type, const BYTE* data, DWORD cbData) {
  if (!data && cbData) return ERROR_INVALID_PARAMETER;
  std::vector<std::string> path;
  if (!PathOf(key, &path)) return ERROR_INVALID_HANDLE;
  Registry& r = Reg();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.Modify([&](bool& changed) -> LSTATUS {
    Key* k = r.Find(path);
    if (!k && MimeTypeFor(path)) {
      // A key that so far only mime.types knew: it becomes real now.
      auto& slot = r.Root()->subkeys[Lower(path[0])];
      slot = std::make_unique<Key>();
      slot->name = path[0];
      k = slot.get();
    }
    if (!k) return ERROR_KEY_DELETED;
    Value v;
    v.name = valueName ? valueName : "";
    v.type = type;
    v.data.assign(reinterpret_cast<const char*>(data), data ? cbData : 0);
    k->values[Lower(v.name)] = std::move(v);
    changed = true;
    return ERROR_SUCCESS;
  });
}

LSTATUS WINAPI RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD cbData) {
  if (data && !cbData) return ERROR_INVALID_PARAMETER;
  std::vector<std::string> path;
  if (!PathOf(key, &path)) return ERROR_INVALID_HANDLE;
  DWORD t;
  std::string bytes;
  if (IsExtensionKey(path) && IsContentType(valueName)) {
    ContentTypes::Answer a = ContentTypeOf(path[0]);
    if (!a.found) return a.keyExists ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
    t = a.type;
    bytes = std::move(a.data);
  } else {
    Registry& r = Reg();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.Refresh();
    Key* k = r.Find(path);
    const Value* v = nullptr;
    if (k) {
      auto it = k->values.find(Lower(valueName ? valueName : ""));
      if (it != k->values.end()) v = &it->second;
    }
    if (!v) return k || MimeTypeFor(path) ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
    t = v->type;
    bytes = v->data;
  }
  if ((t == REG_SZ || t == REG_EXPAND_SZ) && (bytes.empty() || bytes.back() != '\0')) bytes += '\0';
  if (type) *type = t;
  if (!cbData) return ERROR_SUCCESS;
  DWORD need = static_cast<DWORD>(bytes.size());
  if (!data) {
    *cbData = need;
    return ERROR_SUCCESS;
  }
  if (*cbData < need) {
    *cbData = need;
    return ERROR_MORE_DATA;
  }
  std::memcpy(data, bytes.data(), need);
  *cbData = need;
  return ERROR_SUCCESS;
}

namespace {
LSTATUS DeleteKey(HKEY key, LPCSTR subKey, bool tree) {
  std::vector<std::string> path;
  if (LSTATUS st = FullPath(key, subKey, &path); st != ERROR_SUCCESS) return st;
  Registry& r = Reg();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.Modify([&](bool& changed) -> LSTATUS {
    Key* k = r.Find(path);
    if (!k) return ERROR_FILE_NOT_FOUND;
    if (tree && (!subKey || !*subKey)) {
      // RegDeleteTreeA(key, NULL): empty the key, keep it.
      changed = !k->subkeys.empty() || !k->values.empty();
      k->subkeys.clear();
      k->values.clear();
      return ERROR_SUCCESS;
    }
    if (path.empty()) return ERROR_ACCESS_DENIED;  // the root itself
    if (!tree && !k->subkeys.empty()) return ERROR_ACCESS_DENIED;
    std::vector<std::string> parentPath(path.begin(), path.end() - 1);
    r.Find(parentPath)->subkeys.erase(Lower(path.back()));
    changed = true;
    return ERROR_SUCCESS;
  });
}
}  // namespace

LSTATUS WINAPI RegDeleteKeyA(HKEY key, LPCSTR subKey) {
  if (!subKey || !*subKey) return ERROR_INVALID_PARAMETER;
  return DeleteKey(key, subKey, false);
}

LSTATUS WINAPI RegDeleteTreeA(HKEY key, LPCSTR subKey) { return DeleteKey(key, subKey, true); }

}  // extern "C"

namespace ryn {

void BeginRegistryBatch() {
  Registry& r = Reg();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.BeginBatch();
}

LSTATUS EndRegistryBatch() {
  Registry& r = Reg();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.EndBatch();
}

}  // namespace ryn
