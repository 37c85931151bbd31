// The bodies of requests and responses live in files: made in the temporary
// folder, read whole and written whole.
#pragma once

#include "common/BstrString.h"
#include "common/ByteBuffer.h"

// Makes a new empty file in the temporary folder (the shared naming of body
// files); an empty string when none can be made.
CBstrString MakeTempBodyFile();

// Appends the bytes of the file named by name (its ANSI form) to out, which
// grows once, to hold the file and `slack` bytes more that the caller will
// append; nothing when the name is empty or the file cannot be opened; a read
// error ends the reading early.
void ReadBodyFile(CBstrString& name, CByteBuffer& out, size_t slack = 0);

// Replaces the content of the file named by name with the ANSI form of text;
// the file is created when missing. False when it cannot be opened, or when
// the text cannot be converted (the file is then left as it was) or written
// whole.
bool WriteBodyFile(CBstrString& name, BSTR text);
