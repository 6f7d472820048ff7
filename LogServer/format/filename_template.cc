// The parameter table and the walk over a FileName template.
//
// The table holds only the kernel handles; values are read afresh into a
// local list for each expansion, so no string outlives it and no lock is
// held while the kernel is called.
#include "format/filename_template.h"

#include <mutex>
#include <vector>

#include "format/parameter_format.h"
#include "kestrix/runtime.h"
#include "kx/bstr.h"
#include "kx/com_ptr.h"
#include "kx/utf.h"
#include "runtime/reporting.h"
#include "runtime/kernel_link.h"

namespace kxfmt {
namespace {

constexpr uint32_t kMsgWrongFormat = 0xE0730074;
constexpr uint32_t kMsgVariableNotFound = 0xE0730077;
constexpr size_t kMaxReferenceDigits = 8;

struct ParameterTable {
  std::mutex mu;               // guards handles
  std::vector<LONG> handles;   // entry i: parameter i + 1; at most kMaxFileNameParameters
};

ParameterTable& Table() {
  static ParameterTable* t = new ParameterTable();  // outlives static destructors
  return *t;
}

std::vector<LONG> Handles() {
  ParameterTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mu);
  return t.handles;
}

// The value of one kernel read, by the kernel's type code; other codes and
// failed reads give 0.0.
ParameterValue ReadValue(IKXKernel* kernel, LONG handle) {
  ParameterValue v;
  if (!kernel) return v;
  KXVALUE value{};
  kx::BStr text;
  if (FAILED(kernel->GetValue(handle, &value, text.Put()))) return v;
  switch (value.type) {
    case KXT_STRING8:  // the runtime delivers both string kinds as UTF-16 text
    case KXT_STRING16:
      v.isString = true;
      v.text = text.view();
      break;
    case 295: v.number = value.f32; v.isFloat = true; break;
    case 296: v.number = value.f64; v.isFloat = true; break;
    case 297: v.number = value.f64; break;
    case KXT_INT8:
    case KXT_INT8_B: v.number = value.i8; break;
    case KXT_INT16: v.number = value.i16; break;
    case KXT_INT32: v.number = value.i32; break;
    case 311: v.number = static_cast<double>(value.i64); break;
    case 375: v.number = static_cast<double>(value.u64); break;
    case KXT_UINT16:
    case KXT_UINT16_B: v.number = value.u16; break;
    case KXT_INT32_B:  // read as unsigned here: 2^31 and above stay positive
    case KXT_INT32_C: v.number = value.u32; break;
    case KXT_UINT8: v.number = value.u8; break;
    case KXT_VARIANT_REF: {
      if (!value.pvar) break;
      VARIANT r8;
      VariantInit(&r8);
      if (SUCCEEDED(VariantChangeType(&r8, value.pvar, 0, VT_R8))) v.number = r8.dblVal;
      VariantClear(&r8);
      break;
    }
    default:
      break;
  }
  return v;
}

bool StandsWithoutNumber(char16_t letter) {
  switch (letter) {
    case u'I': case u'i': case u'C': case u'c': case u'A': case u'a': case u'L': case u'l':
      return true;
    default:
      return false;
  }
}

}  // namespace

void RegisterFileNameParameters(const std::u16string& paramNames, kxls::KernelLink& kernel) {
  ClearFileNameParameters();
  std::vector<LONG> handles;
  size_t start = 0;
  while (start <= paramNames.size()) {
    size_t end = paramNames.find(u';', start);
    if (end == std::u16string::npos) end = paramNames.size();
    const std::u16string name = paramNames.substr(start, end - start);
    start = end + 1;
    if (name.empty()) continue;
    // The table's room is part of the contract: a name beyond it is reported
    // like one the kernel does not know, and stops the list the same way.
    const LONG handle = handles.size() < kMaxFileNameParameters
                            ? kernel.RegisterVariable(name, 0)
                            : -1;
    if (handle == -1) {
      kxls::ReportMessage(5, kMsgVariableNotFound, {paramNames, name});
      break;
    }
    handles.push_back(handle);
  }
  ParameterTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mu);
  t.handles = std::move(handles);
}

void ClearFileNameParameters() {
  ParameterTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mu);
  t.handles.clear();
}

size_t FileNameParameterCount() {
  ParameterTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mu);
  return t.handles.size();
}

std::u16string Expand_Filename(const std::u16string& tmpl, size_t size,
                               kxls::KernelLink& link, bool utc) {
  std::vector<ParameterValue> values;
  {
    kx::ComPtr<IKXKernel> kernel = link.kernel();
    for (LONG handle : Handles()) values.push_back(ReadValue(kernel.get(), handle));
  }
  const int64_t count = static_cast<int64_t>(values.size());

  std::u16string out;
  const size_t limit = size == 0 ? 0 : size - 1;
  size_t i = 0;
  // Characters are copied whole: a surrogate pair that does not fit ends the
  // name before it. Gives the units copied, 0 when the character did not fit.
  auto copyCharacter = [&](size_t at) -> size_t {
    const size_t units = kx::Utf16CutPoint(tmpl, at + 1) == at ? 2 : 1;  // 2: a pair
    if (out.size() + units > limit) return 0;
    out.append(tmpl, at, units);
    return units;
  };
  while (i < tmpl.size() && out.size() < limit) {
    const char16_t c = tmpl[i];
    if (c == u'\\') {
      if (i + 1 >= tmpl.size()) break;
      const size_t units = copyCharacter(i + 1);
      if (units == 0) break;
      i += 1 + units;
      continue;
    }
    if (c != u'@') {
      const size_t units = copyCharacter(i);
      if (units == 0) break;
      i += units;
      continue;
    }

    // "@" digits letter format-part "@"
    size_t pos = i + 1;
    int64_t n = 0;
    for (size_t d = 0; d < kMaxReferenceDigits && pos < tmpl.size() && kx::IsAsciiDigit(tmpl[pos]);
         ++d, ++pos) {
      n = n * 10 + (tmpl[pos] - u'0');
    }
    const char16_t letter = pos < tmpl.size() ? tmpl[pos++] : u'\0';
    size_t specEnd = tmpl.find(u'@', pos);
    const bool closed = specEnd != std::u16string::npos;
    if (!closed) specEnd = tmpl.size();
    const std::u16string_view spec = std::u16string_view(tmpl).substr(pos, specEnd - pos);

    if ((n == 0 && !StandsWithoutNumber(letter)) || n > count ||
        !FormatPartAccepted(letter, spec)) {
      kxls::ReportMessage(5, kMsgWrongFormat, {tmpl.substr(0, specEnd), n, count});
    } else {
      FormatParameter(letter, n == 0 ? nullptr : &values[static_cast<size_t>(n - 1)], n, spec,
                      limit - out.size() + 1, utc, &out);
    }
    if (!closed) break;
    i = specEnd + 1;
  }
  return out;
}

}  // namespace kxfmt
