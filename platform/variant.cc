// VARIANT lifetime, copying and type conversion.
//
// Conversions work on a borrowed view of the source (VT_BYREF dereferenced)
// and build the result in a local VARIANT that owns its resources; dest is
// cleared and overwritten only once the result exists, so a failed
// conversion leaves dest as it was and dest may be the source itself.
//
// Text is produced and parsed in the C locale whatever the process locale:
// the values travel between processes and into files, where a decimal comma
// picked up from the environment would corrupt them.

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "kx/calendar.h"
#include "kx/oleauto.h"
#include "kx/utf.h"
#include "vartype.h"

namespace {

bool IsPlainType(VARTYPE t) {
  switch (t) {
    case VT_EMPTY: case VT_NULL: case VT_I2: case VT_I4: case VT_R4: case VT_R8: case VT_CY:
    case VT_DATE: case VT_BSTR: case VT_DISPATCH: case VT_ERROR: case VT_BOOL: case VT_UNKNOWN:
    case VT_DECIMAL: case VT_I1: case VT_UI1: case VT_UI2: case VT_UI4: case VT_I8: case VT_UI8:
    case VT_INT: case VT_UINT:
      return true;
    default:
      return false;
  }
}

HRESULT ValidateVartype(VARTYPE vt) {
  if (vt & ~(VT_TYPEMASK | VT_ARRAY | VT_BYREF)) return DISP_E_BADVARTYPE;
  const VARTYPE base = vt & VT_TYPEMASK;
  if (vt & (VT_ARRAY | VT_BYREF)) {
    if (base == VT_EMPTY || base == VT_NULL) return DISP_E_BADVARTYPE;
    return (base == VT_VARIANT || IsPlainType(base)) ? S_OK : DISP_E_BADVARTYPE;
  }
  return IsPlainType(base) ? S_OK : DISP_E_BADVARTYPE;
}

// A null BSTR, the empty string, is copied as an allocated empty string:
// whoever receives a copy may rely on holding a string of its own.
BSTR CopyBstr(BSTR s, HRESULT* hr) {
  BSTR copy = SysAllocStringByteLen(reinterpret_cast<const char*>(s), SysStringByteLen(s));
  if (copy == nullptr) *hr = E_OUTOFMEMORY;
  return copy;
}

// A view of src with VT_BYREF resolved: the value is copied bitwise, so any
// BSTR, interface or array in it is still owned by the source.
HRESULT Dereference(const VARIANT* src, VARIANT* view) {
  HRESULT hr = ValidateVartype(src->vt);
  if (FAILED(hr)) return hr;
  if (src->vt == (VT_VARIANT | VT_BYREF)) {
    src = src->pvarVal;
    if (src == nullptr) return E_INVALIDARG;
    hr = ValidateVartype(src->vt);
    if (FAILED(hr)) return hr;
    // One level of indirection is all the type allows.
    if (src->vt == (VT_VARIANT | VT_BYREF)) return DISP_E_BADVARTYPE;
  }
  if (!(src->vt & VT_BYREF)) {
    *view = *src;
    return S_OK;
  }
  if (src->byref == nullptr) return E_INVALIDARG;
  const VARTYPE base = src->vt & ~VT_BYREF;
  VariantInit(view);
  view->vt = base;
  if (base & VT_ARRAY) {
    view->parray = *static_cast<SAFEARRAY* const*>(src->byref);
    return S_OK;
  }
  const uint32_t size = kx::VartypeSize(base);
  if (size == 0 || size > sizeof(view->llVal)) return DISP_E_BADVARTYPE;
  std::memcpy(&view->llVal, src->byref, size);
  return S_OK;
}

// ---- Numbers -------------------------------------------------------------

struct Number {
  enum Kind { kSigned, kUnsigned, kReal } kind = kSigned;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;

  static Number Signed(int64_t v) { return {kSigned, v, 0, 0}; }
  static Number Unsigned(uint64_t v) { return {kUnsigned, 0, v, 0}; }
  static Number Real(double v) { return {kReal, 0, 0, v}; }
  bool IsZero() const { return kind == kSigned ? i == 0 : kind == kUnsigned ? u == 0 : d == 0; }
};

// Half-way cases go to the even neighbour, as the platform rounds, so that
// 0.5 and 1.5 do not both move the same way. Done by hand rather than with
// nearbyint so that a changed floating-point rounding mode cannot alter it.
double RoundHalfEven(double d) {
  double f = std::floor(d);
  const double diff = d - f;
  if (diff > 0.5 || (diff == 0.5 && std::fmod(f, 2.0) != 0)) f += 1;
  return f;
}

template <typename T>
HRESULT ToInteger(const Number& n, T* out) {
  switch (n.kind) {
    case Number::kSigned:
      if (!std::in_range<T>(n.i)) return DISP_E_OVERFLOW;
      *out = static_cast<T>(n.i);
      return S_OK;
    case Number::kUnsigned:
      if (!std::in_range<T>(n.u)) return DISP_E_OVERFLOW;
      *out = static_cast<T>(n.u);
      return S_OK;
    case Number::kReal: {
      const double r = RoundHalfEven(n.d);
      // [min, 2^digits) holds exactly the representable values and both ends
      // are exact doubles; NaN fails both comparisons.
      const double lo = static_cast<double>(std::numeric_limits<T>::min());
      const double hi = std::ldexp(1.0, std::numeric_limits<T>::digits);
      if (!(r >= lo && r < hi)) return DISP_E_OVERFLOW;
      *out = static_cast<T>(r);
      return S_OK;
    }
  }
  return DISP_E_OVERFLOW;
}

double ToDouble(const Number& n) {
  switch (n.kind) {
    case Number::kSigned: return static_cast<double>(n.i);
    case Number::kUnsigned: return static_cast<double>(n.u);
    case Number::kReal: return n.d;
  }
  return 0;
}

// ---- Dates ---------------------------------------------------------------
// DATE counts days from 1899-12-30; the fraction is the time of day, taken
// as a magnitude also for dates before the epoch (-1.25 is 1899-12-29 06:00).

constexpr double kMinDate = -657434.0;  // 0100-01-01
constexpr double kMaxDate = 2958466.0;  // 10000-01-01, exclusive

const int64_t kDateEpoch = -kx::kUnixEpochDate;  // 1899-12-30 in days since 1970-01-01

// "YYYY-MM-DD", "HH:MM:SS" or both, whichever parts are not zero.
std::string FormatDate(double date) {
  if (!(date >= kMinDate && date < kMaxDate)) return {};
  int64_t day = static_cast<int64_t>(std::trunc(date));
  int64_t secs = std::llround(std::fabs(date - static_cast<double>(day)) * 86400.0);
  if (secs >= 86400) {
    secs -= 86400;
    day += 1;
  }
  char buf[32];
  std::string out;
  if (day != 0 || secs == 0) {
    int64_t y;
    int m, d;
    kx::CivilFromDays(day + kDateEpoch, &y, &m, &d);
    std::snprintf(buf, sizeof(buf), "%04lld-%02d-%02d", static_cast<long long>(y), m, d);
    out = buf;
  }
  if (secs != 0) {
    std::snprintf(buf, sizeof(buf), "%02d:%02d:%02d", static_cast<int>(secs / 3600),
                  static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
    if (!out.empty()) out += ' ';
    out += buf;
  }
  return out;
}

// At least min and at most max digits at *pos.
bool ReadDigits(std::string_view s, size_t* pos, size_t min, size_t max, unsigned* value) {
  unsigned v = 0;
  size_t n = 0;
  while (n < max && *pos + n < s.size() && s[*pos + n] >= '0' && s[*pos + n] <= '9') {
    v = v * 10 + static_cast<unsigned>(s[*pos + n] - '0');
    ++n;
  }
  if (n < min) return false;
  *pos += n;
  *value = v;
  return true;
}

bool Expect(std::string_view s, size_t* pos, char c) {
  if (*pos >= s.size() || s[*pos] != c) return false;
  ++*pos;
  return true;
}

// Accepts what FormatDate writes, 'T' between date and time, and month,
// day, hour, minute and second with one digit or two: "1970-1-13", "3:5".
// The year always has four digits, so that no two-digit year needs a century.
bool ParseDate(std::string_view s, double* date) {
  size_t pos = 0;
  int64_t days = 0;
  bool have_date = false;
  unsigned y, mo, d;
  if (s.size() > 4 && s[4] == '-') {
    if (!ReadDigits(s, &pos, 4, 4, &y) || !Expect(s, &pos, '-') ||
        !ReadDigits(s, &pos, 1, 2, &mo) || !Expect(s, &pos, '-') ||
        !ReadDigits(s, &pos, 1, 2, &d)) {
      return false;
    }
    if (y < 100 || mo < 1 || mo > 12 || d < 1) return false;
    // A day past the month's end would roll into the next month.
    const int next_y = mo == 12 ? static_cast<int>(y) + 1 : static_cast<int>(y);
    const int next_m = mo == 12 ? 1 : static_cast<int>(mo) + 1;
    const int64_t at = kx::DaysFromCivil(y, static_cast<int>(mo), static_cast<int>(d));
    if (at >= kx::DaysFromCivil(next_y, next_m, 1)) return false;
    days = at - kDateEpoch;
    have_date = true;
    if (pos == s.size()) {
      *date = static_cast<double>(days);
      return true;
    }
    if (s[pos] != ' ' && s[pos] != 'T') return false;
    ++pos;
  }
  unsigned h, mi, sec = 0;
  if (!ReadDigits(s, &pos, 1, 2, &h) || !Expect(s, &pos, ':') ||
      !ReadDigits(s, &pos, 1, 2, &mi)) {
    return false;
  }
  if (pos < s.size() && (!Expect(s, &pos, ':') || !ReadDigits(s, &pos, 1, 2, &sec))) {
    return false;
  }
  if (pos != s.size() || h > 23 || mi > 59 || sec > 59) return false;
  const double t = (h * 3600.0 + mi * 60.0 + sec) / 86400.0;
  if (!have_date) days = 0;
  *date = days >= 0 ? static_cast<double>(days) + t : static_cast<double>(days) - t;
  return true;
}

// ---- Text ----------------------------------------------------------------

std::string_view TrimBlanks(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Plain decimal notation only: optional sign, digits with at most one point,
// optional exponent. Words such as "inf" or "nan" are not numbers here.
HRESULT ParseNumber(std::string_view s, Number* n) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  size_t pos = 0, mantissa_digits = 0;
  bool point = false;
  for (; pos < s.size(); ++pos) {
    if (s[pos] >= '0' && s[pos] <= '9') {
      ++mantissa_digits;
    } else if (s[pos] == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (mantissa_digits == 0) return DISP_E_TYPEMISMATCH;
  const bool integral = !point && pos == s.size();
  if (pos < s.size()) {
    if (s[pos] != 'e' && s[pos] != 'E') return DISP_E_TYPEMISMATCH;
    ++pos;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) ++pos;
    const size_t exp_start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == exp_start || pos != s.size()) return DISP_E_TYPEMISMATCH;
  }
  if (integral) {
    uint64_t u;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), u);
    if (r.ec == std::errc()) {
      if (!negative) {
        *n = Number::Unsigned(u);
        return S_OK;
      }
      if (u <= uint64_t{1} << 63) {
        *n = Number::Signed(static_cast<int64_t>(0 - u));
        return S_OK;
      }
    }
    // Too large for 64 bits: let the real path find the magnitude.
  }
  double d;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), d);
  if (r.ec == std::errc::result_out_of_range) return DISP_E_OVERFLOW;
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return DISP_E_TYPEMISMATCH;
  *n = Number::Real(negative ? -d : d);
  return S_OK;
}

// The text of a BSTR as ASCII, or false if it has any other character (no
// number or date contains one).
bool AsciiText(BSTR s, std::string* out) {
  out->clear();
  const uint32_t n = SysStringLen(s);
  for (uint32_t i = 0; i < n; ++i) {
    if (s[i] == 0 || s[i] > 0x7F) return false;
    out->push_back(static_cast<char>(s[i]));
  }
  return true;
}

HRESULT NumberFromText(BSTR s, VARTYPE target, Number* n) {
  std::string text;
  if (!AsciiText(s, &text)) return DISP_E_TYPEMISMATCH;
  const std::string_view t = TrimBlanks(text);
  if (target == VT_BOOL) {
    if (kx::EqualsIgnoreCase(t, "true")) {
      *n = Number::Signed(VARIANT_TRUE);
      return S_OK;
    }
    if (kx::EqualsIgnoreCase(t, "false")) {
      *n = Number::Signed(VARIANT_FALSE);
      return S_OK;
    }
  }
  if (target == VT_DATE) {
    double d;
    if (!ParseDate(t, &d)) return DISP_E_TYPEMISMATCH;
    *n = Number::Real(d);
    return S_OK;
  }
  return ParseNumber(t, n);
}

HRESULT ToNumber(const VARIANT& v, VARTYPE target, Number* n) {
  switch (v.vt) {
    case VT_EMPTY: *n = Number::Signed(0); return S_OK;
    case VT_I1: *n = Number::Signed(v.cVal); return S_OK;
    case VT_I2: *n = Number::Signed(v.iVal); return S_OK;
    case VT_I4: case VT_INT: *n = Number::Signed(v.lVal); return S_OK;
    case VT_I8: *n = Number::Signed(v.llVal); return S_OK;
    case VT_BOOL: *n = Number::Signed(v.boolVal); return S_OK;
    case VT_UI1: *n = Number::Unsigned(v.bVal); return S_OK;
    case VT_UI2: *n = Number::Unsigned(v.uiVal); return S_OK;
    case VT_UI4: case VT_UINT: *n = Number::Unsigned(v.ulVal); return S_OK;
    case VT_UI8: *n = Number::Unsigned(v.ullVal); return S_OK;
    case VT_R4: *n = Number::Real(v.fltVal); return S_OK;
    case VT_R8: case VT_DATE: *n = Number::Real(v.dblVal); return S_OK;
    case VT_BSTR: return NumberFromText(v.bstrVal, target, n);
    default: return DISP_E_TYPEMISMATCH;
  }
}

HRESULT FromNumber(const Number& n, VARTYPE vt, VARIANT* out) {
  HRESULT hr = DISP_E_TYPEMISMATCH;
  switch (vt) {
    case VT_I1: hr = ToInteger(n, &out->cVal); break;
    case VT_UI1: hr = ToInteger(n, &out->bVal); break;
    case VT_I2: hr = ToInteger(n, &out->iVal); break;
    case VT_UI2: hr = ToInteger(n, &out->uiVal); break;
    case VT_I4: case VT_INT: hr = ToInteger(n, &out->lVal); break;
    case VT_UI4: case VT_UINT: hr = ToInteger(n, &out->ulVal); break;
    case VT_I8: hr = ToInteger(n, &out->llVal); break;
    case VT_UI8: hr = ToInteger(n, &out->ullVal); break;
    case VT_BOOL:
      out->boolVal = n.IsZero() ? VARIANT_FALSE : VARIANT_TRUE;
      hr = S_OK;
      break;
    case VT_R4: {
      const double d = ToDouble(n);
      if (std::isfinite(d) && std::fabs(d) > FLT_MAX) return DISP_E_OVERFLOW;
      out->fltVal = static_cast<float>(d);
      hr = S_OK;
      break;
    }
    case VT_R8:
      out->dblVal = ToDouble(n);
      hr = S_OK;
      break;
    case VT_DATE: {
      const double d = ToDouble(n);
      if (!(d >= kMinDate && d < kMaxDate)) return DISP_E_OVERFLOW;
      out->date = d;
      hr = S_OK;
      break;
    }
    default:
      break;
  }
  if (SUCCEEDED(hr)) out->vt = vt;
  return hr;
}

// The text of a real at the type's precision (15 significant digits for a
// double, 7 for a float), rounded half away from zero, trailing zeros
// dropped. It is written without exponent while that takes fewer digits
// before the point than the precision and at most the precision after it;
// otherwise as d.dddE+XX:
//   3.5 -> "3.5", 5.6789e-5 -> "0.000056789", 5.6789e-11 -> "0.000000000056789",
//   5.6789e-12 -> "5.6789E-12", 1/70 -> "1.42857142857143E-02", 1e15 -> "1E+15".
// These are the texts clients of the platform's variant conversion know.
std::string FormatReal(double v, int precision) {
  if (v == 0) return "0";  // no "-0"
  char buf[96];
  if (!std::isfinite(v)) {
    return std::string(buf, std::to_chars(buf, buf + sizeof(buf), v).ptr);
  }
  // Forty digits decide the rounding: only a value closer than that to a
  // half-way point could be rounded the other way.
  const auto r = std::to_chars(buf, buf + sizeof(buf), std::fabs(v),
                               std::chars_format::scientific, 40);
  const std::string_view all(buf, static_cast<size_t>(r.ptr - buf));
  const size_t e_at = all.find('e');
  int exponent = 0;
  std::from_chars(all.data() + e_at + 1 + (all[e_at + 1] == '+'), all.data() + all.size(),
                  exponent);
  std::string digits;
  for (char c : all.substr(0, e_at)) {
    if (c != '.') digits.push_back(c);
  }
  const bool up = digits[static_cast<size_t>(precision)] >= '5';
  digits.resize(static_cast<size_t>(precision));
  if (up) {
    size_t i = digits.size();
    while (i > 0 && digits[i - 1] == '9') digits[--i] = '0';
    if (i == 0) {
      digits.insert(digits.begin(), '1');
      digits.pop_back();
      ++exponent;
    } else {
      ++digits[i - 1];
    }
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  const int n = static_cast<int>(digits.size());
  std::string out = v < 0 ? "-" : "";
  if (exponent >= 0 && exponent < precision) {
    if (n <= exponent) digits.append(static_cast<size_t>(exponent + 1 - n), '0');
    out += digits.substr(0, static_cast<size_t>(exponent) + 1);
    if (n > exponent + 1) out += "." + digits.substr(static_cast<size_t>(exponent) + 1);
  } else if (exponent < 0 && -exponent - 1 + n <= precision) {
    out += "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
  } else {
    out += digits.substr(0, 1);
    if (n > 1) out += "." + digits.substr(1);
    const int magnitude = exponent < 0 ? -exponent : exponent;
    out += exponent < 0 ? "E-" : "E+";
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
  }
  return out;
}

template <typename T>
std::string FormatInteger(T v) {
  char buf[24];
  return std::string(buf, std::to_chars(buf, buf + sizeof(buf), v).ptr);
}

HRESULT ToText(const VARIANT& v, uint16_t flags, VARIANT* out) {
  std::string text;
  switch (v.vt) {
    case VT_EMPTY: break;
    case VT_BOOL:
      if (flags & VARIANT_ALPHABOOL) {
        text = v.boolVal ? "True" : "False";
      } else {
        text = v.boolVal ? "-1" : "0";
      }
      break;
    case VT_I1: text = FormatInteger(int{v.cVal}); break;
    case VT_I2: text = FormatInteger(v.iVal); break;
    case VT_I4: case VT_INT: text = FormatInteger(v.lVal); break;
    case VT_I8: text = FormatInteger(v.llVal); break;
    case VT_UI1: text = FormatInteger(unsigned{v.bVal}); break;
    case VT_UI2: text = FormatInteger(v.uiVal); break;
    case VT_UI4: case VT_UINT: text = FormatInteger(v.ulVal); break;
    case VT_UI8: text = FormatInteger(v.ullVal); break;
    case VT_R4: text = FormatReal(v.fltVal, 7); break;
    case VT_R8: text = FormatReal(v.dblVal, 15); break;
    case VT_DATE:
      text = FormatDate(v.date);
      if (text.empty()) return DISP_E_OVERFLOW;
      break;
    default:
      return DISP_E_TYPEMISMATCH;
  }
  // The text is ASCII, so each byte is one UTF-16 code unit.
  const std::u16string wide(text.begin(), text.end());
  out->bstrVal = SysAllocStringLen(wide.data(), static_cast<uint32_t>(wide.size()));
  if (out->bstrVal == nullptr) return E_OUTOFMEMORY;
  out->vt = VT_BSTR;
  return S_OK;
}

HRESULT Convert(const VARIANT& from, uint16_t flags, VARTYPE vt, VARIANT* out) {
  if (from.vt == vt) return VariantCopy(out, &from);
  if ((from.vt | vt) & VT_ARRAY) return DISP_E_TYPEMISMATCH;
  if (vt == VT_EMPTY) return S_OK;  // out is already empty
  if (vt == VT_NULL) {
    if (from.vt != VT_EMPTY) return DISP_E_TYPEMISMATCH;
    out->vt = VT_NULL;
    return S_OK;
  }
  if (vt == VT_BSTR) return ToText(from, flags, out);
  Number n;
  const HRESULT hr = ToNumber(from, vt, &n);
  if (FAILED(hr)) return hr;
  return FromNumber(n, vt, out);
}

}  // namespace

extern "C" {

void VariantInit(VARIANT* v) {
  if (v == nullptr) return;
  v->vt = VT_EMPTY;
  v->wReserved1 = v->wReserved2 = v->wReserved3 = 0;
}

HRESULT VariantClear(VARIANT* v) {
  if (v == nullptr) return E_INVALIDARG;
  const HRESULT hr = ValidateVartype(v->vt);
  if (FAILED(hr)) return hr;
  if (v->vt & VT_BYREF) {
    // The referenced value belongs to whoever made the reference.
  } else if (v->vt & VT_ARRAY) {
    const HRESULT destroyed = SafeArrayDestroy(v->parray);
    if (FAILED(destroyed)) return destroyed;
  } else if (v->vt == VT_BSTR) {
    SysFreeString(v->bstrVal);
  } else if (v->vt == VT_UNKNOWN || v->vt == VT_DISPATCH) {
    if (v->punkVal) v->punkVal->Release();
  }
  VariantInit(v);
  v->llVal = 0;
  return S_OK;
}

HRESULT VariantCopy(VARIANT* dest, const VARIANT* src) {
  if (dest == nullptr || src == nullptr) return E_INVALIDARG;
  if (dest == src) return S_OK;
  HRESULT hr = ValidateVartype(src->vt);
  if (FAILED(hr)) return hr;
  // Build the copy before releasing dest: src may live inside what dest owns.
  VARIANT copy = *src;
  if (!(src->vt & VT_BYREF)) {
    if (src->vt & VT_ARRAY) {
      hr = SafeArrayCopy(src->parray, &copy.parray);
    } else if (src->vt == VT_BSTR) {
      copy.bstrVal = CopyBstr(src->bstrVal, &hr);
    } else if (src->vt == VT_UNKNOWN || src->vt == VT_DISPATCH) {
      if (copy.punkVal) copy.punkVal->AddRef();
    }
    if (FAILED(hr)) return hr;
  }
  hr = VariantClear(dest);
  if (FAILED(hr)) {
    VariantClear(&copy);
    return hr;
  }
  *dest = copy;
  return S_OK;
}

HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, uint16_t flags, VARTYPE vt) {
  if (dest == nullptr || src == nullptr) return E_INVALIDARG;
  if (vt & VT_BYREF) return DISP_E_BADVARTYPE;
  HRESULT hr = ValidateVartype(vt);
  if (FAILED(hr)) return hr;
  VARIANT view;
  hr = Dereference(src, &view);
  if (FAILED(hr)) return hr;
  VARIANT result;
  VariantInit(&result);
  result.llVal = 0;
  hr = Convert(view, flags, vt, &result);
  if (FAILED(hr)) return hr;
  hr = VariantClear(dest);
  if (FAILED(hr)) {
    VariantClear(&result);
    return hr;
  }
  *dest = result;
  return S_OK;
}

}  // extern "C"
