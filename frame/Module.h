// Process-wide state of the component that the load and unload handlers own,
// and the component's module (lock count and class table).
#pragma once

#include "rynplat/comobj.h"
#include "rynplat/win.h"

// Guards the one-time start-up of the socket layer; initialised when the
// library is loaded and deleted when it is unloaded.
extern CRITICAL_SECTION SocketStartupLock;

// Set (under SocketStartupLock) by the socket layer's one start-up; read at
// unload to decide on SocketRuntimeCleanup. Defined by the socket layer.
extern LONG g_SocketRuntimeStarted;

// Frees what the socket layer's start-up took (its library, WSACleanup).
// Defined by the socket layer; called at unload when g_SocketRuntimeStarted
// is set.
void SocketRuntimeCleanup();

// The component's class table (the 13 classes in their fixed order).
ryn::ClassTable& ComponentClassTable();

// The full path of the component library file.
const char* ComponentModulePath();
