// The registry file's reader on arbitrary bytes. Whatever it accepts, the
// writer must turn into text that the reader accepts again and that writes
// back unchanged: a registry the platform wrote must always be readable, or
// every activation after it fails.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kx/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  kx::reg::Tree tree;
  if (!kx::reg::Tree::Parse(text, "fuzz.reg", &tree).ok()) return 0;
  const std::string written = tree.Serialize();
  kx::reg::Tree again;
  const kx::Status s = kx::reg::Tree::Parse(written, "written.reg", &again);
  if (!s.ok()) {
    std::fprintf(stderr, "written text does not parse: %s\n", s.ToString().c_str());
    std::abort();
  }
  if (again.Serialize() != written) {
    std::fprintf(stderr, "written text changes when read and written again\n");
    std::abort();
  }
  return 0;
}
