// Path expansion on arbitrary input: the first byte picks the size, the rest
// is the string as UTF-16 units (inputs are at most size - 1 units, as the
// callers' buffers hold). The result must never outgrow size - 1 units.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "kx/registry.h"
#include "product/path_expansion.h"

namespace {

// A registry whose project has a data path that is itself a macro, and one
// whose data path names the data directory again.
void MakeRegistry() {
  static char dir[] = "/tmp/kxfuzz.XXXXXX";
  if (::mkdtemp(dir) == nullptr) return;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  });
  std::string path = std::string(dir) + "/registry.reg";
  ::setenv("KX_REGISTRY", path.c_str(), 1);
  kx::reg::Registry reg(path);
  const std::string projects = "SOFTWARE\\Brenvik GmbH\\Kestrix\\7.3\\Projects\\";
  using kx::reg::Hive;
  reg.SetString(Hive::kLocalMachine, projects + "P", "Path", "/srv/proj/");
  reg.SetString(Hive::kLocalMachine, projects + "P", "DataPath", "<PROJECTDIR>\\Data<PROJECTNAME>");
  reg.SetString(Hive::kLocalMachine, projects + "Q", "Path", "/srv/q");
  reg.SetString(Hive::kLocalMachine, projects + "Q", "DataPath", "<DATADIR>\\<CUSTOMERNAME>");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  MakeRegistry();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t n) {
  if (n < 2) return 0;
  const size_t size = 1 + data[0] % 300;  // also above the 260 of the buffers
  const bool second = data[1] & 1;
  std::u16string s;
  for (size_t i = 2; i + 1 < n && s.size() + 1 < size; i += 2) {
    s.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  }
  const std::u16string version = u"1.0", customer = u"<CUSTOMERNAME><PROJECTNAME>";
  kxcfg::ExpandPathMacros(second ? u"Standard:703:Q" : u"P", second ? &version : nullptr,
                          second ? &customer : nullptr, &s, size);
  if (s.size() > size - 1) {
    std::fprintf(stderr, "result of %zu units for size %zu\n", s.size(), size);
    abort();
  }
  return 0;
}
