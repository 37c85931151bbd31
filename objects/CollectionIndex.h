// How the collections read the VARIANT that selects an entry: a string is a
// name, an object is matched by identity where a collection does that, and
// anything else is a 0-based position as a 16-bit integer. The searches over
// a collection's Items are here too, so every collection matches alike.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/Properties.h"
#include "rynplat/com.h"

// True when index holds a string (VT_BSTR, directly or by reference); the
// name is the text up to its first NUL character.
bool IndexName(const VARIANT& index, const OLECHAR** name, size_t* length);

// The object that index holds (VT_DISPATCH, directly or by reference), or null.
IDispatch* IndexObject(const VARIANT& index);

// index converted to a 16-bit integer (objects through their default value);
// false when it does not convert.
bool IndexPosition(const VARIANT& index, SHORT* position);

// Whether index holds an object (VT_DISPATCH, directly or by reference).
// Remove matches such an index by identity only: converting it through its
// default value would take an entry whose value reads as a number for a
// position and remove another one.
bool IsObjectIndex(const VARIANT& index);

// Position of the entry that is object (seen through its Interface), or -1;
// -1 for a null object too.
template <class Interface, class T, class U>
long FindByIdentity(const std::vector<T*>& items, const U* object) {
  if (!object) return -1;
  for (size_t i = 0; i < items.size(); ++i)
    if (static_cast<const Interface*>(items[i]) == object) return static_cast<long>(i);
  return -1;
}

// Position of the first entry whose name folds to folded (see NameFolding.h;
// each entry answers through its NameEquals), or -1.
template <class T>
long FindByFoldedName(const std::vector<T*>& items, const std::u16string& folded) {
  for (size_t i = 0; i < items.size(); ++i)
    if (items[i]->NameEquals(folded)) return static_cast<long>(i);
  return -1;
}
