/*
 * Parses, splits and fills text references, and resolves them through two lookups supplied by the
 * caller. ResolveTextReference parses the head and looks up its text. It then resolves each
 * parameter once, by number or by key, and substitutes the parameters into the head's inserts with
 * FillInserts. Texts returned by the lookups are never parsed again.
 */
#include "text_reference.h"

namespace kxrt {
namespace {

bool AllDigits(std::u16string_view s) {
  // At most nine digits, so ToNumber stays below 2147483647: 999999999 fits, while ten digits
  // could exceed a 32-bit LONG.
  if (s.empty() || s.size() > 9) return false;
  for (char16_t c : s) {
    if (c < u'0' || c > u'9') return false;
  }
  return true;
}

LONG ToNumber(std::u16string_view digits) {
  LONG n = 0;
  for (char16_t c : digits) n = n * 10 + (c - u'0');
  return n;
}

}  // namespace

bool ParseTextReference(std::u16string_view text, TextReference* out) {
  *out = TextReference();
  if (text.size() < 2 || (text[0] != u'$' && text[0] != u'@')) return false;
  size_t bar = text.find(u'|');
  // The head runs from after the sigil to the first "|": for "@KEY|$a", bar is 4 and head is
  // "KEY".
  std::u16string_view head = text.substr(1, bar == std::u16string_view::npos ? text.npos : bar - 1);
  if (head.empty()) return false;
  if (text[0] == u'$') {
    if (!AllDigits(head)) return false;
    out->id = ToNumber(head);
  } else {
    out->byKey = true;
    out->key = head;
  }
  // rest keeps the "|" itself, so "@KEY|$a|$b" gives "|$a|$b", the form SplitParameters expects.
  if (bar != std::u16string_view::npos) out->rest = text.substr(bar);
  return true;
}

std::vector<std::u16string> SplitParameters(std::u16string_view rest) {
  std::vector<std::u16string> params;
  // Only "|$" starts a parameter, and text before the first one is dropped; a lone "|" stays
  // inside the current parameter, so "|$a|b|$c" gives "a|b" and "c".
  size_t at = rest.find(u"|$");
  while (at != std::u16string_view::npos) {
    size_t next = rest.find(u"|$", at + 2);
    params.emplace_back(rest.substr(at + 2, next == rest.npos ? rest.npos : next - at - 2));
    at = next;
  }
  return params;
}

std::u16string FillInserts(std::u16string_view text, const std::vector<std::u16string>& params) {
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    // A "%" that ends the text is kept literally.
    if (c != u'%' || i + 1 == text.size()) {
      out += c;
      continue;
    }
    char16_t d = text[i + 1];
    if (d == u'%') {
      out += u'%';
      ++i;
    } else if (d >= u'1' && d <= u'9') {
      // "%1" maps to index 0; an insert past the last parameter adds nothing but is still
      // consumed.
      size_t n = static_cast<size_t>(d - u'1');
      if (n < params.size()) out += params[n];
      i += 1;
      // "%1!s!": the printf part says how to format, the text is already text.
      if (i + 1 < text.size() && text[i + 1] == u'!') {
        size_t close = text.find(u'!', i + 2);
        // Jumps to the closing "!", so "%1!s!" leaves only the parameter; without a closing "!"
        // the rest is copied as it stands.
        if (close != text.npos) i = close;
      }
    } else {
      out += c;
    }
  }
  return out;
}

HRESULT ResolveTextReference(std::u16string_view text, const TextById& byId,
                             const TextByKey& byKey, std::u16string* out) {
  out->clear();
  TextReference ref;
  if (!ParseTextReference(text, &ref)) {
    *out = text;
    return S_OK;
  }
  std::u16string head;
  // An unknown head answers S_FALSE with out left empty, as cleared above.
  if (ref.byKey ? !byKey(ref.key, &head) : !byId(ref.id, &head)) return S_FALSE;

  std::vector<std::u16string> params = SplitParameters(ref.rest);
  for (std::u16string& p : params) {
    // Parameters shorter than two characters cannot be "$n" or "@key" and stay literal.
    if (p.size() < 2) continue;
    std::u16string resolved;
    std::u16string_view body = std::u16string_view(p).substr(1);
    if (p[0] == u'$' && AllDigits(body)) {
      // When the lookup fails, p keeps its written form, for example "$99".
      if (byId(ToNumber(body), &resolved)) p = std::move(resolved);
    } else if (p[0] == u'@') {
      if (byKey(body, &resolved)) p = std::move(resolved);
    }
  }
  *out = FillInserts(head, params);
  return S_OK;
}

}  // namespace kxrt
