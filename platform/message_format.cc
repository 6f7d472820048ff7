// Message templates with numbered inserts.
//
// The printf part of an insert ("%2!05d!") comes from message files, which
// are data: it is parsed into validated pieces and the format handed to
// snprintf is rebuilt from those pieces, so no text from a template ever
// reaches a printf-family format string as such.

#include "kx/message_format.h"

#include <cstdio>
#include <string>

namespace kx {

namespace {

// Widths and precisions beyond this are refused rather than allocated.
constexpr unsigned kMaxWidth = 4096;

struct Conversion {
  std::string flags;     // subset of "-+ #0"
  unsigned width = 0;
  bool has_precision = false;
  unsigned precision = 0;
  char type = 's';       // one of s S d i u x X c
};

bool ReadNumber(std::u16string_view text, size_t* pos, unsigned* value) {
  unsigned v = 0;
  while (*pos < text.size() && text[*pos] >= u'0' && text[*pos] <= u'9') {
    v = v * 10 + static_cast<unsigned>(text[*pos] - u'0');
    if (v > kMaxWidth) return false;
    ++*pos;
  }
  *value = v;
  return true;
}

// flags, width, .precision, an ignored length modifier, the conversion.
bool ParseConversion(std::u16string_view text, Conversion* c) {
  size_t pos = 0;
  while (pos < text.size() && std::u16string_view(u"-+ #0").find(text[pos]) != text.npos) {
    c->flags.push_back(static_cast<char>(text[pos]));
    ++pos;
  }
  if (!ReadNumber(text, &pos, &c->width)) return false;
  if (pos < text.size() && text[pos] == u'.') {
    ++pos;
    c->has_precision = true;
    if (!ReadNumber(text, &pos, &c->precision)) return false;
  }
  if (text.substr(pos).starts_with(u"ll")) {
    pos += 2;
  } else if (pos < text.size() && (text[pos] == u'l' || text[pos] == u'h')) {
    ++pos;
  }
  if (pos + 1 != text.size()) return false;
  switch (text[pos]) {
    case u's': case u'S': case u'd': case u'i': case u'u': case u'x': case u'X': case u'c':
      c->type = static_cast<char>(text[pos]);
      return true;
    default:
      return false;
  }
}

void AppendPadded(std::u16string_view text, const Conversion& c, std::u16string* out) {
  const size_t pad = c.width > text.size() ? c.width - text.size() : 0;
  const bool left = c.flags.find('-') != std::string::npos;
  if (!left) out->append(pad, u' ');
  out->append(text);
  if (left) out->append(pad, u' ');
}

bool AppendString(const std::u16string& s, const Conversion& c, std::u16string* out) {
  std::u16string_view text = s;
  if (c.has_precision && c.precision < text.size()) {
    size_t n = c.precision;
    // Do not leave half of a surrogate pair behind.
    if (n > 0 && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
    text = text.substr(0, n);
  }
  AppendPadded(text, c, out);
  return true;
}

bool AppendChar(uint64_t code, const Conversion& c, std::u16string* out) {
  if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
  std::u16string text;
  if (code < 0x10000) {
    text.push_back(static_cast<char16_t>(code));
  } else {
    code -= 0x10000;
    text.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
    text.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
  }
  AppendPadded(text, c, out);
  return true;
}

bool AppendNumber(const MessageInsert& insert, const Conversion& c, std::u16string* out) {
  uint64_t bits;
  if (const auto* i = std::get_if<int64_t>(&insert)) {
    bits = static_cast<uint64_t>(*i);
  } else {
    bits = std::get<uint64_t>(insert);
  }
  if (c.type == 'c') return AppendChar(bits, c, out);

  // Every piece below was checked by ParseConversion.
  std::string format = "%" + c.flags;
  if (c.width) format += std::to_string(c.width);
  if (c.has_precision) format += "." + std::to_string(c.precision);
  format += "ll";
  format += c.type;
  const bool is_signed = c.type == 'd' || c.type == 'i';
  const auto sv = static_cast<long long>(bits);
  const auto uv = static_cast<unsigned long long>(bits);
  const int n = is_signed ? std::snprintf(nullptr, 0, format.c_str(), sv)
                          : std::snprintf(nullptr, 0, format.c_str(), uv);
  if (n < 0) return false;
  std::string text(static_cast<size_t>(n) + 1, '\0');
  if (is_signed) {
    std::snprintf(text.data(), text.size(), format.c_str(), sv);
  } else {
    std::snprintf(text.data(), text.size(), format.c_str(), uv);
  }
  text.resize(static_cast<size_t>(n));
  out->append(text.begin(), text.end());
  return true;
}

bool AppendInsert(const MessageInsert& insert, const Conversion& c, std::u16string* out) {
  const bool wants_text = c.type == 's' || c.type == 'S';
  if (const auto* s = std::get_if<std::u16string>(&insert)) {
    return wants_text && AppendString(*s, c, out);
  }
  return !wants_text && AppendNumber(insert, c, out);
}

bool Format(std::u16string_view t, std::span<const MessageInsert> inserts, std::u16string* out) {
  size_t i = 0;
  while (i < t.size()) {
    const char16_t ch = t[i++];
    if (ch != u'%') {
      out->push_back(ch);
      continue;
    }
    if (i == t.size()) {  // a lone trailing percent stays as written
      out->push_back(u'%');
      break;
    }
    const char16_t next = t[i++];
    if (next == u'0') return true;  // the rest of the text is suppressed
    if (next >= u'1' && next <= u'9') {
      unsigned index = next - u'0';
      if (i < t.size() && t[i] >= u'0' && t[i] <= u'9') index = index * 10 + (t[i++] - u'0');
      Conversion c;
      if (i < t.size() && t[i] == u'!') {
        const size_t end = t.find(u'!', i + 1);
        if (end == t.npos || !ParseConversion(t.substr(i + 1, end - i - 1), &c)) return false;
        i = end + 1;
      }
      if (index > inserts.size()) return false;
      if (!AppendInsert(inserts[index - 1], c, out)) return false;
      continue;
    }
    switch (next) {
      case u'n': out->append(u"\r\n"); break;
      case u'r': out->push_back(u'\r'); break;
      case u't': out->push_back(u'\t'); break;
      // "%%", "%.", "%!", "% " and any other escaped character stand for themselves.
      default: out->push_back(next); break;
    }
  }
  return true;
}

}  // namespace

bool FormatMessageTemplate(std::u16string_view tmpl, std::span<const MessageInsert> inserts,
                           std::u16string* out) {
  out->clear();
  if (!Format(tmpl, inserts, out)) {
    out->clear();
    return false;
  }
  return true;
}

}  // namespace kx
