// The parsed form of an IDL file: library, enumerations, interfaces,
// dispinterfaces and coclasses, with their attributes as written.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace idl {

struct Attr {
  std::string name;
  std::string arg;  // raw text between the parentheses, trimmed; strings unquoted
  bool hasArg = false;
  bool isString = false;  // the argument was a quoted string
};

struct Attrs {
  std::vector<Attr> list;
  bool has(const std::string& n) const;
  const Attr* find(const std::string& n) const;
};

struct Param {
  Attrs attrs;
  std::string type;  // base type name, without '*'
  int pointers = 0;  // number of '*'
  std::string name;
  int line = 0;
};

struct Method {
  Attrs attrs;
  std::string ret;  // HRESULT or void
  std::string name;
  std::vector<Param> params;
  int line = 0;
};

struct Interface {
  Attrs attrs;
  std::string name;
  std::string base;  // IDispatch or IUnknown; empty for a dispinterface
  bool dispinterface = false;
  bool forwardOnly = true;  // only "interface X;" seen so far
  std::vector<Method> methods;
  int line = 0;
};

struct Enumerator {
  std::string name;
  int64_t value = 0;
  std::string help;
};

struct Enum {
  Attrs attrs;
  std::string name;
  std::vector<Enumerator> items;
  int line = 0;
};

struct CoclassItem {
  Attrs attrs;
  std::string name;
  bool dispinterface = false;
};

struct Coclass {
  Attrs attrs;
  std::string name;
  std::vector<CoclassItem> items;
  int line = 0;
};

struct File {
  std::string path;
  std::string libraryName;  // empty: no library block
  Attrs libraryAttrs;
  std::vector<Enum> enums;
  std::vector<Interface> interfaces;  // in order of definition (forward-only ones included)
  std::vector<Coclass> coclasses;
  Interface* findInterface(const std::string& n);
  const Enum* findEnum(const std::string& n) const;
};

struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

File parse(const std::string& path, const std::string& text);

struct Guid {
  uint32_t d1 = 0;
  uint16_t d2 = 0, d3 = 0;
  uint8_t d4[8] = {};
};
std::optional<Guid> parseGuid(const std::string& s);

}  // namespace idl
