/*
 * Stores texts in two maps under one reader-writer lock: the texts keyed by (number, language),
 * and the key and group of each number. Add takes the exclusive lock and overwrites both maps, so
 * the last row added for a number sets its key and group. Lookups take a shared lock. FindKey
 * scans the numbers in ascending order, so the smallest matching number wins.
 */
#include "text_catalog.h"

#include <mutex>

#include "kx/utf.h"

namespace kxrt {

std::u16string_view StripAt(std::u16string_view key) {
  // Only one leading "@" is removed: "@@A" becomes "@A".
  if (!key.empty() && key.front() == u'@') key.remove_prefix(1);
  return key;
}

void TextCatalog::Add(const TextRow& row) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  texts_[{row.id, row.language}] = row.text;
  meta_[row.id] = Meta{std::u16string(StripAt(row.key)), row.group};
}

bool TextCatalog::Text(LONG language, LONG id, std::u16string* text) const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  auto it = texts_.find({id, language});
  if (it == texts_.end()) return false;
  *text = it->second;
  return true;
}

LONG TextCatalog::FindKey(std::u16string_view key, LONG group) const {
  key = StripAt(key);
  // An empty key, including "@" alone, returns 0, which callers read as unknown.
  if (key.empty()) return 0;
  std::shared_lock<std::shared_mutex> lock(mu_);
  // Texts number in the thousands at most; a scan keeps one source of truth.
  for (const auto& [id, meta] : meta_) {
    if ((group == kAnyTextGroup || meta.group == group) && kx::EqualsIgnoreCase(meta.key, key)) return id;
  }
  return 0;
}

bool TextCatalog::KeyOf(LONG id, std::u16string* key) const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  auto it = meta_.find(id);
  // A number whose stored key is empty counts as having no key.
  if (it == meta_.end() || it->second.key.empty()) return false;
  *key = it->second.key;
  return true;
}

}  // namespace kxrt
