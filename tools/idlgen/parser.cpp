// Recursive-descent parser for the IDL subset: works on characters so that
// raw attribute arguments such as uuid(...) need no special tokens.
#include <cctype>
#include <cstdlib>

#include "idl.h"

namespace idl {

// Turns IDL text into a File of interfaces, coclasses and enumerations, and GUID text into its
// binary form. parse runs a Parser over the text; its loop calls item, which reads the leading
// attributes and the keyword and branches to the method for that construct. These methods share
// one cursor, pos_ and line_, and add finished records to the File through file_. The first error
// throws Error with path and line, so a caller gets a complete File or none. The finders are
// linear searches that the parser also uses to detect repeated definitions.
bool Attrs::has(const std::string& n) const { return find(n) != nullptr; }

// With duplicate names the first one wins. The pointer refers into list, so it holds only while
// list is unchanged.
const Attr* Attrs::find(const std::string& n) const {
  for (const Attr& a : list)
    if (a.name == n) return &a;
  return nullptr;
}

Interface* File::findInterface(const std::string& n) {
  for (Interface& i : interfaces)
    if (i.name == n) return &i;
  return nullptr;
}

const Enum* File::findEnum(const std::string& n) const {
  for (const Enum& e : enums)
    if (e.name == n) return &e;
  return nullptr;
}

namespace {

class Parser {
 public:
  Parser(const std::string& path, const std::string& text) : path_(path), s_(text) {}

  File run() {
    File f;
    f.path = path_;
    // Must be set before the loop, because item and the methods below it write through file_. It
    // points at this local, so it is of use only during run.
    file_ = &f;
    while (skip(), pos_ < s_.size()) item(false);
    return f;
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    throw Error(path_ + ":" + std::to_string(line_) + ": " + what);
  }

  // Moves to the next significant character, counting newlines on the way. It loops because a
  // comment may be followed by more blanks or another comment. Lines from '#' on are dropped like
  // // comments.
  void skip() {
    for (;;) {
      while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) {
        if (s_[pos_] == '\n') ++line_;
        ++pos_;
      }
      if (s_.compare(pos_, 2, "//") == 0 || (pos_ < s_.size() && s_[pos_] == '#')) {
        while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
        continue;
      }
      if (s_.compare(pos_, 2, "/*") == 0) {
        size_t e = s_.find("*/", pos_ + 2);
        if (e == std::string::npos) fail("unterminated comment");
        for (size_t i = pos_; i < e; ++i)
          if (s_[i] == '\n') ++line_;
        pos_ = e + 2;
        continue;
      }
      return;
    }
  }

  // Returns '\0' at the end of the text, so callers can compare the result without a bounds check.
  char peek() {
    skip();
    return pos_ < s_.size() ? s_[pos_] : '\0';
  }

  bool accept(char c) {
    if (peek() == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  void expect(char c) {
    if (!accept(c)) fail(std::string("expected '") + c + "'");
  }

  static bool identStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
  static bool identChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

  // Looks ahead without consuming the name, but does move past blanks first. Callers rely on that:
  // afterwards pos_ is at the name's first character, and adding its length steps over it.
  std::string peekIdent() {
    skip();
    size_t p = pos_;
    if (p >= s_.size() || !identStart(s_[p])) return {};
    while (p < s_.size() && identChar(s_[p])) ++p;
    return s_.substr(pos_, p - pos_);
  }

  std::string ident() {
    std::string id = peekIdent();
    if (id.empty()) fail("expected a name");
    pos_ += id.size();
    return id;
  }

  // Compares the whole identifier, so "enum" does not match the start of "enumX".
  bool acceptWord(const std::string& w) {
    if (peekIdent() == w) {
      pos_ += w.size();
      return true;
    }
    return false;
  }

  std::string quoted() {
    if (peek() != '"') fail("expected a string");
    ++pos_;
    std::string out;
    while (pos_ < s_.size() && s_[pos_] != '"') {
      // The backslash is dropped and the next character taken literally: \" gives a quote, \n
      // gives the letter n.
      if (s_[pos_] == '\\' && pos_ + 1 < s_.size()) ++pos_;
      if (s_[pos_] == '\n') fail("newline in string");
      out += s_[pos_++];
    }
    if (pos_ >= s_.size()) fail("unterminated string");
    ++pos_;
    return out;
  }

  // Raw argument text up to the matching ')'; a lone string argument is unquoted.
  std::string rawArg() {
    skip();
    if (peek() == '"') {
      std::string v = quoted();
      expect(')');
      return v;
    }
    std::string out;
    int depth = 0;
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == '\n') ++line_;
      if (c == '(') ++depth;
      // Only a ')' met at depth 0 ends the argument. In "a(b)c)" the first one lowers depth from 1
      // to 0 and is kept, the second stops the loop, and the result is "a(b)c".
      if (c == ')' && depth-- == 0) break;
      out += c;
      ++pos_;
    }
    if (pos_ >= s_.size()) fail("unterminated attribute argument");
    ++pos_;
    size_t b = out.find_first_not_of(" \t\r\n"), e = out.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? std::string() : out.substr(b, e - b + 1);
  }

  Attrs attrs() {
    Attrs a;
    if (!accept('[')) return a;
    if (accept(']')) return a;
    do {
      Attr at;
      at.name = ident();
      if (accept('(')) {
        at.hasArg = true;
        // Has to be noted before rawArg, which removes the quotes.
        at.isString = peek() == '"';
        at.arg = rawArg();
      }
      a.list.push_back(at);
    } while (accept(','));
    expect(']');
    return a;
  }

  void item(bool inLibrary) {
    Attrs a = attrs();
    int line = line_;
    std::string kw = peekIdent();
    if (kw.empty()) {
      if (accept(';')) return;
      fail("unexpected character '" + std::string(1, peek()) + "'");
    }
    pos_ += kw.size();
    if (kw == "import") {
      quoted();
      while (accept(',')) quoted();
      expect(';');
    } else if (kw == "importlib") {
      expect('(');
      quoted();
      expect(')');
      expect(';');
    } else if (kw == "library") {
      if (inLibrary || !file_->libraryName.empty()) fail("only one library block is allowed");
      file_->libraryName = ident();
      file_->libraryAttrs = a;
      expect('{');
      while (!accept('}')) {
        // accept has already skipped blanks, so being at the end here means the closing brace is
        // missing.
        if (pos_ >= s_.size()) fail("unterminated library");
        item(true);
      }
      accept(';');
    } else if (kw == "interface" || kw == "dispinterface") {
      interfaceDef(a, kw == "dispinterface", line);
    } else if (kw == "coclass") {
      coclass(a, line);
    } else if (kw == "typedef") {
      typedefEnum(line);
    } else {
      fail("unknown item '" + kw + "'");
    }
  }

  void interfaceDef(const Attrs& a, bool disp, int line) {
    std::string name = ident();
    Interface* existing = file_->findInterface(name);
    // A forward declaration adds an entry only for a new name; after a definition or an earlier
    // declaration it changes nothing.
    if (accept(';')) {  // forward declaration
      if (!existing) {
        Interface i;
        i.name = name;
        i.dispinterface = disp;
        i.line = line;
        file_->interfaces.push_back(i);
      }
      return;
    }
    if (existing && !existing->forwardOnly) fail("interface " + name + " defined twice");
    Interface def;
    def.attrs = a;
    def.name = name;
    def.dispinterface = disp;
    def.forwardOnly = false;
    def.line = line;
    if (!disp) {
      expect(':');
      def.base = ident();
    }
    expect('{');
    while (!accept('}')) {
      if (pos_ >= s_.size()) fail("unterminated interface " + name);
      if (disp && (acceptWord("properties") || acceptWord("methods"))) {
        expect(':');
        continue;
      }
      def.methods.push_back(method());
    }
    accept(';');
    // The definition replaces the forward entry in place, so the interface keeps the position of
    // its first mention. The pointer is still good because reading the body adds nothing to
    // interfaces.
    if (existing) {
      *existing = def;
    } else {
      file_->interfaces.push_back(def);
    }
  }

  Method method() {
    Method m;
    m.attrs = attrs();
    m.line = line_;
    m.ret = ident();
    m.name = ident();
    expect('(');
    if (!accept(')')) {
      // "(void)" means no parameters, while "(void* p)" starts a real one. If no ')' follows the
      // word, position and line both go back, since accept may have crossed newlines that would
      // otherwise be counted twice.
      if (peekIdent() == "void") {
        size_t save = pos_;
        int saveLine = line_;
        pos_ += 4;
        if (!accept(')')) {
          pos_ = save;
          line_ = saveLine;
        } else {
          expect(';');
          return m;
        }
      }
      do {
        Param p;
        p.attrs = attrs();
        p.line = line_;
        p.type = ident();
        if (p.type == "const") p.type = ident();
        while (accept('*')) ++p.pointers;
        // The name is optional: "long" alone gives a parameter with a type and an empty name.
        if (identStart(peek())) p.name = ident();
        m.params.push_back(p);
      } while (accept(','));
      expect(')');
    }
    expect(';');
    return m;
  }

  void coclass(const Attrs& a, int line) {
    Coclass c;
    c.attrs = a;
    c.line = line;
    c.name = ident();
    expect('{');
    while (!accept('}')) {
      if (pos_ >= s_.size()) fail("unterminated coclass " + c.name);
      CoclassItem it;
      it.attrs = attrs();
      std::string kw = ident();
      if (kw != "interface" && kw != "dispinterface") fail("expected interface in coclass " + c.name);
      it.dispinterface = kw == "dispinterface";
      it.name = ident();
      expect(';');
      c.items.push_back(it);
    }
    accept(';');
    file_->coclasses.push_back(c);
  }

  // Base 0 lets the prefix choose the radix: 0x10 is 16, 010 is 8 and 10 is 10.
  int64_t number() {
    skip();
    const char* b = s_.c_str() + pos_;
    char* e = nullptr;
    long long v = std::strtoll(b, &e, 0);
    if (e == b) fail("expected a number");
    pos_ += static_cast<size_t>(e - b);
    return v;
  }

  void typedefEnum(int line) {
    Enum en;
    en.line = line;
    en.attrs = attrs();
    if (!acceptWord("enum")) fail("only typedef enum is supported");
    // The tag after enum is optional and not stored; the enumeration takes the name that follows
    // the closing brace.
    std::string tag = peekIdent();
    if (!tag.empty()) pos_ += tag.size();
    expect('{');
    int64_t next = 0;
    while (!accept('}')) {
      Attrs ia = attrs();
      Enumerator it;
      it.name = ident();
      if (const Attr* h = ia.find("helpstring")) it.help = h->arg;
      if (accept('=')) {
        bool neg = accept('-');
        it.value = number();
        if (neg) it.value = -it.value;
      } else {
        it.value = next;
      }
      // An enumerator without a value continues from the one before: {A, B = 5, C} gives 0, 5 and
      // 6.
      next = it.value + 1;
      en.items.push_back(it);
      // After a comma the loop tests for '}' again, which permits a trailing comma; without one
      // the list must end here.
      if (!accept(',')) {
        expect('}');
        break;
      }
    }
    en.name = ident();
    expect(';');
    if (file_->findEnum(en.name)) fail("enumeration " + en.name + " defined twice");
    file_->enums.push_back(en);
  }

  std::string path_;
  // A reference, not a copy: the text must outlive the parser, as it does within parse.
  const std::string& s_;
  size_t pos_ = 0;
  int line_ = 1;
  File* file_ = nullptr;
};

}  // namespace

File parse(const std::string& path, const std::string& text) { return Parser(path, text).run(); }

// Accepts exactly 36 characters, without braces or blanks around them; other input gives nullopt.
std::optional<Guid> parseGuid(const std::string& s) {
  // 8-4-4-4-12 hexadecimal digits
  static const int groups[] = {8, 4, 4, 4, 12};
  std::string hex;
  size_t p = 0;
  for (int g = 0; g < 5; ++g) {
    for (int i = 0; i < groups[g]; ++i, ++p) {
      if (p >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[p]))) return std::nullopt;
      hex += s[p];
    }
    if (g < 4) {
      if (p >= s.size() || s[p] != '-') return std::nullopt;
      ++p;
    }
  }
  if (p != s.size()) return std::nullopt;
  // hex now holds the 32 digits without dashes, so the offsets count digits only. The last byte, i
  // = 7, reads digits 30 and 31.
  auto num = [&](size_t off, size_t len) { return std::strtoull(hex.substr(off, len).c_str(), nullptr, 16); };
  Guid g;
  g.d1 = static_cast<uint32_t>(num(0, 8));
  g.d2 = static_cast<uint16_t>(num(8, 4));
  g.d3 = static_cast<uint16_t>(num(12, 4));
  for (int i = 0; i < 8; ++i) g.d4[i] = static_cast<uint8_t>(num(16 + 2 * i, 2));
  return g;
}

}  // namespace idl
