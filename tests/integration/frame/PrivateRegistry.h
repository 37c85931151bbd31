// Points the process (and the children it starts) at a registry file of its
// own for the lifetime of a test.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "rynplat/registry.h"

// Gives a test an empty directory named by process id and test name, points RYN_REGISTRY_FILE at a
// file inside it, and undoes both on destruction. Children started meanwhile inherit the variable,
// so an instance must be built before the first registry call and outlive the last. The static
// helpers go through the registry API, while Contents returns the raw bytes of the file.
class PrivateRegistry {
 public:
  PrivateRegistry() {
    // current_test_info() is null outside a running test, so an instance can be made only while a
    // test runs.
    m_dir = std::filesystem::path(::testing::TempDir()) /
            ("ryn-frame-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run with the same process id may have left.
    std::filesystem::remove_all(m_dir);
    std::filesystem::create_directories(m_dir);
    m_file = (m_dir / "registry").string();
    ::setenv("RYN_REGISTRY_FILE", m_file.c_str(), 1);
  }
  ~PrivateRegistry() {
    ::unsetenv("RYN_REGISTRY_FILE");
    std::filesystem::remove_all(m_dir);
  }
  const std::string& File() const { return m_file; }
  std::string Contents() const {
    // A file that was never written reads as an empty string.
    std::ifstream in(m_file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  static bool HasKey(const std::string& path) {
    HKEY k;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
    RegCloseKey(k);
    return true;
  }
  // A REG_SZ value, or "<missing>".
  static std::string Value(const std::string& path, const char* name = nullptr) {
    HKEY k;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return "<missing>";
    char buf[4096];
    DWORD size = sizeof buf, type = 0;
    // A null name asks for the key's default value.
    LSTATUS st = RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(k);
    return st == ERROR_SUCCESS && type == REG_SZ ? std::string(buf) : "<missing>";
  }

 private:
  std::filesystem::path m_dir;
  std::string m_file;
};
