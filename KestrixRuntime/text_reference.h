// Text references, the language-neutral form of a text:
//
//   reference := head params
//   head      := "$" digits          the text of that number
//              | "@" key             the text of that key (up to the first "|")
//   params    := { "|$" param }
//   param     := "$" digits          the text of that number
//              | "@" key             the text of that key
//              | anything else       itself, literally
//
// The head's text may hold inserts "%1".."%9" (optionally followed by a
// format such as "!s!", which is skipped); they are filled with the
// parameters in order, missing ones with nothing; "%%" is one percent sign.
// Parameters are resolved one level only: a parameter's own text is taken as
// it stands, so references never recurse. A parameter whose number or key is
// unknown stays as written. Text that is not a reference is its own result;
// a reference whose head is unknown has no result.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kx/types.h"

namespace kxrt {

struct TextReference {
  bool byKey = false;
  LONG id = 0;             // head "$<n>"
  std::u16string key;      // head "@<key>", without "@"
  std::u16string rest;     // from the first "|" after the head, "" without one
};

// False when text is not a reference.
bool ParseTextReference(std::u16string_view text, TextReference* out);

// The parameters of rest, split at each "|$".
std::vector<std::u16string> SplitParameters(std::u16string_view rest);

std::u16string FillInserts(std::u16string_view text, const std::vector<std::u16string>& params);

using TextById = std::function<bool(LONG id, std::u16string* text)>;
using TextByKey = std::function<bool(std::u16string_view key, std::u16string* text)>;

// S_OK with the resolved text; S_FALSE (out emptied) when the head is unknown.
HRESULT ResolveTextReference(std::u16string_view text, const TextById& byId,
                             const TextByKey& byKey, std::u16string* out);

}  // namespace kxrt
