// Rows of the component's class table. A class's source file puts its
// creator at its row:  RYN_OBJECT_ENTRY(kRowWebHeader, CWebHeader);
#pragma once

#include <cstddef>

#include "rynplat/comobj.h"

constexpr size_t kRowServer = 1;  // CrynWebServerCom
constexpr size_t kRowWebHeader = 2;
constexpr size_t kRowWebHeaders = 3;
constexpr size_t kRowWebRequest = 4;
constexpr size_t kRowWebResponse = 5;
constexpr size_t kRowWebUser = 6;
constexpr size_t kRowWebUsers = 7;
constexpr size_t kRowWebRequestUploads = 8;
constexpr size_t kRowWebRequestUploadPart = 9;
constexpr size_t kRowWebSession = 10;
constexpr size_t kRowWebSessions = 11;
constexpr size_t kRowISAPIExtension = 12;
constexpr size_t kRowISAPIExtensions = 13;
constexpr size_t kClassCount = 13;

// Registers the component's type library (the library file at path) and
// its interfaces; unregisters them.
HRESULT RegisterComponentTypeLib(const char* path);
HRESULT UnregisterComponentTypeLib();
