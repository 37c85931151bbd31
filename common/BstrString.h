// CBstrString: an owned BSTR (NULL is the empty text) plus an owned narrow
// copy made on demand, in UTF-8 or the ANSI code page. Every operation that
// gives the string a new value drops the narrow copy; a copy of a string
// never shares its source's narrow copy. Used by one thread at a time.
//
// Copying operations whose allocation fails for a non-empty source throw
// CComException carrying E_OUTOFMEMORY (see common/ComException.h); the
// narrow constructor leaves the value NULL instead, SetMultiByte empty.
#pragma once

#include <cstddef>

#include "rynplat/oleauto.h"

class CBstrString {
 public:
  CBstrString() = default;
  CBstrString(const OLECHAR* text);             // copy up to the first NUL; NULL gives NULL
  CBstrString(const OLECHAR* text, UINT length);  // exactly length characters
  CBstrString(const char* text);                // decoded in the thread's ANSI code page
  CBstrString(const CBstrString& other);        // byte-exact copy
  CBstrString(CBstrString&& other) noexcept;
  ~CBstrString();

  CBstrString& operator=(const CBstrString& other);
  CBstrString& operator=(CBstrString&& other) noexcept;
  CBstrString& operator=(const OLECHAR* text);
  CBstrString& operator=(const char* text);

  CBstrString& operator+=(const CBstrString& other) { return Append(other.Bstr, other.Length()); }
  CBstrString& operator+=(const OLECHAR* text);
  CBstrString& Append(const OLECHAR* text, UINT length);

  // Case-sensitive comparison of the UTF-16 code units; NULL equals empty.
  bool operator==(const CBstrString& other) const;
  bool operator==(const OLECHAR* text) const;

  operator BSTR() const { return Bstr; }
  UINT Length() const { return SysStringLen(Bstr); }
  bool IsEmpty() const { return Length() == 0; }

  void Empty();
  // Overwrites the value and its narrow copy before freeing them (the string
  // is empty afterwards): for texts that carry keys or passwords.
  void Wipe();
  // Replaces the value with bytes decoded as UTF-8 (utf8 non-zero) or in the
  // ANSI code page. A NULL text or length 0 gives an empty, non-NULL value.
  void SetMultiByte(int utf8, const char* text, size_t length);
  void SetMultiByte(int utf8, const char* text);
  // A new narrow copy of the whole value; "" (not owned, no copy kept) for
  // an empty value. Valid until the next change or conversion of the string.
  const char* ToMultiByte(int utf8, int* length = nullptr);
  const char* ToAnsi() { return ToMultiByte(0); }
  // The narrow copy already held, whatever its code page; else ToAnsi().
  const char* GetAnsi() { return NarrowCopy ? NarrowCopy : ToAnsi(); }

  // Letter case through the thread's ANSI code page.
  void ToLower();
  void ToUpper();

  // A new BSTR with the same bytes, for out-parameters; NULL stays NULL.
  BSTR Copy() const;
  // Takes ownership of value, freeing the previous one unless it is the same.
  void Attach(BSTR value);
  // Gives up ownership of the BSTR.
  BSTR Detach();
  // Frees the value and returns the place of the BSTR, to be filled by a
  // call that returns a new BSTR through an out-parameter.
  BSTR* Receive();

  BSTR Bstr = nullptr;
  char* NarrowCopy = nullptr;

 private:
  void DropNarrow();
  void ChangeCase(bool lower);
};
