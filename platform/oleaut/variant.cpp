// VARIANT functions: init, clear, deep copy, removal of a reference level,
// type conversion and exact BSTR comparison.
#include "rynplat/com.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool IsValidBase(VARTYPE t) {
  switch (t) {
    case VT_EMPTY: case VT_NULL: case VT_I2: case VT_I4: case VT_R4: case VT_R8: case VT_CY: case VT_DATE:
    case VT_BSTR: case VT_DISPATCH: case VT_ERROR: case VT_BOOL: case VT_VARIANT: case VT_UNKNOWN:
    case VT_I1: case VT_UI1: case VT_UI2: case VT_UI4: case VT_I8: case VT_UI8: case VT_INT: case VT_UINT:
      return true;
    default:
      return false;
  }
}

BSTR CopyBstr(BSTR s) {
  return SysAllocStringByteLen(reinterpret_cast<const char*>(s), SysStringByteLen(s));
}

// Deep copy of src into out, which is overwritten without being cleared.
HRESULT CopyInto(VARIANT* out, const VARIANT* src) {
  const VARTYPE vt = src->vt;
  const VARTYPE base = vt & VT_TYPEMASK;
  if ((vt & ~(VT_TYPEMASK | VT_BYREF | VT_ARRAY)) != 0 || !IsValidBase(base) ||
      (base == VT_VARIANT && !(vt & (VT_BYREF | VT_ARRAY))))
    return DISP_E_BADVARTYPE;
  *out = *src;
  if (vt & VT_BYREF) return S_OK;
  if (vt & VT_ARRAY) {
    const HRESULT hr = SafeArrayCopy(src->parray, &out->parray);
    if (FAILED(hr)) {
      out->vt = VT_EMPTY;
      return hr;
    }
    return S_OK;
  }
  if (vt == VT_BSTR && src->bstrVal) {
    out->bstrVal = CopyBstr(src->bstrVal);
    if (!out->bstrVal) {
      out->vt = VT_EMPTY;
      return E_OUTOFMEMORY;
    }
  } else if ((vt == VT_DISPATCH || vt == VT_UNKNOWN) && src->punkVal) {
    src->punkVal->AddRef();
  }
  return S_OK;
}

void Assign(VARIANT* dst, VARIANT* value) {
  VariantClear(dst);
  *dst = *value;
}

// ---------------------------------------------------------------------------
// Numbers

struct Scalar {
  enum Kind { Int, UInt, Real, Cy } kind = Int;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
};

// Automation rounds to even: 1.5 -> 2, 2.5 -> 2, -2.5 -> -2.
double RoundEven(double d) {
  double r = std::floor(d);
  const double diff = d - r;
  if (diff > 0.5 || (diff == 0.5 && std::fmod(r, 2.0) != 0.0)) r += 1.0;
  return r;
}

std::string AsciiTrimmed(BSTR b, bool* ok) {
  std::string s;
  const UINT n = SysStringLen(b);
  *ok = true;
  for (UINT k = 0; k < n; ++k) {
    if (b[k] > 0x7F || b[k] == 0) {
      *ok = false;
      return s;
    }
    s.push_back(static_cast<char>(b[k]));
  }
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  size_t a = 0, e = s.size();
  while (a < e && blank(s[a])) ++a;
  while (e > a && blank(s[e - 1])) --e;
  return s.substr(a, e - a);
}

// Decimal text: optional sign, digits with an optional fraction and exponent,
// surrounded by optional blanks.
HRESULT ParseNumber(BSTR b, Scalar* out) {
  bool ok;
  const std::string s = AsciiTrimmed(b, &ok);
  if (!ok || s.empty()) return DISP_E_TYPEMISMATCH;
  size_t p = 0;
  bool negative = false;
  if (s[p] == '+' || s[p] == '-') negative = s[p++] == '-';
  const size_t mantissa = p;
  size_t digits = 0;
  while (p < s.size() && s[p] >= '0' && s[p] <= '9') ++p, ++digits;
  bool integral = true;
  if (p < s.size() && s[p] == '.') {
    integral = false;
    ++p;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') ++p, ++digits;
  }
  if (digits == 0) return DISP_E_TYPEMISMATCH;
  if (p < s.size() && (s[p] == 'e' || s[p] == 'E')) {
    integral = false;
    ++p;
    if (p < s.size() && (s[p] == '+' || s[p] == '-')) ++p;
    size_t expDigits = 0;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') ++p, ++expDigits;
    if (expDigits == 0) return DISP_E_TYPEMISMATCH;
  }
  if (p != s.size()) return DISP_E_TYPEMISMATCH;

  if (integral) {
    uint64_t v = 0;
    bool big = false;
    for (size_t k = mantissa; k < s.size(); ++k) {
      const uint64_t digit = static_cast<uint64_t>(s[k] - '0');
      if (v > (UINT64_MAX - digit) / 10) {
        big = true;
        break;
      }
      v = v * 10 + digit;
    }
    if (!big) {
      if (!negative) {
        if (v <= static_cast<uint64_t>(INT64_MAX)) {
          out->kind = Scalar::Int;
          out->i = static_cast<int64_t>(v);
        } else {
          out->kind = Scalar::UInt;
          out->u = v;
        }
        return S_OK;
      }
      if (v <= static_cast<uint64_t>(INT64_MAX) + 1) {
        out->kind = Scalar::Int;
        out->i = v == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(v);
        return S_OK;
      }
    }
  }
  double d = 0;
  const char* first = s.data() + mantissa;
  const auto r = std::from_chars(first, s.data() + s.size(), d);
  if (r.ec == std::errc::result_out_of_range) {
    // Too large overflows; too small is zero.
    const size_t ePos = s.find_first_of("eE");
    const bool tiny = ePos != std::string::npos && ePos + 1 < s.size() && s[ePos + 1] == '-';
    if (!tiny) return DISP_E_OVERFLOW;
    d = 0;
  } else if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
    return DISP_E_TYPEMISMATCH;
  }
  out->kind = Scalar::Real;
  out->d = negative ? -d : d;
  return S_OK;
}

HRESULT ScalarOf(const VARIANT* v, Scalar* s) {
  s->kind = Scalar::Int;
  switch (v->vt) {
    case VT_EMPTY: s->i = 0; return S_OK;
    case VT_I1: s->i = static_cast<int8_t>(v->cVal); return S_OK;
    case VT_I2: s->i = v->iVal; return S_OK;
    case VT_I4: s->i = v->lVal; return S_OK;
    case VT_I8: s->i = v->llVal; return S_OK;
    case VT_INT: s->i = v->intVal; return S_OK;
    case VT_UI1: s->i = v->bVal; return S_OK;
    case VT_UI2: s->i = v->uiVal; return S_OK;
    case VT_UI4: s->i = v->ulVal; return S_OK;
    case VT_UINT: s->i = v->uintVal; return S_OK;
    case VT_BOOL: s->i = v->boolVal; return S_OK;
    case VT_UI8:
      if (v->ullVal > static_cast<uint64_t>(INT64_MAX)) {
        s->kind = Scalar::UInt;
        s->u = v->ullVal;
      } else {
        s->i = static_cast<int64_t>(v->ullVal);
      }
      return S_OK;
    case VT_R4: s->kind = Scalar::Real; s->d = v->fltVal; return S_OK;
    case VT_R8: s->kind = Scalar::Real; s->d = v->dblVal; return S_OK;
    case VT_DATE: s->kind = Scalar::Real; s->d = v->date; return S_OK;
    case VT_CY: s->kind = Scalar::Cy; s->i = v->cyVal.int64; return S_OK;
    case VT_BSTR: return ParseNumber(v->bstrVal, s);
    default: return DISP_E_TYPEMISMATCH;
  }
}

double ToDouble(const Scalar& s) {
  switch (s.kind) {
    case Scalar::Int: return static_cast<double>(s.i);
    case Scalar::UInt: return static_cast<double>(s.u);
    case Scalar::Real: return s.d;
    case Scalar::Cy: return static_cast<double>(s.i) / 10000.0;
  }
  return 0;
}

HRESULT ToWide(const Scalar& s, __int128* out) {
  switch (s.kind) {
    case Scalar::Int: *out = s.i; return S_OK;
    case Scalar::UInt: *out = s.u; return S_OK;
    case Scalar::Real: {
      if (!std::isfinite(s.d)) return DISP_E_OVERFLOW;
      const double r = RoundEven(s.d);
      if (r < -9.3e18 || r > 1.9e19) return DISP_E_OVERFLOW;
      *out = static_cast<__int128>(r);
      return S_OK;
    }
    case Scalar::Cy: {
      int64_t q = s.i / 10000;
      const int64_t rem = s.i % 10000;
      if (rem > 5000 || (rem == 5000 && (q & 1))) ++q;
      if (rem < -5000 || (rem == -5000 && (q & 1))) --q;
      *out = q;
      return S_OK;
    }
  }
  return DISP_E_TYPEMISMATCH;
}

HRESULT ToInteger(const Scalar& s, __int128 lo, __int128 hi, __int128* out) {
  const HRESULT hr = ToWide(s, out);
  if (FAILED(hr)) return hr;
  return (*out < lo || *out > hi) ? DISP_E_OVERFLOW : S_OK;
}

// ---------------------------------------------------------------------------
// Dates: days since 1899-12-30; the fraction is the time of day, also for
// negative dates (-1.25 is 1899-12-29 06:00).

constexpr double kMinDate = -657434.0;  // 0100-01-01
constexpr double kMaxDate = 2958466.0;  // 10000-01-01, exclusive
constexpr int64_t kOleEpochFromUnix = 25569;

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

unsigned DaysInMonth(int64_t y, unsigned m) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

HRESULT FormatDate(double date, std::string* out) {
  if (!(date >= kMinDate && date < kMaxDate)) return DISP_E_OVERFLOW;
  double days = std::trunc(date);
  int64_t secs = std::llround(std::fabs(date - days) * 86400.0);
  if (secs >= 86400) {
    secs = 0;
    days += date < 0 ? -1 : 1;
  }
  char buf[64];
  out->clear();
  const int64_t whole = static_cast<int64_t>(days);
  if (whole != 0) {
    int64_t y;
    unsigned m, d;
    CivilFromDays(whole - kOleEpochFromUnix, &y, &m, &d);
    std::snprintf(buf, sizeof buf, "%u/%u/%lld", m, d, static_cast<long long>(y));
    *out = buf;
  }
  if (secs != 0 || whole == 0) {
    const int h = static_cast<int>(secs / 3600);
    std::snprintf(buf, sizeof buf, "%d:%02d:%02d %s", h % 12 == 0 ? 12 : h % 12, static_cast<int>(secs / 60 % 60),
                  static_cast<int>(secs % 60), h < 12 ? "AM" : "PM");
    if (!out->empty()) out->push_back(' ');
    *out += buf;
  }
  return S_OK;
}

// Date text: "M/D/Y", "Y-M-D" or "Y/M/D", optionally followed (after a blank
// or 'T') by "H:MM[:SS]" and AM/PM; or the time alone.
HRESULT ParseDate(BSTR b, double* out) {
  bool ok;
  const std::string s = AsciiTrimmed(b, &ok);
  if (!ok || s.empty()) return DISP_E_TYPEMISMATCH;
  size_t p = 0;
  auto number = [&](int* v, int* width) {
    *v = 0;
    *width = 0;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9' && *width < 6) *v = *v * 10 + (s[p++] - '0'), ++*width;
    return *width > 0;
  };
  auto skipBlanks = [&] {
    while (p < s.size() && s[p] == ' ') ++p;
  };
  bool haveDate = false;
  int64_t dayNumber = 0;
  int n1, w1;
  if (!number(&n1, &w1)) return DISP_E_TYPEMISMATCH;
  if (p < s.size() && (s[p] == '/' || s[p] == '-')) {
    const char sep = s[p++];
    int n2, w2, n3, w3;
    if (!number(&n2, &w2) || p >= s.size() || s[p] != sep) return DISP_E_TYPEMISMATCH;
    ++p;
    if (!number(&n3, &w3)) return DISP_E_TYPEMISMATCH;
    int y, m, d;
    if (w1 == 4) {
      y = n1, m = n2, d = n3;
    } else if (sep == '/') {
      m = n1, d = n2, y = n3;
      if (w3 <= 2) y += y < 30 ? 2000 : 1900;
    } else {
      return DISP_E_TYPEMISMATCH;
    }
    if (y < 100 || y > 9999 || m < 1 || m > 12 || d < 1 || static_cast<unsigned>(d) > DaysInMonth(y, m))
      return DISP_E_TYPEMISMATCH;
    dayNumber = DaysFromCivil(y, static_cast<unsigned>(m), static_cast<unsigned>(d)) + kOleEpochFromUnix;
    haveDate = true;
    if (p < s.size() && s[p] == 'T') ++p;
    skipBlanks();
    if (p == s.size()) {
      *out = static_cast<double>(dayNumber);
      return S_OK;
    }
    if (!number(&n1, &w1)) return DISP_E_TYPEMISMATCH;
  }
  // Time of day, n1 being the hour.
  if (p >= s.size() || s[p] != ':') return DISP_E_TYPEMISMATCH;
  ++p;
  int minute, wm, second = 0, ws;
  if (!number(&minute, &wm) || wm != 2) return DISP_E_TYPEMISMATCH;
  if (p < s.size() && s[p] == ':') {
    ++p;
    if (!number(&second, &ws) || ws != 2) return DISP_E_TYPEMISMATCH;
  }
  int hour = n1;
  skipBlanks();
  if (p < s.size()) {
    const std::string rest = s.substr(p);
    const bool am = rest == "AM" || rest == "am" || rest == "Am" || rest == "aM";
    const bool pm = rest == "PM" || rest == "pm" || rest == "Pm" || rest == "pM";
    if ((!am && !pm) || hour < 1 || hour > 12) return DISP_E_TYPEMISMATCH;
    hour = hour % 12 + (pm ? 12 : 0);
  }
  if (hour > 23 || minute > 59 || second > 59) return DISP_E_TYPEMISMATCH;
  const double frac = (hour * 3600 + minute * 60 + second) / 86400.0;
  if (!haveDate) {
    *out = frac;
  } else {
    *out = dayNumber >= 0 ? static_cast<double>(dayNumber) + frac : static_cast<double>(dayNumber) - frac;
  }
  return S_OK;
}

// ---------------------------------------------------------------------------
// Conversion of a value without reference level or object to target.

HRESULT MakeBstr(const std::string& ascii, VARIANT* out) {
  BSTR b = SysAllocStringLen(nullptr, static_cast<UINT>(ascii.size()));
  if (!b) return E_OUTOFMEMORY;
  for (size_t k = 0; k < ascii.size(); ++k) b[k] = static_cast<OLECHAR>(static_cast<unsigned char>(ascii[k]));
  out->vt = VT_BSTR;
  out->bstrVal = b;
  return S_OK;
}

std::string FormatReal(double d, int precision) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*G", precision, d);
  return buf;
}

HRESULT ToText(const VARIANT* in, USHORT flags, VARIANT* out) {
  char buf[64];
  switch (in->vt) {
    case VT_EMPTY:
      return MakeBstr("", out);
    case VT_BOOL:
      if (flags & (VARIANT_ALPHABOOL | VARIANT_LOCALBOOL)) return MakeBstr(in->boolVal ? "True" : "False", out);
      return MakeBstr(in->boolVal ? "-1" : "0", out);
    case VT_R4:
      return MakeBstr(FormatReal(in->fltVal, 7), out);
    case VT_R8:
      return MakeBstr(FormatReal(in->dblVal, 15), out);
    case VT_DATE: {
      std::string text;
      const HRESULT hr = FormatDate(in->date, &text);
      return FAILED(hr) ? hr : MakeBstr(text, out);
    }
    case VT_CY: {
      const int64_t v = in->cyVal.int64;
      const uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
      std::string text = v < 0 ? "-" : "";
      text += std::to_string(mag / 10000);
      unsigned frac = static_cast<unsigned>(mag % 10000);
      if (frac) {
        std::snprintf(buf, sizeof buf, ".%04u", frac);
        std::string f = buf;
        while (f.back() == '0') f.pop_back();
        text += f;
      }
      return MakeBstr(text, out);
    }
    default: {
      Scalar s;
      const HRESULT hr = ScalarOf(in, &s);
      if (FAILED(hr)) return hr;
      if (s.kind == Scalar::UInt) return MakeBstr(std::to_string(s.u), out);
      return MakeBstr(std::to_string(s.i), out);
    }
  }
}

bool EqualsNoCase(const std::string& a, const char* b) {
  if (a.size() != std::strlen(b)) return false;
  for (size_t k = 0; k < a.size(); ++k) {
    char c = a[k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != b[k]) return false;
  }
  return true;
}

HRESULT Coerce(VARIANT* in, USHORT flags, VARTYPE target, VARIANT* out) {
  const VARTYPE from = in->vt;
  if (from == target) {
    *out = *in;
    in->vt = VT_EMPTY;
    return S_OK;
  }
  if ((target & ~(VT_TYPEMASK | VT_ARRAY)) != 0 || !IsValidBase(target & VT_TYPEMASK) || target == VT_VARIANT)
    return DISP_E_BADVARTYPE;
  if (target == VT_EMPTY) {
    out->vt = VT_EMPTY;
    return S_OK;
  }
  if (target == VT_NULL) {
    if (from != VT_EMPTY) return DISP_E_TYPEMISMATCH;
    out->vt = VT_NULL;
    return S_OK;
  }
  if ((from & VT_ARRAY) || (target & VT_ARRAY) || from == VT_NULL || from == VT_ERROR || target == VT_ERROR)
    return DISP_E_TYPEMISMATCH;
  if (target == VT_UNKNOWN && from == VT_DISPATCH) {
    out->vt = VT_UNKNOWN;
    out->punkVal = in->pdispVal;
    in->vt = VT_EMPTY;  // the reference moves
    return S_OK;
  }
  if (target == VT_DISPATCH || target == VT_UNKNOWN || from == VT_DISPATCH || from == VT_UNKNOWN)
    return DISP_E_TYPEMISMATCH;

  if (target == VT_BSTR) return ToText(in, flags, out);

  if (target == VT_BOOL) {
    if (from == VT_BSTR) {
      bool ok;
      const std::string s = AsciiTrimmed(in->bstrVal, &ok);
      if (ok && EqualsNoCase(s, "true")) {
        out->vt = VT_BOOL;
        out->boolVal = VARIANT_TRUE;
        return S_OK;
      }
      if (ok && EqualsNoCase(s, "false")) {
        out->vt = VT_BOOL;
        out->boolVal = VARIANT_FALSE;
        return S_OK;
      }
    }
    Scalar s;
    const HRESULT hr = ScalarOf(in, &s);
    if (FAILED(hr)) return hr;
    bool nonzero = s.kind == Scalar::Real ? s.d != 0.0 : s.kind == Scalar::UInt ? s.u != 0 : s.i != 0;
    out->vt = VT_BOOL;
    out->boolVal = nonzero ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }

  if (target == VT_DATE) {
    double d;
    if (from == VT_BSTR) {
      const HRESULT hr = ParseDate(in->bstrVal, &d);
      if (FAILED(hr)) return hr;
    } else {
      Scalar s;
      const HRESULT hr = ScalarOf(in, &s);
      if (FAILED(hr)) return hr;
      d = ToDouble(s);
    }
    if (!(d >= kMinDate && d < kMaxDate)) return DISP_E_OVERFLOW;
    out->vt = VT_DATE;
    out->date = d;
    return S_OK;
  }

  Scalar s;
  HRESULT hr = ScalarOf(in, &s);
  if (FAILED(hr)) return hr;
  if (target == VT_R8 || target == VT_R4) {
    const double d = ToDouble(s);
    if (target == VT_R4) {
      if (std::isfinite(d) && std::fabs(d) > FLT_MAX) return DISP_E_OVERFLOW;
      out->vt = VT_R4;
      out->fltVal = static_cast<float>(d);
    } else {
      out->vt = VT_R8;
      out->dblVal = d;
    }
    return S_OK;
  }
  if (target == VT_CY) {
    __int128 v;
    if (s.kind == Scalar::Real) {
      if (!std::isfinite(s.d)) return DISP_E_OVERFLOW;
      const double r = RoundEven(s.d * 10000.0);
      if (r < -9.2e18 || r > 9.2e18) return DISP_E_OVERFLOW;
      v = static_cast<__int128>(r);
    } else if (s.kind == Scalar::Cy) {
      v = s.i;
    } else {
      v = (s.kind == Scalar::UInt ? static_cast<__int128>(s.u) : static_cast<__int128>(s.i)) * 10000;
    }
    if (v < INT64_MIN || v > INT64_MAX) return DISP_E_OVERFLOW;
    out->vt = VT_CY;
    out->cyVal.int64 = static_cast<int64_t>(v);
    return S_OK;
  }

  __int128 v;
  switch (target) {
    case VT_I1:
      if (FAILED(hr = ToInteger(s, INT8_MIN, INT8_MAX, &v))) return hr;
      out->cVal = static_cast<CHAR>(v);
      break;
    case VT_I2:
      if (FAILED(hr = ToInteger(s, INT16_MIN, INT16_MAX, &v))) return hr;
      out->iVal = static_cast<SHORT>(v);
      break;
    case VT_I4:
      if (FAILED(hr = ToInteger(s, INT32_MIN, INT32_MAX, &v))) return hr;
      out->lVal = static_cast<LONG>(v);
      break;
    case VT_INT:
      if (FAILED(hr = ToInteger(s, INT32_MIN, INT32_MAX, &v))) return hr;
      out->intVal = static_cast<INT>(v);
      break;
    case VT_I8:
      if (FAILED(hr = ToInteger(s, INT64_MIN, INT64_MAX, &v))) return hr;
      out->llVal = static_cast<LONGLONG>(v);
      break;
    case VT_UI1:
      if (FAILED(hr = ToInteger(s, 0, UINT8_MAX, &v))) return hr;
      out->bVal = static_cast<BYTE>(v);
      break;
    case VT_UI2:
      if (FAILED(hr = ToInteger(s, 0, UINT16_MAX, &v))) return hr;
      out->uiVal = static_cast<USHORT>(v);
      break;
    case VT_UI4:
      if (FAILED(hr = ToInteger(s, 0, UINT32_MAX, &v))) return hr;
      out->ulVal = static_cast<ULONG>(v);
      break;
    case VT_UINT:
      if (FAILED(hr = ToInteger(s, 0, UINT32_MAX, &v))) return hr;
      out->uintVal = static_cast<UINT>(v);
      break;
    case VT_UI8:
      if (FAILED(hr = ToInteger(s, 0, UINT64_MAX, &v))) return hr;
      out->ullVal = static_cast<ULONGLONG>(v);
      break;
    default:
      return DISP_E_BADVARTYPE;
  }
  out->vt = target;
  return S_OK;
}

// Replaces an object value by its default property (DISPID_VALUE), a few
// levels deep at most.
HRESULT ResolveDefaultValue(VARIANT* work, LCID lcid) {
  for (int depth = 0; depth < 4; ++depth) {
    if (work->vt != VT_DISPATCH) return S_OK;
    IDispatch* disp = work->pdispVal;
    if (!disp) return DISP_E_TYPEMISMATCH;
    DISPPARAMS none = {nullptr, nullptr, 0, 0};
    VARIANT result;
    VariantInit(&result);
    EXCEPINFO info;
    std::memset(&info, 0, sizeof info);
    UINT argErr = 0;
    const HRESULT hr = disp->Invoke(DISPID_VALUE, GUID_NULL, lcid, DISPATCH_PROPERTYGET, &none, &result, &info, &argErr);
    SysFreeString(info.bstrSource);
    SysFreeString(info.bstrDescription);
    SysFreeString(info.bstrHelpFile);
    if (FAILED(hr)) {
      VariantClear(&result);
      return DISP_E_TYPEMISMATCH;
    }
    VARIANT plain;
    VariantInit(&plain);
    const HRESULT hc = VariantCopyInd(&plain, &result);
    VariantClear(&result);
    if (FAILED(hc)) return hc;
    Assign(work, &plain);
  }
  return DISP_E_TYPEMISMATCH;
}

}  // namespace

extern "C" {

void VariantInit(VARIANT* v) {
  if (!v) return;
  v->vt = VT_EMPTY;
  v->wReserved1 = v->wReserved2 = v->wReserved3 = 0;
  v->rec.pvRecord = nullptr;
  v->rec.pRecInfo = nullptr;
}

HRESULT VariantClear(VARIANT* v) {
  if (!v) return E_INVALIDARG;
  const VARTYPE vt = v->vt;
  if (!(vt & VT_BYREF)) {
    if (vt & VT_ARRAY) {
      const HRESULT hr = SafeArrayDestroy(v->parray);
      if (FAILED(hr)) return hr;
    } else if (vt == VT_BSTR) {
      SysFreeString(v->bstrVal);
    } else if ((vt == VT_DISPATCH || vt == VT_UNKNOWN) && v->punkVal) {
      v->punkVal->Release();
    }
  }
  VariantInit(v);
  return S_OK;
}

HRESULT VariantCopy(VARIANT* dst, const VARIANT* src) {
  if (!dst || !src) return E_INVALIDARG;
  if (dst == src) return S_OK;
  VARIANT tmp;
  const HRESULT hr = CopyInto(&tmp, src);
  if (FAILED(hr)) return hr;
  Assign(dst, &tmp);
  return S_OK;
}

HRESULT VariantCopyInd(VARIANT* dst, const VARIANT* src) {
  if (!dst || !src) return E_INVALIDARG;
  if (!(src->vt & VT_BYREF)) return VariantCopy(dst, src);
  if (!src->byref) return E_INVALIDARG;
  const VARTYPE base = src->vt & ~VT_BYREF;
  VARIANT view;
  VariantInit(&view);
  view.vt = base;
  if (base & VT_ARRAY) {
    view.parray = *src->pparray;
  } else {
    switch (base) {
      case VT_VARIANT:
        if (src->pvarVal->vt & VT_BYREF) return E_INVALIDARG;
        view = *src->pvarVal;
        break;
      case VT_I1: view.cVal = *src->pcVal; break;
      case VT_UI1: view.bVal = *src->pbVal; break;
      case VT_I2: view.iVal = *src->piVal; break;
      case VT_UI2: view.uiVal = *src->puiVal; break;
      case VT_BOOL: view.boolVal = *src->pboolVal; break;
      case VT_I4: view.lVal = *src->plVal; break;
      case VT_UI4: view.ulVal = *src->pulVal; break;
      case VT_INT: view.intVal = *src->pintVal; break;
      case VT_UINT: view.uintVal = *src->puintVal; break;
      case VT_ERROR: view.scode = *src->pscode; break;
      case VT_R4: view.fltVal = *src->pfltVal; break;
      case VT_R8: view.dblVal = *src->pdblVal; break;
      case VT_DATE: view.date = *src->pdate; break;
      case VT_CY: view.cyVal = *src->pcyVal; break;
      case VT_I8: view.llVal = *src->pllVal; break;
      case VT_UI8: view.ullVal = *src->pullVal; break;
      case VT_BSTR: view.bstrVal = *src->pbstrVal; break;
      case VT_DISPATCH: view.pdispVal = *src->ppdispVal; break;
      case VT_UNKNOWN: view.punkVal = *src->ppunkVal; break;
      default: return DISP_E_BADVARTYPE;
    }
  }
  VARIANT tmp;
  const HRESULT hr = CopyInto(&tmp, &view);
  if (FAILED(hr)) return hr;
  Assign(dst, &tmp);
  return S_OK;
}

HRESULT VariantChangeTypeEx(VARIANT* dst, const VARIANT* src, LCID lcid, USHORT flags, VARTYPE vt) {
  if (!dst || !src) return E_INVALIDARG;
  VARIANT work;
  VariantInit(&work);
  HRESULT hr = VariantCopyInd(&work, src);
  if (FAILED(hr)) return hr;
  if (work.vt == VT_DISPATCH && vt != VT_DISPATCH && vt != VT_UNKNOWN) {
    hr = (flags & VARIANT_NOVALUEPROP) ? DISP_E_TYPEMISMATCH : ResolveDefaultValue(&work, lcid);
    if (FAILED(hr)) {
      VariantClear(&work);
      return hr;
    }
  }
  VARIANT out;
  VariantInit(&out);
  hr = Coerce(&work, flags, vt, &out);
  VariantClear(&work);
  if (FAILED(hr)) return hr;
  Assign(dst, &out);
  return S_OK;
}

HRESULT VariantChangeType(VARIANT* dst, const VARIANT* src, USHORT flags, VARTYPE vt) {
  return VariantChangeTypeEx(dst, src, LOCALE_USER_DEFAULT, flags, vt);
}

HRESULT VarBstrCmp(BSTR left, BSTR right, LCID lcid, ULONG flags) {
  const UINT a = SysStringLen(left);
  const UINT b = SysStringLen(right);
  const UINT n = a < b ? a : b;
  for (UINT k = 0; k < n; ++k) {
    if (left[k] != right[k]) return left[k] < right[k] ? VARCMP_LT : VARCMP_GT;
  }
  return a == b ? VARCMP_EQ : (a < b ? VARCMP_LT : VARCMP_GT);
}

}  // extern "C"
