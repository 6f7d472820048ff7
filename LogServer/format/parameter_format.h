// One reference of a file-name template: a conversion letter applied to a
// parameter's value (or to the clock) with the reference's format part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kxfmt {

// A parameter's value as read from the kernel for one expansion.
struct ParameterValue {
  bool isString = false;
  bool isFloat = false;  // read as a 32- or 64-bit float (not the second 64-bit code)
  double number = 0.0;   // numbers; 0.0 for strings
  std::u16string text;   // strings
};

// A conversion is built in a buffer of this many units: its result keeps at
// most kConversionCapacity - 1 of them.
inline constexpr size_t kConversionCapacity = 256;
// Widths and precisions above this are refused.
inline constexpr unsigned kMaxFormatNumber = 255;
// Longer format parts are refused (flags, width and precision fit easily).
inline constexpr size_t kMaxFormatPartLength = 16;

// Whether spec is acceptable for letter. The string and number letters
// (S T F R U W) splice it into a printf conversion, so only flags ("-+ #0"),
// a width, and "." with a precision are accepted. The w.p letters read a
// number from its start and one after its first "." as the C library reads
// them (blanks, a sign, digits, anything after ignored): V and D take any
// such part with a precision that is not negative, M and N in addition one
// that F and R would take (they format a floating-point value that way),
// H X O Q B Z any part at all, reading only its width. Widths and precisions
// above kMaxFormatNumber and parts longer than kMaxFormatPartLength are
// refused. The date letters take any pattern; letters that format nothing
// ignore it.
bool FormatPartAccepted(char16_t letter, std::u16string_view spec);

// Appends the conversion of letter (either case) to *out and returns the
// number of units appended. value: the referenced parameter, nullptr for a
// reference without a number (date letters: the current time). number: the
// reference's 1-based parameter number, for reports. A result shorter than
// room is appended whole, otherwise only its rightmost room - 1 units (one
// fewer where a surrogate pair would be split).
// Type mismatches and index texts are reported and append nothing. spec must
// have passed FormatPartAccepted.
size_t FormatParameter(char16_t letter, const ParameterValue* value, int64_t number,
                       std::u16string_view spec, size_t room, bool utc, std::u16string* out);

}  // namespace kxfmt
