// MessageBeep: a server has no one to hear a sound, so the layer plays none.
#include "rynplat/win.h"

RYNPLAT_API BOOL WINAPI MessageBeep(UINT) { return TRUE; }
