// kxlog runtime-log: prints the runtime log (UTF-16LE on disk) as UTF-8.
#include <iostream>

#include "commands.h"
#include "kx/env.h"
#include "kx/locations.h"
#include "kx/utf.h"

namespace kxlog {
namespace {

int PrintRuntimeLog() {
  const std::string path = kx::RuntimeLogPath();
  if (path.empty()) return Fail("no runtime log location: set KX_RUNTIME_LOG or HOME");
  std::string bytes;
  kx::Status s = kx::Env::Default()->ReadFile(path, &bytes);
  if (s.IsNotFound()) {
    std::cerr << "kxlog: the runtime log " << path << " is empty\n";
    return 0;
  }
  if (!s.ok()) return Fail(s.message());
  std::u16string text;
  text.reserve(bytes.size() / 2);
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    text += static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) |
                                  (static_cast<uint8_t>(bytes[i + 1]) << 8));
  }
  std::string utf8 = kx::Utf16ToUtf8(text);
  // Lines end in CR LF on disk; a terminal wants LF.
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size(); ++i) {
    if (utf8[i] == '\r' && i + 1 < utf8.size() && utf8[i + 1] == '\n') continue;
    out += utf8[i];
  }
  std::cout << out;
  return 0;
}

}  // namespace

void AddRuntimeLogCommand(CLI::App& app, Runner* runner) {
  app.add_subcommand("runtime-log", "print the runtime log (reports made without a message sink)")
      ->callback([runner] { *runner = PrintRuntimeLog; });
}

}  // namespace kxlog
