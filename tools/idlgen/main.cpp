// idlgen: turns an IDL file into <base>_i.h (enumerations, identifiers,
// interfaces, NotImpl helpers, dispatch-table declarations) and <base>_i.cpp
// (thunks and dispatch tables).
//
//   idlgen <file.idl> <output folder> <base name>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include "idl.h"

using namespace idl;

namespace {

constexpr size_t kMaxParams = 32;  // matches ryn::kMaxDispParams

[[noreturn]] void fail(const File& f, int line, const std::string& what) {
  throw Error(f.path + ":" + std::to_string(line) + ": " + what);
}

// A type as C++, as VARTYPE and as the VARIANT field that holds it.
struct Type {
  std::string cpp;    // value type: LONG, BSTR, IWebUser*, VARIANT ...
  std::string vt;     // VT_I4 ...
  std::string field;  // lVal; empty for VARIANT (the whole VARIANT)
  std::string byrefField;
  std::string iface{};  // a library interface: its name
  bool isEnum = false;
  int valuePointers = 0;  // '*'s of the value form (1 for interface pointers)
};

struct Ctx {
  File& f;
  const Interface* current = nullptr;
};

Type resolve(Ctx& c, const std::string& name, int line) {
  static const std::map<std::string, Type> basic = {
      {"long", {"LONG", "VT_I4", "lVal", "plVal"}},
      {"LONG", {"LONG", "VT_I4", "lVal", "plVal"}},
      {"short", {"SHORT", "VT_I2", "iVal", "piVal"}},
      {"SHORT", {"SHORT", "VT_I2", "iVal", "piVal"}},
      {"BSTR", {"BSTR", "VT_BSTR", "bstrVal", "pbstrVal"}},
      {"VARIANT_BOOL", {"VARIANT_BOOL", "VT_BOOL", "boolVal", "pboolVal"}},
      {"VARIANT", {"VARIANT", "VT_VARIANT", "", "pvarVal"}},
      {"double", {"DOUBLE", "VT_R8", "dblVal", "pdblVal"}},
      {"DOUBLE", {"DOUBLE", "VT_R8", "dblVal", "pdblVal"}},
      {"float", {"FLOAT", "VT_R4", "fltVal", "pfltVal"}},
      {"DATE", {"DATE", "VT_DATE", "date", "pdate"}},
      {"BYTE", {"BYTE", "VT_UI1", "bVal", "pbVal"}},
  };
  auto it = basic.find(name);
  if (it != basic.end()) return it->second;
  if (name == "IDispatch" || name == "IUnknown") {
    bool disp = name == "IDispatch";
    Type t{name + "*", disp ? "VT_DISPATCH" : "VT_UNKNOWN", disp ? "pdispVal" : "punkVal",
           disp ? "ppdispVal" : "ppunkVal"};
    t.valuePointers = 1;
    return t;
  }
  if (c.f.findEnum(name)) {
    Type t{name, "VT_I4", "lVal", "plVal"};
    t.isEnum = true;
    return t;
  }
  if (Interface* i = c.f.findInterface(name)) {
    if (i->forwardOnly) fail(c.f, line, "interface " + name + " is declared but never defined");
    bool disp = i->dispinterface || i->base == "IDispatch" || c.f.findInterface(i->base);
    Type t{name + "*", disp ? "VT_DISPATCH" : "VT_UNKNOWN", disp ? "pdispVal" : "punkVal",
           disp ? "ppdispVal" : "ppunkVal"};
    t.iface = name;
    t.valuePointers = 1;
    return t;
  }
  fail(c.f, line, "unknown type '" + name + "'");
}

std::string u16(const std::string& s) {
  std::string out = "u\"";
  for (char ch : s) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "\"";
}

std::string guidInit(const File& f, const Attrs& a, const std::string& owner, int line) {
  const Attr* u = a.find("uuid");
  if (!u) fail(f, line, owner + " has no uuid");
  auto g = parseGuid(u->arg);
  if (!g) fail(f, line, owner + ": malformed uuid '" + u->arg + "'");
  char buf[160];
  std::snprintf(buf, sizeof buf, "{0x%08X, 0x%04X, 0x%04X, {0x%02X, 0x%02X, 0x%02X, 0x%02X, 0x%02X, 0x%02X, 0x%02X, 0x%02X}}",
                g->d1, g->d2, g->d3, g->d4[0], g->d4[1], g->d4[2], g->d4[3], g->d4[4], g->d4[5], g->d4[6],
                g->d4[7]);
  return buf;
}

// One parameter after checking.
struct PInfo {
  const Param* p;
  Type t;
  bool byref = false;
  bool in = false, out = false, retval = false, optional = false;
  const Attr* def = nullptr;
};

// One member after checking.
struct MInfo {
  const Method* m;
  std::string kind;     // DISPATCH_...
  std::string cppName;  // get_X ...
  long dispid = 0;
  std::vector<PInfo> params;  // without the retval
  std::optional<PInfo> ret;
};

std::string iidName(const File& f, const std::string& iface) {
  Interface* i = const_cast<File&>(f).findInterface(iface);
  return (i && i->dispinterface ? "DIID_" : "IID_") + iface;
}

MInfo check(Ctx& c, const Interface& itf, const Method& m, size_t slot) {
  MInfo mi;
  mi.m = &m;
  const Attrs& a = m.attrs;
  int kinds = a.has("propget") + a.has("propput") + a.has("propputref");
  if (kinds > 1) fail(c.f, m.line, m.name + ": more than one property kind");
  if (a.has("propget")) {
    mi.kind = "DISPATCH_PROPERTYGET";
    mi.cppName = "get_" + m.name;
  } else if (a.has("propput")) {
    mi.kind = "DISPATCH_PROPERTYPUT";
    mi.cppName = "put_" + m.name;
  } else if (a.has("propputref")) {
    mi.kind = "DISPATCH_PROPERTYPUTREF";
    mi.cppName = "putref_" + m.name;
  } else {
    mi.kind = "DISPATCH_METHOD";
    mi.cppName = m.name;
  }
  if (const Attr* id = a.find("id")) {
    char* e = nullptr;
    mi.dispid = std::strtol(id->arg.c_str(), &e, 0);
    if (e == id->arg.c_str() || *e) fail(c.f, m.line, m.name + ": malformed id(" + id->arg + ")");
  } else {
    mi.dispid = static_cast<long>(0x60020000 + slot);
  }
  if (itf.dispinterface) {
    if (m.ret != "void" && m.ret != "HRESULT") fail(c.f, m.line, m.name + ": an event returns void");
    if (mi.kind != "DISPATCH_METHOD") fail(c.f, m.line, m.name + ": dispinterface properties are not supported");
  } else if (m.ret != "HRESULT") {
    fail(c.f, m.line, m.name + ": a dual interface member returns HRESULT");
  }
  if (m.params.size() > kMaxParams) fail(c.f, m.line, m.name + ": too many parameters");
  for (size_t i = 0; i < m.params.size(); ++i) {
    const Param& p = m.params[i];
    PInfo pi;
    pi.p = &p;
    if (p.name.empty()) fail(c.f, p.line, m.name + ": parameter " + std::to_string(i + 1) + " has no name");
    pi.t = resolve(c, p.type, p.line);
    if (p.pointers == pi.t.valuePointers) {
      pi.byref = false;
    } else if (p.pointers == pi.t.valuePointers + 1) {
      pi.byref = true;
    } else {
      fail(c.f, p.line, m.name + "." + p.name + ": unsupported pointer level");
    }
    pi.out = p.attrs.has("out");
    pi.in = p.attrs.has("in") || !pi.out;
    pi.retval = p.attrs.has("retval");
    pi.optional = p.attrs.has("optional");
    pi.def = p.attrs.find("defaultvalue");
    if (pi.out && !pi.byref) fail(c.f, p.line, m.name + "." + p.name + ": an [out] parameter must be a pointer");
    if (pi.retval) {
      if (i + 1 != m.params.size()) fail(c.f, p.line, m.name + ": [retval] must be the last parameter");
      if (!pi.out) fail(c.f, p.line, m.name + ": [retval] must be [out]");
      if (itf.dispinterface) fail(c.f, p.line, m.name + ": an event has no [retval]");
      mi.ret = pi;
    } else {
      if (pi.optional && pi.t.vt != "VT_VARIANT" && !pi.def)
        fail(c.f, p.line, m.name + "." + p.name + ": [optional] needs VARIANT or a [defaultvalue]");
      mi.params.push_back(pi);
    }
  }
  if (mi.kind == "DISPATCH_PROPERTYGET" && !mi.ret)
    fail(c.f, m.line, m.name + ": a propget needs an [out, retval] parameter");
  if ((mi.kind == "DISPATCH_PROPERTYPUT" || mi.kind == "DISPATCH_PROPERTYPUTREF") &&
      (mi.ret || mi.params.empty() || mi.params.back().byref))
    fail(c.f, m.line, m.name + ": a put takes its value as the last [in] parameter and has no [retval]");
  return mi;
}

std::vector<MInfo> checkAll(Ctx& c, const Interface& itf) {
  std::vector<MInfo> out;
  std::set<std::string> names;
  std::map<long, std::string> ids;
  for (size_t i = 0; i < itf.methods.size(); ++i) {
    MInfo mi = check(c, itf, itf.methods[i], i);
    if (!names.insert(mi.cppName).second) fail(c.f, mi.m->line, itf.name + ": " + mi.cppName + " declared twice");
    auto [it, fresh] = ids.emplace(mi.dispid, mi.m->name);
    if (!fresh && it->second != mi.m->name)
      fail(c.f, mi.m->line, itf.name + ": id " + std::to_string(mi.dispid) + " used by " + it->second + " and " +
                                mi.m->name);
    out.push_back(std::move(mi));
  }
  return out;
}

std::string cppParamType(const PInfo& p) { return p.byref ? p.t.cpp + "*" : p.t.cpp; }

std::string signature(const MInfo& mi, bool names, bool commented = false) {
  std::string s = "(";
  bool first = true;
  auto add = [&](const PInfo& p) {
    if (!first) s += ", ";
    first = false;
    s += cppParamType(p);
    if (names) s += commented ? " /*" + p.p->name + "*/" : " " + p.p->name;
  };
  for (const PInfo& p : mi.params) add(p);
  if (mi.ret) add(*mi.ret);
  return s + ")";
}

// The expression that passes args[i] (or the result) to the C++ method.
std::string argExpr(const PInfo& p, const std::string& v, bool isResult) {
  const Type& t = p.t;
  if (isResult) {
    if (t.vt == "VT_VARIANT") return v;
    std::string addr = "&" + v + "->" + t.field;
    if (t.isEnum || !t.iface.empty()) return "reinterpret_cast<" + cppParamType(p) + ">(" + addr + ")";
    return addr;
  }
  std::string a = v;
  if (p.byref) {
    std::string e = a + "." + t.byrefField;
    if (t.isEnum || !t.iface.empty()) return "reinterpret_cast<" + cppParamType(p) + ">(" + e + ")";
    return e;
  }
  if (t.vt == "VT_VARIANT") return a;
  std::string e = a + "." + t.field;
  if (t.isEnum) return "static_cast<" + t.cpp + ">(" + e + ")";
  if (!t.iface.empty()) return "static_cast<" + t.cpp + ">(" + e + ")";
  return e;
}

std::string vtExpr(const PInfo& p) { return p.byref ? "VT_BYREF | " + p.t.vt : p.t.vt; }

std::string sinkName(const Interface& i) { return i.name + "Sink"; }

void header(std::ostream& o, Ctx& c, const std::string& base, const std::map<std::string, std::vector<MInfo>>& all) {
  File& f = c.f;
  o << "// Generated by idlgen from " << f.path.substr(f.path.find_last_of('/') + 1) << ". Do not edit.\n";
  o << "#pragma once\n\n#include \"rynplat/com.h\"\n#include \"rynplat/dispatch.h\"\n\n";

  if (!f.libraryName.empty()) {
    o << "// Type library " << f.libraryName << "\n";
    o << "inline constexpr GUID LIBID_" << f.libraryName << " = "
      << guidInit(f, f.libraryAttrs, "library " + f.libraryName, 1) << ";\n";
    std::string ver = "1.0";
    if (const Attr* v = f.libraryAttrs.find("version")) ver = v->arg;
    size_t dot = ver.find('.');
    std::string major = ver.substr(0, dot), minor = dot == std::string::npos ? "0" : ver.substr(dot + 1);
    std::string lcid = "0";
    if (const Attr* l = f.libraryAttrs.find("lcid")) lcid = l->arg;
    std::string help;
    if (const Attr* h = f.libraryAttrs.find("helpstring")) help = h->arg;
    o << "inline constexpr ryn::TypeLibInfo TYPELIB_" << f.libraryName << " = {&LIBID_" << f.libraryName << ", "
      << major << ", " << minor << ", " << lcid << ", " << u16(f.libraryName) << ", " << u16(help) << "};\n\n";
  }

  for (const Enum& e : f.enums) {
    o << "enum " << e.name << " : int32_t {\n";
    for (const Enumerator& it : e.items) {
      o << "  " << it.name << " = " << it.value << ",";
      if (!it.help.empty()) o << "  // " << it.help;
      o << "\n";
    }
    o << "};\n\n";
  }

  for (const Interface& i : f.interfaces) o << "struct " << (i.dispinterface ? i.name : i.name) << ";\n";
  o << "\n";
  for (const Interface& i : f.interfaces) {
    if (i.forwardOnly) continue;
    o << "inline constexpr IID " << iidName(f, i.name) << " = " << guidInit(f, i.attrs, i.name, i.line) << ";\n";
  }
  for (const Coclass& cc : f.coclasses)
    o << "inline constexpr CLSID CLSID_" << cc.name << " = " << guidInit(f, cc.attrs, "coclass " + cc.name, cc.line)
      << ";\n";
  o << "\n";

  for (const Interface& i : f.interfaces) {
    if (i.forwardOnly) continue;
    const auto& ms = all.at(i.name);
    if (i.dispinterface) {
      o << "// Event interface: sinks receive its members through IDispatch::Invoke.\n";
      o << "struct " << i.name << " : IDispatch {\n";
      for (const MInfo& mi : ms) o << "  static constexpr DISPID DISPID_" << mi.m->name << " = " << mi.dispid << ";\n";
      o << "};\n\n";
      o << "// A sink of " << i.name << ": derive, override the handlers wanted and use\n"
        << "// ryn::DispatchImpl<YourSink, " << sinkName(i) << "> for IDispatch.\n";
      o << "struct " << sinkName(i) << " : " << i.name << " {\n";
      for (const MInfo& mi : ms)
        o << "  virtual HRESULT STDMETHODCALLTYPE " << mi.m->name << signature(mi, true, true) << " { return S_OK; }\n";
      o << "};\n\n";
      continue;
    }
    o << "struct " << i.name << " : " << i.base << " {\n";
    for (const MInfo& mi : ms)
      o << "  virtual HRESULT STDMETHODCALLTYPE " << mi.cppName << signature(mi, true) << " = 0;\n";
    o << "};\n\n";
  }

  for (const Interface& i : f.interfaces) {
    if (i.forwardOnly || i.dispinterface) continue;
    o << "// Every member of " << i.name << " answering E_NOTIMPL.\n";
    o << "class " << i.name << "NotImpl : public " << i.name << " {\n public:\n  using Interface = " << i.name
      << ";\n";
    for (const MInfo& mi : all.at(i.name))
      o << "  HRESULT STDMETHODCALLTYPE " << mi.cppName << signature(mi, false) << " override { return E_NOTIMPL; }\n";
    o << "};\n\n";
  }

  for (const Coclass& cc : f.coclasses) {
    std::string def = "nullptr", src = "nullptr", help;
    if (const Attr* h = cc.attrs.find("helpstring")) help = h->arg;
    for (const CoclassItem& it : cc.items) {
      Interface* i = f.findInterface(it.name);
      if (!i || i->forwardOnly) fail(f, cc.line, "coclass " + cc.name + ": unknown interface " + it.name);
      bool isSource = it.attrs.has("source");
      if (it.attrs.has("default") || (isSource ? src : def) == "nullptr")
        (isSource ? src : def) = "&" + iidName(f, it.name);
    }
    o << "inline constexpr ryn::CoclassInfo COCLASS_" << cc.name << " = {&CLSID_" << cc.name << ", " << u16(cc.name)
      << ", " << u16(help) << ", " << def << ", " << src << "};\n";
  }
  if (!f.coclasses.empty()) o << "\n";

  o << "namespace ryn {\n";
  for (const Interface& i : f.interfaces) {
    if (i.forwardOnly) continue;
    auto traits = [&](const std::string& type) {
      o << "template <>\nstruct InterfaceTraits<" << type << "> {\n  static constexpr const IID& iid = "
        << iidName(f, i.name) << ";\n  static const DispatchTable table;\n};\n";
    };
    traits(i.name);
    if (i.dispinterface) traits(sinkName(i));
  }
  o << "}  // namespace ryn\n";
  (void)base;
}

void source(std::ostream& o, Ctx& c, const std::string& base, const std::map<std::string, std::vector<MInfo>>& all) {
  File& f = c.f;
  o << "// Generated by idlgen from " << f.path.substr(f.path.find_last_of('/') + 1) << ". Do not edit.\n";
  o << "#include \"" << base << "_i.h\"\n\nnamespace {\n\n";
  for (const Interface& i : f.interfaces) {
    if (i.forwardOnly) continue;
    const auto& ms = all.at(i.name);
    std::string cls = i.dispinterface ? sinkName(i) : i.name;
    for (const MInfo& mi : ms) {
      std::string fn = i.name + "_" + mi.cppName;
      o << "HRESULT " << fn << "(void* p, VARIANT* " << (mi.params.empty() ? "" : "a") << ", VARIANT* "
        << (mi.ret ? "r" : "") << ") {\n  return static_cast<" << cls << "*>(p)->"
        << (i.dispinterface ? mi.m->name : mi.cppName) << "(";
      bool first = true;
      for (size_t k = 0; k < mi.params.size(); ++k) {
        o << (first ? "" : ", ") << argExpr(mi.params[k], "a[" + std::to_string(k) + "]", false);
        first = false;
      }
      if (mi.ret) o << (first ? "" : ", ") << argExpr(*mi.ret, "r", true);
      o << ");\n}\n\n";
      if (!mi.params.empty()) {
        o << "const ryn::DispParam " << fn << "_params[] = {\n";
        for (const PInfo& p : mi.params) {
          std::string flags;
          auto add = [&](bool on, const char* n) {
            if (on) flags += (flags.empty() ? "" : " | ") + std::string(n);
          };
          add(p.in, "ryn::kParamIn");
          add(p.out, "ryn::kParamOut");
          add(p.optional, "ryn::kParamOptional");
          add(p.def != nullptr, "ryn::kParamHasDefault");
          std::string defText = "nullptr", defNum = "0";
          if (p.def) {
            if (p.def->isString)
              defText = u16(p.def->arg);
            else
              defNum = p.def->arg;
          }
          o << "    {" << u16(p.p->name) << ", " << vtExpr(p) << ", " << flags << ", "
            << (p.t.iface.empty() ? "nullptr" : "&" + iidName(f, p.t.iface)) << ", " << defText << ", " << defNum
            << "},\n";
        }
        o << "};\n\n";
      }
    }
    o << "const ryn::DispMember " << i.name << "_members[] = {\n";
    for (const MInfo& mi : ms) {
      std::string fn = i.name + "_" + mi.cppName;
      o << "    {" << u16(mi.m->name) << ", " << mi.dispid << ", " << mi.kind << ", "
        << (mi.ret ? mi.ret->t.vt : "VT_EMPTY") << ", "
        << (mi.ret && !mi.ret->t.iface.empty() ? "&" + iidName(f, mi.ret->t.iface) : "nullptr") << ", "
        << (mi.params.empty() ? "nullptr" : fn + "_params") << ", " << mi.params.size() << ", " << fn << "},\n";
    }
    if (ms.empty()) o << "    {nullptr, 0, 0, VT_EMPTY, nullptr, nullptr, 0, nullptr},\n";
    o << "};\n\n";
  }
  o << "}  // namespace\n\nnamespace ryn {\n";
  for (const Interface& i : f.interfaces) {
    if (i.forwardOnly) continue;
    auto def = [&](const std::string& type) {
      o << "const DispatchTable InterfaceTraits<" << type << ">::table = {" << u16(i.name) << ", &"
        << iidName(f, i.name) << ", " << i.name << "_members, " << all.at(i.name).size() << "};\n";
    };
    def(i.name);
    if (i.dispinterface) def(sinkName(i));
  }
  o << "}  // namespace ryn\n";
}

void writeIfChanged(const std::string& path, const std::string& text) {
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      if (ss.str() == text) return;  // keep the time stamp: nothing recompiles
    }
  }
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw Error("cannot write " + tmp);
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) throw Error("cannot write " + path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: idlgen <file.idl> <output folder> <base name>\n";
    return 2;
  }
  try {
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) throw Error(std::string("cannot read ") + argv[1]);
    std::stringstream ss;
    ss << in.rdbuf();
    File f = parse(argv[1], ss.str());
    Ctx c{f};
    std::map<std::string, std::vector<MInfo>> all;
    for (const Interface& i : f.interfaces) {
      if (i.forwardOnly) continue;
      if (!i.dispinterface && i.base != "IDispatch" && i.base != "IUnknown" && !f.findInterface(i.base))
        fail(f, i.line, i.name + ": unknown base interface " + i.base);
      if (!i.dispinterface && i.base != "IDispatch")
        fail(f, i.line, i.name + ": only interfaces deriving from IDispatch are supported");
      all[i.name] = checkAll(c, i);
    }
    std::string outDir = argv[2], base = argv[3];
    std::ostringstream h, s;
    header(h, c, base, all);
    source(s, c, base, all);
    writeIfChanged(outDir + "/" + base + "_i.h", h.str());
    writeIfChanged(outDir + "/" + base + "_i.cpp", s.str());
  } catch (const std::exception& e) {
    std::cerr << "idlgen: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
