// Little-endian integers in byte strings: the layouts of the key files, of
// the canonical form and of the seal chain's head are all written so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kxls::seal {

// Appends the low `bytes` bytes of v, least significant first.
inline void PutLe(std::string* out, uint64_t v, int bytes) {
  char le[8];
  for (int i = 0; i < bytes; ++i) le[i] = static_cast<char>(v >> (8 * i));
  out->append(le, static_cast<size_t>(bytes));
}

// The `bytes` bytes at `at`, least significant first. REQUIRES: they are there.
inline uint64_t GetLe(std::string_view in, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= uint64_t{static_cast<uint8_t>(in[at + i])} << (8 * i);
  return v;
}

}  // namespace kxls::seal
