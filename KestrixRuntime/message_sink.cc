#include "message_sink.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "kx/env.h"
#include "kx/utf.h"

namespace kxrt {
namespace {

const char* KindName(ReportKind kind, LONG code, std::u16string_view text) {
  switch (kind) {
    case ReportKind::kTrace:
      return "trace";
    case ReportKind::kMessage:
      return "message";
    case ReportKind::kCoded:
      return (static_cast<uint32_t>(code) & 0x80000000u) == 0 && text == u"---" ? "withdrawn"
                                                                                 : "coded";
  }
  return "message";
}

// One line, whatever the text holds.
std::string OneLine(std::u16string_view text) {
  while (!text.empty() && (text.back() == u'\n' || text.back() == u'\r')) text.remove_suffix(1);
  std::string s = kx::Utf16ToUtf8(text);
  for (char& c : s) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return s;
}

void WriteAll(int fd, const std::string& line) {
  // One write per line keeps lines whole under O_APPEND; a short write on a
  // regular file only happens when the disk is full, and then the rest is
  // as good as lost either way.
  ssize_t n;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
}

}  // namespace

std::string FormatReportLine(int64_t nowMicros, std::u16string_view component, ReportKind kind,
                             LONG level, LONG code, std::u16string_view text) {
  time_t secs = static_cast<time_t>(nowMicros / 1000000);
  int millis = static_cast<int>((nowMicros / 1000) % 1000);
  if (millis < 0) millis += 1000;
  struct tm tm {};
  localtime_r(&secs, &tm);
  char head[32];
  std::snprintf(head, sizeof head, "%02d:%02d:%02d.%03d ", tm.tm_hour, tm.tm_min, tm.tm_sec,
                millis);
  if (kind == ReportKind::kTrace) level = 0;
  if (kind != ReportKind::kCoded) code = 0;
  char fields[64];
  std::snprintf(fields, sizeof fields, " level=%d code=0x%08X ", static_cast<int>(level),
                static_cast<unsigned>(code));
  std::string comp = OneLine(component);
  for (char& c : comp) {
    if (c == ' ') c = '_';
  }
  if (comp.empty()) comp = "-";
  return std::string(head) + comp + " " + KindName(kind, code, text) + fields + OneLine(text);
}

void WriteReport(std::u16string_view component, ReportKind kind, LONG level, LONG code,
                 std::u16string_view text) {
  kx::Env* env = kx::Env::Default();
  std::string line = FormatReportLine(env->NowMicros(), component, kind, level, code, text);
  line += '\n';
  std::string path = env->GetEnvVar("KX_MESSAGE_LOG");
  if (path.empty()) {
    WriteAll(STDERR_FILENO, line);
    return;
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    // The report must not vanish because the log file cannot be opened.
    WriteAll(STDERR_FILENO, line);
    return;
  }
  WriteAll(fd, line);
  ::close(fd);
}

}  // namespace kxrt
