#include "runtime/runtime_log.h"

#include <cstdio>
#include <ctime>

#include "kx/env.h"
#include "kx/locations.h"
#include "kx/utf.h"

namespace kxls {

void PrepareRuntimeLogDirectory() {
  std::string path = kx::RuntimeLogPath();
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return;
  kx::Env::Default()->CreateDirectories(path.substr(0, slash));
}

void WriteRuntimeLog(std::u16string_view text, int32_t code) {
  const std::string path = kx::RuntimeLogPath();
  if (path.empty()) return;

  const int64_t micros = kx::Env::Default()->NowMicros();
  const time_t seconds = static_cast<time_t>(micros / 1000000);
  struct tm local;
  if (!localtime_r(&seconds, &local)) return;
  char head[64];
  std::snprintf(head, sizeof head, "%02d:%02d:%02d.%03d  ", local.tm_hour, local.tm_min,
                local.tm_sec, static_cast<int>((micros / 1000) % 1000));
  std::u16string line = kx::Utf8ToUtf16(head);
  line.append(text);
  if (code != 0 && code != -1) {
    line += kx::Utf8ToUtf16(" (Error: " + std::to_string(code) + ")");
  }
  line += u"\r\n";

  std::string bytes;
  bytes.reserve(line.size() * 2);
  for (char16_t c : line) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  // One write per line keeps lines of concurrent writers whole; never
  // through a symbolic link, as the log may sit in a shared directory. A
  // line that cannot be written has nowhere else to go.
  kx::Env::Default()->AppendToFile(path, bytes);
}

}  // namespace kxls
