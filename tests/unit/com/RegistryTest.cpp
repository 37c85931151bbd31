/*
 * Checks the file-backed registry functions: storing and deleting keys, sharing between processes,
 * batched writing and the lookup of content types. The fixture gives each test a folder of its
 * own, points RYN_REGISTRY_FILE into it and removes it afterwards, so tests do not see one
 * another's keys. Set and Get open and close the key on each call, so what passes between them
 * goes through the registry's stored state and not through a shared handle.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "rynplat/registry.h"

namespace {

namespace fs = std::filesystem;

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run in parallel apart. The folder is cleared
    // first in case an earlier run with the same id left one behind.
    dir = fs::path(::testing::TempDir()) / ("ryn-registry-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    // The folder "sub" is not created here, so the first write has to make the missing folders.
    file = (dir / "sub" / "registry").string();
    ::setenv("RYN_REGISTRY_FILE", file.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("RYN_REGISTRY_FILE");
    fs::remove_all(dir);
  }

  // A null name writes the key's default value. A failed ASSERT leaves only this helper, and the
  // calling test goes on.
  static void Set(const char* path, const char* name, const char* value) {
    HKEY k;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, path, 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    // The size of a REG_SZ value counts its terminator, which Get relies on when it reads the
    // buffer as a C string.
    ASSERT_EQ(RegSetValueExA(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                             static_cast<DWORD>(strlen(value) + 1)),
              ERROR_SUCCESS);
    RegCloseKey(k);
  }
  // The REG_SZ value, or "<missing>".
  static std::string Get(const char* path, const char* name) {
    HKEY k;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path, 0, KEY_READ, &k) != ERROR_SUCCESS) return "<missing>";
    char buf[256];
    DWORD size = sizeof buf, type = 0;
    // An absent value, another type and a value that does not fit in the buffer all end up as
    // "<missing>".
    LSTATUS st = RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(k);
    return st == ERROR_SUCCESS && type == REG_SZ ? std::string(buf) : "<missing>";
  }
  // A file that cannot be opened reads as empty text.
  static std::string ReadFile(const std::string& f) {
    std::ifstream in(f, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir;
  std::string file;
};

TEST_F(Registry, KeysAndValuesPersistCaseInsensitively) {
  Set("CLSID\\{ABC}\\InprocServer32", nullptr, "/x/lib.so");
  Set("clsid\\{abc}\\inprocserver32", "ThreadingModel", "both");
  EXPECT_TRUE(fs::exists(file));  // written at once, folders made
  // The default value was written with a null name and is read with an empty one, and the path
  // differs in case from both writes: all reach the same key.
  EXPECT_EQ(Get("Clsid\\{Abc}\\InprocServer32", ""), "/x/lib.so");
  EXPECT_EQ(Get("CLSID\\{ABC}\\InprocServer32", "threadingmodel"), "both");
  EXPECT_EQ(Get("CLSID\\{ABC}\\InprocServer32", "Other"), "<missing>");

  // Query sizes: size only, too small, exact.
  HKEY k;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "CLSID\\{ABC}\\InprocServer32", 0, KEY_READ, &k), ERROR_SUCCESS);
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExA(k, nullptr, nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
  // "/x/lib.so" has 9 characters, and the terminator makes 10.
  EXPECT_EQ(size, 10u);
  char small[4];
  // The size goes in as the room available, 4, and comes back as the room needed, 10, so a caller
  // can allocate and try again.
  size = sizeof small;
  EXPECT_EQ(RegQueryValueExA(k, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(small), &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 10u);
  RegCloseKey(k);
  EXPECT_EQ(RegCloseKey(k), ERROR_INVALID_HANDLE);

  // No temporary file is left beside the registry.
  for (const auto& e : fs::directory_iterator(fs::path(file).parent_path()))
    EXPECT_TRUE(e.path().filename() == "registry" || e.path().filename() == "registry.lock") << e.path();

  // A fresh process (here: the file read again after a change on disk)
  // sees the same content; values with tabs and newlines survive.
  Set("Odd\\Key With Space", "tab\tname", "line1\nline2\t%41");
  // The literal "%41" must return as the same three characters and not be taken for an escape.
  EXPECT_EQ(Get("odd\\key with space", "TAB\tNAME"), "line1\nline2\t%41");
}

TEST_F(Registry, DeleteKeyAndTree) {
  // Creating the deepest key also creates A and A\B, which the next steps rely on.
  Set("A\\B\\C", nullptr, "c");
  Set("A", "v", "a");
  EXPECT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, "A\\B"), static_cast<LSTATUS>(ERROR_ACCESS_DENIED));  // has a subkey
  EXPECT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, "A\\B\\C"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, "A\\B\\C"), static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
  // Puts the subkey back so that the tree deletion has something below A\B to remove. The parent A
  // and its value must survive it.
  Set("A\\B\\C", nullptr, "c");
  EXPECT_EQ(RegDeleteTreeA(HKEY_CLASSES_ROOT, "a\\b"), ERROR_SUCCESS);
  EXPECT_EQ(Get("A\\B\\C", nullptr), "<missing>");
  EXPECT_EQ(Get("A", "v"), "a");

  // A handle to a deleted key fails instead of touching another key.
  HKEY k;
  Set("A\\D", nullptr, "d");
  ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "A\\D", 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteTreeA(HKEY_CLASSES_ROOT, "A"), ERROR_SUCCESS);
  const BYTE x[] = "x";
  // The handle was opened before the tree was deleted. The write must fail and must not bring the
  // key back, which the last check confirms.
  EXPECT_EQ(RegSetValueExA(k, nullptr, 0, REG_SZ, x, 2), static_cast<LSTATUS>(ERROR_KEY_DELETED));
  RegCloseKey(k);
  EXPECT_EQ(Get("A", "v"), "<missing>");
}

TEST_F(Registry, ChangesByAnotherProcessAreSeenAndNotLost) {
  Set("Shared", nullptr, "parent");
  // Reading before the fork means that both processes start with the same content in memory, so
  // each has to notice what the other writes to the file.
  EXPECT_EQ(Get("Shared", nullptr), "parent");  // cached now
  constexpr int kKeys = 40;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports only through its exit status and leaves with _exit, so it never reaches
  // TearDown, which would delete the folder while the parent still uses it.
  if (child == 0) {
    // The child writes its keys while the parent writes its own.
    bool ok = true;
    for (int i = 0; i < kKeys; ++i) {
      HKEY k;
      std::string name = "Child\\" + std::to_string(i);
      ok = ok && RegCreateKeyExA(HKEY_CLASSES_ROOT, name.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &k,
                                 nullptr) == ERROR_SUCCESS;
      RegCloseKey(k);
    }
    ::_exit(ok ? 0 : 1);
  }
  // Runs before the wait so that the 40 writes here can interleave with the child's 40. A process
  // that wrote back its stale copy would drop keys of the other.
  for (int i = 0; i < kKeys; ++i) Set(("Parent\\" + std::to_string(i)).c_str(), nullptr, "p");
  int status = 0;
  // The child has to be finished before its keys are checked, as some could still be missing
  // otherwise.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  for (int i = 0; i < kKeys; ++i) {
    HKEY k;
    EXPECT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, ("Child\\" + std::to_string(i)).c_str(), 0, KEY_READ, &k),
              ERROR_SUCCESS);
    RegCloseKey(k);
    EXPECT_EQ(Get(("Parent\\" + std::to_string(i)).c_str(), nullptr), "p");
  }
  EXPECT_EQ(Get("Shared", nullptr), "parent");
}

TEST_F(Registry, BatchWritesOnceAtTheOutermostEnd) {
  Set("Before", nullptr, "b");
  // The file's bytes are compared because Get would already show the pending changes.
  const std::string before = ReadFile(file);
  {
    ryn::RegistryBatch outer;
    Set("InBatch", nullptr, "1");
    {
      ryn::RegistryBatch inner;
      Set("InBatch\\Sub", nullptr, "2");
      // Ending the inner batch succeeds but writes nothing, since the outer one is still open.
      EXPECT_EQ(inner.End(), ERROR_SUCCESS);
    }
    EXPECT_EQ(Get("InBatch\\Sub", nullptr), "2");  // this process sees its changes at once
    EXPECT_EQ(ReadFile(file), before);              // the file only at the end
    EXPECT_EQ(outer.End(), ERROR_SUCCESS);
  }
  EXPECT_NE(ReadFile(file).find("InBatch\\Sub"), std::string::npos);
  EXPECT_EQ(ryn::EndRegistryBatch(), static_cast<LSTATUS>(ERROR_INVALID_FUNCTION));  // none open
}

TEST_F(Registry, ContentTypeReadThroughFromMimeTypes) {
  // The expected types come from the machine's own table, so without that file the test is skipped
  // and not failed.
  if (!fs::exists("/etc/mime.types")) GTEST_SKIP() << "/etc/mime.types missing";
  // No key of our own: the extension's key opens and answers from mime.types.
  EXPECT_EQ(Get(".html", "Content Type"), "text/html");
  EXPECT_EQ(Get(".HTM", "content type"), "text/html");
  // Only the value named "Content Type" is looked up there; other names stay missing.
  EXPECT_EQ(Get(".html", "Other"), "<missing>");
  EXPECT_EQ(Get(".no-such-extension", "Content Type"), "<missing>");
  EXPECT_EQ(Get("html", "Content Type"), "<missing>");  // only HKCR\.ext
  EXPECT_FALSE(fs::exists(file));                        // reading writes nothing

  // A value of the registry's own wins.
  Set(".html", "Content Type", "text/x-own");
  EXPECT_EQ(Get(".html", "Content Type"), "text/x-own");
  // A key of our own without the value still reads through.
  Set(".txt", "Other", "o");
  EXPECT_EQ(Get(".txt", "Content Type"), "text/plain");
}

}  // namespace
