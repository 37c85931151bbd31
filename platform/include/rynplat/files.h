// Temporary files and file deletion.
#pragma once

#include "rynplat/types.h"

// Linux paths run to PATH_MAX, so buffers sized by MAX_PATH must hold them.
constexpr DWORD MAX_PATH = 4096;

extern "C" {

// The temporary folder: $TMPDIR when set, else "/tmp", always with a trailing
// "/". Answers the length without the NUL, or the size needed (NUL included)
// when the buffer is too small, or 0 on failure.
RYNPLAT_API DWORD GetTempPathA(DWORD bufferLength, LPSTR buffer);

// Forms <path>/<first three characters of prefix><hex number>.tmp in out
// (MAX_PATH bytes). With unique 0 a free number is chosen and the file is
// created at once (exclusive, mode 0600); with a number given the name is
// only formed. Answers the number used, or 0 on failure.
RYNPLAT_API UINT GetTempFileNameA(LPCSTR path, LPCSTR prefix, UINT unique, LPSTR out);

// Removes a file (not a folder). A backslash counts as a separator.
RYNPLAT_API BOOL DeleteFileA(LPCSTR name);

}  // extern "C"
