// The one place where text changes encoding. UTF-8 is used for files and
// paths, UTF-16 at the interfaces; invalid sequences become U+FFFD.
#pragma once

#include <string>
#include <string_view>

#include "kx/types.h"

namespace kx {

std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);
// Utf8ToUtf16 into *out, reusing its buffer (for reading many rows).
void Utf8ToUtf16Into(std::string_view utf8, std::u16string* out);

// Where the first sequence that is no UTF-8 begins (overlong forms,
// surrogates and values above U+10FFFF included); npos when the whole text
// is UTF-8.
size_t InvalidUtf8At(std::string_view text);

// Text in a single-byte code page as UTF-8: Latin-1 (ISO 8859-1) maps each
// byte to the code point of its value; Windows-1252 differs from it in 0x80
// to 0x9F, where it has the euro sign, typographic quotes and dashes and a
// few letters.
std::string Latin1ToUtf8(std::string_view text);
std::string Cp1252ToUtf8(std::string_view text);

// Length of a zero-terminated UTF-16 string; a null pointer has length 0.
size_t Utf16Length(const OLECHAR* s);
// View of a zero-terminated UTF-16 string; null gives an empty view.
inline std::u16string_view AsView(const OLECHAR* s) { return {s ? s : u"", Utf16Length(s)}; }

// Cutting UTF-16 text to a width in code units without splitting a surrogate
// pair, which would leave half a character (U+FFFD once converted).
// Utf16CutPoint: the length of the longest prefix of at most max units.
size_t Utf16CutPoint(std::u16string_view s, size_t max);
// Utf16SuffixStart: where the longest suffix of at most max units begins.
size_t Utf16SuffixStart(std::u16string_view s, size_t max);

// ASCII-only case folding, which is how registry and ProgID names compare.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
bool EqualsIgnoreCase(std::u16string_view a, std::u16string_view b);
inline char16_t UpperAscii(char16_t c) { return c >= u'a' && c <= u'z' ? c - (u'a' - u'A') : c; }
inline bool IsAsciiDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
std::string ToLowerAscii(std::string_view s);
// Whether text holds part, ASCII case ignored.
bool ContainsIgnoreCase(std::string_view text, std::string_view part);
// Whether UTF-8 text holds part, the case of letters ignored as people read
// it: ASCII, Latin-1 and Latin Extended-A (Ö matches ö), Greek and Cyrillic
// by their simple lower case; everything else, and bytes that are no UTF-8,
// compare as they are.
bool ContainsIgnoreLetterCase(std::string_view text, std::string_view part);

}  // namespace kx
