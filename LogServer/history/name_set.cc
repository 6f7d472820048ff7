/*
 * Implements NameSet as a linear-probing hash table. Find walks from hash & mask up to the first
 * empty slot, so a chain must never be broken; that is why Erase only marks a slot kErased. Insert
 * grows the table through Rehash, which also packs the name buffer again. MarkSeen, Seen and
 * NextRound share round_, so clearing every mark is one increment.
 */
#include "history/name_set.h"

#include <cstring>
#include <functional>

namespace kxls {

uint64_t NameSet::Hash(std::string_view name) { return std::hash<std::string_view>{}(name); }

std::ptrdiff_t NameSet::Find(std::string_view name, uint64_t hash) const {
  if (slots_.empty()) return -1;
  const size_t mask = slots_.size() - 1;
  // The loop ends only at a match or an empty slot. Insert keeps used plus erased slots at no more
  // than half the table, so an empty slot always exists.
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.state == kEmpty) return -1;
    if (s.state == kUsed && s.hash == hash && s.length == name.size() &&
        std::memcmp(bytes_.data() + s.offset, name.data(), name.size()) == 0) {
      return static_cast<std::ptrdiff_t>(i);
    }
  }
}

bool NameSet::Contains(std::string_view name) const { return Find(name, Hash(name)) >= 0; }

void NameSet::Rehash(size_t capacity) {
  std::vector<Slot> old;
  old.swap(slots_);
  std::string oldBytes;
  oldBytes.swap(bytes_);
  slots_.assign(capacity, Slot{});
  erased_ = 0;
  const size_t mask = capacity - 1;
  for (const Slot& s : old) {
    if (s.state != kUsed) continue;
    size_t i = s.hash & mask;
    while (slots_[i].state != kEmpty) i = (i + 1) & mask;
    slots_[i] = s;
    slots_[i].offset = static_cast<uint32_t>(bytes_.size());
    bytes_.append(oldBytes, s.offset, s.length);
  }
}

bool NameSet::Insert(std::string_view name, bool seen) {
  const uint64_t hash = Hash(name);
  if (Find(name, hash) >= 0) return false;
  // Erased slots still lengthen the probes, so they count towards the load.
  if ((used_ + erased_ + 1) * 2 > slots_.size()) {
    // Example: with 7 used and 1 erased in 16 slots, a ninth name gives (7+1+1)*2 = 18 > 16. The
    // new capacity is the first power of two from 16 that is at least (7+1)*4 = 32, which is 32.
    size_t capacity = 16;
    while (capacity < (used_ + 1) * 4) capacity *= 2;
    Rehash(capacity);
  }
  const size_t mask = slots_.size() - 1;
  size_t i = hash & mask;
  while (slots_[i].state == kUsed) i = (i + 1) & mask;
  if (slots_[i].state == kErased) --erased_;
  slots_[i] = Slot{hash, seen ? round_ : 0, static_cast<uint32_t>(bytes_.size()),
                   static_cast<uint32_t>(name.size()), kUsed};
  bytes_.append(name);
  ++used_;
  if (seen) ++seenCount_;
  return true;
}

bool NameSet::Erase(std::string_view name) {
  const std::ptrdiff_t i = Find(name, Hash(name));
  if (i < 0) return false;
  Slot& s = slots_[static_cast<size_t>(i)];
  if (s.round == round_) --seenCount_;
  s.state = kErased;
  --used_;
  ++erased_;
  return true;
}

void NameSet::Clear() {
  slots_.clear();
  bytes_.clear();
  used_ = erased_ = seenCount_ = 0;
}

bool NameSet::MarkSeen(std::string_view name) {
  const std::ptrdiff_t i = Find(name, Hash(name));
  if (i < 0) return false;
  Slot& s = slots_[static_cast<size_t>(i)];
  if (s.round != round_) {
    s.round = round_;
    ++seenCount_;
  }
  return true;
}

bool NameSet::Seen(std::string_view name) const {
  const std::ptrdiff_t i = Find(name, Hash(name));
  return i >= 0 && slots_[static_cast<size_t>(i)].round == round_;
}

void NameSet::NextRound() {
  // Old marks keep their round number, which no longer matches, so no slot is visited. round_
  // starts at 1, so a name inserted unseen with round 0 never counts as seen.
  ++round_;
  seenCount_ = 0;
}

}  // namespace kxls
