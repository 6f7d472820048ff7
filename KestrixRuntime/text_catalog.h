// The text server's texts in memory: by (number, language), and numbers by
// (key, group). Keys are kept without a leading "@" and compare without
// regard to ASCII case; when several numbers share a key and group the
// smallest wins. Thread-safe.
#pragma once

#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "project_database.h"

namespace kxrt {

// The group that matches every group in key look-ups.
inline constexpr LONG kAnyTextGroup = 99999999;

// key without one leading "@".
std::u16string_view StripAt(std::u16string_view key);

class TextCatalog {
 public:
  // Adds or replaces the text (row.id, row.language); the key and group are
  // those of the number, whichever language wrote them last.
  void Add(const TextRow& row);
  // The text in exactly that language.
  bool Text(LONG language, LONG id, std::u16string* text) const;
  // The number of key (with or without "@") in group, 0 when unknown.
  LONG FindKey(std::u16string_view key, LONG group) const;
  // The key of a number, without "@"; false when the number has none.
  bool KeyOf(LONG id, std::u16string* key) const;

 private:
  struct Meta {
    std::u16string key;
    LONG group = 0;
  };
  mutable std::shared_mutex mu_;
  std::map<std::pair<LONG, LONG>, std::u16string> texts_;  // (id, language)
  std::map<LONG, Meta> meta_;
};

}  // namespace kxrt
