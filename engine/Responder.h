// Pieces of the default responder that the pages and the header step share.
#pragma once

#include <cstdint>

// "Jan" for 1 to "Dec" for 12; "" outside that range.
const char* MonthName(int month);

// Opens a regular file for reading (name in the ANSI code page): its
// descriptor, or -1 for anything else: missing, a folder, a FIFO, a device.
// The platform refuses to open what is not a regular file, and never blocks
// doing so. With `size`, the file is measured too (-1 when that fails) and
// the descriptor stands at its end.
int OpenBodyFile(const char* name, uint64_t* size = nullptr);
