// Content-type answers of the registry (HKCR\.ext, "Content Type"), which
// are kept between look-ups: they follow the registry file in use and this
// process's changes at once, and another process's changes within about a
// second.
#include "rynplat/registry.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

class ContentTypes : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/etc/mime.types")) GTEST_SKIP() << "/etc/mime.types missing";
    dir = fs::path(::testing::TempDir()) / ("ryn-content-types-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    Use("first");
  }
  void TearDown() override {
    ::unsetenv("RYN_REGISTRY_FILE");
    fs::remove_all(dir);
  }
  void Use(const char* name) { ::setenv("RYN_REGISTRY_FILE", (dir / name).c_str(), 1); }

  static void SetType(const char* ext, const char* type) {
    HKEY k;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, ext, 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(k, "Content Type", 0, REG_SZ, reinterpret_cast<const BYTE*>(type),
                             static_cast<DWORD>(std::strlen(type) + 1)),
              ERROR_SUCCESS);
    RegCloseKey(k);
  }
  // The content type, or "<none>" when the key does not open, or "<no value>".
  static std::string TypeOf(const char* ext) {
    HKEY k;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, ext, 0, KEY_READ, &k) != ERROR_SUCCESS) return "<none>";
    char buf[128];
    DWORD size = sizeof buf, type = 0;
    LSTATUS st = RegQueryValueExA(k, "Content Type", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(k);
    return st == ERROR_SUCCESS ? std::string(buf) : "<no value>";
  }

  fs::path dir;
};

TEST_F(ContentTypes, AnswersFollowTheFileInUseAndThisProcessesChanges) {
  EXPECT_EQ(TypeOf(".html"), "text/html");  // from mime.types
  EXPECT_EQ(TypeOf(".no-such-extension"), "<none>");
  SetType(".html", "text/x-first");
  EXPECT_EQ(TypeOf(".HTML"), "text/x-first");
  SetType(".no-such-extension", "text/x-new");
  EXPECT_EQ(TypeOf(".no-such-extension"), "text/x-new");

  Use("second");  // another file: its own answers at once
  EXPECT_EQ(TypeOf(".html"), "text/html");
  EXPECT_EQ(TypeOf(".no-such-extension"), "<none>");
  Use("first");
  EXPECT_EQ(TypeOf(".html"), "text/x-first");

  ASSERT_EQ(RegDeleteTreeA(HKEY_CLASSES_ROOT, ".html"), ERROR_SUCCESS);
  EXPECT_EQ(TypeOf(".html"), "text/html");
  HKEY k;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, ".bare", 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(k);
  EXPECT_EQ(TypeOf(".bare"), "<no value>");  // a key of our own without the value
}

TEST_F(ContentTypes, AnotherProcessesChangeShowsWithinASecond) {
  SetType(".html", "text/x-parent");
  EXPECT_EQ(TypeOf(".html"), "text/x-parent");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    HKEY k;
    bool ok = RegCreateKeyExA(HKEY_CLASSES_ROOT, "FromChild", 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr) ==
              ERROR_SUCCESS;
    RegCloseKey(k);
    const char type[] = "text/x-child";
    ok = ok && RegCreateKeyExA(HKEY_CLASSES_ROOT, ".html", 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr) ==
                   ERROR_SUCCESS;
    ok = ok && RegSetValueExA(k, "Content Type", 0, REG_SZ, reinterpret_cast<const BYTE*>(type), sizeof type) ==
                   ERROR_SUCCESS;
    RegCloseKey(k);
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The content type may still be the one kept; after the re-check interval
  // it is the child's.
  std::string now = TypeOf(".html");
  EXPECT_TRUE(now == "text/x-parent" || now == "text/x-child") << now;
  Sleep(1100);
  EXPECT_EQ(TypeOf(".html"), "text/x-child");
  // Other keys are read as the file is now.
  HKEY k;
  EXPECT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "FromChild", 0, KEY_READ, &k), ERROR_SUCCESS);
  RegCloseKey(k);
}

}  // namespace
