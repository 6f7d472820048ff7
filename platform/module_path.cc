#include "kx/module_path.h"

#include <dlfcn.h>
#include <errno.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace kx {

std::string ModulePathOf(const void* address) {
  Dl_info info;
  if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr || info.dli_fname[0] == 0) {
    return "";
  }
  // For the executable itself the loader reports argv[0], which may be a bare
  // name found through PATH; the kernel knows the real file.
  if (info.dli_fname == program_invocation_name) {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n > 0) return std::string(buf, static_cast<size_t>(n));
  }
  // A shared object's name is the one the loader was given, which may be
  // relative to a working directory that has changed since.
  char* real = ::realpath(info.dli_fname, nullptr);
  if (real == nullptr) return "";
  std::string path(real);
  std::free(real);
  return path;
}

}  // namespace kx
