// The lookup set of the file index: which names are indexed, and which of
// them a refresh has seen. A refresh asks it once per file in the log
// directory, so it is built for that: open addressing over one array, the
// names back to back in one buffer (a look-up touches a slot and the name's
// bytes, no nodes), and marks that are cleared by starting a new round
// rather than by visiting every name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kxls {

class NameSet {
 public:
  size_t size() const { return used_; }
  bool Contains(std::string_view name) const;

  // Inserts name, marked as seen in this round when seen is true; false
  // when it was there already.
  bool Insert(std::string_view name, bool seen);
  // false when name was not there.
  bool Erase(std::string_view name);
  void Clear();

  // Marks name as seen in this round; false when it is not in the set.
  bool MarkSeen(std::string_view name);
  bool Seen(std::string_view name) const;
  bool AllSeen() const { return seenCount_ == used_; }
  // Starts a new round: no name is seen.
  void NextRound();

 private:
  enum : uint8_t { kEmpty, kUsed, kErased };
  struct Slot {
    uint64_t hash = 0;
    uint64_t round = 0;  // the round in which the name was last seen
    uint32_t offset = 0;
    uint32_t length = 0;
    uint8_t state = kEmpty;
  };
  static uint64_t Hash(std::string_view name);
  // The slot holding name, or -1.
  std::ptrdiff_t Find(std::string_view name, uint64_t hash) const;
  // Rebuilds the slots with room for the names (and drops erased names'
  // bytes).
  void Rehash(size_t capacity);

  std::vector<Slot> slots_;  // a power of two in size, at most half taken
  std::string bytes_;        // the names, back to back
  size_t used_ = 0;
  size_t erased_ = 0;
  size_t seenCount_ = 0;  // names seen in this round
  uint64_t round_ = 1;
};

}  // namespace kxls
