// The component's error table and the one way its methods report an error:
// error number n becomes HRESULT 0x800A0000 | n with COM error information.
#pragma once

#include "rynplat/comobj.h"

struct ErrorTextEntry {
  LONG number;
  const char* text;
};

// Searched in order; the last row has the number -1 and the text that also
// answers every number the table lacks.
extern const ErrorTextEntry g_ErrorTexts[];

// The text of error n: first matching row, else "Unrecognized Error.".
const char* GetErrorText(LONG n);

namespace ryn {

// Fails a method of raisingClass with error n of the table: returns
// 0x800A0000 | n and sets the thread's error information (description = the
// table's text, source = the class's ProgID, GUID = the class id).
HRESULT ReportError(REFCLSID raisingClass, LONG n);

}  // namespace ryn
