// Reporting, first form: texts are built as the message sink will receive
// them and written to standard error, one line per report, until the link to
// the runtime's message sink exists.
#include "runtime/reporting.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "kx/utf.h"
#include "resources/resources.h"

namespace kxls {
namespace {

struct ReportingState {
  std::mutex mu;
  std::u16string component;  // empty until InitReporting
  int32_t textGroup = -100;
  uint32_t language = kLangEnglish;
};

ReportingState& State() {
  static ReportingState s;
  return s;
}

std::u16string Cut(std::u16string text, size_t capacity) {
  if (capacity == 0) return {};
  if (text.size() > capacity - 1) text.resize(capacity - 1);
  return text;
}

void StripLineEnd(std::u16string* text) {
  if (!text->empty() && text->back() == u'\n') text->pop_back();
  if (!text->empty() && text->back() == u'\r') text->pop_back();
}

std::string VFormat(const char* format, va_list args) {
  std::vector<char> buf(kReportCapacity * 4);
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(buf.data(), buf.size(), format, copy);
  va_end(copy);
  if (n < 0) return "Format error";
  return std::string(buf.data(), std::min<size_t>(static_cast<size_t>(n), buf.size() - 1));
}

void Emit(const char* kind, int32_t level, uint32_t code, const std::u16string& text) {
  std::u16string component;
  {
    ReportingState& s = State();
    std::lock_guard<std::mutex> lock(s.mu);
    component = s.component;
  }
  std::string line = kx::Utf16ToUtf8(component.empty() ? u"LogServer" : component);
  line += " [";
  line += kind;
  if (level >= 0) line += " " + std::to_string(level);
  if (code != 0) {
    char hex[16];
    std::snprintf(hex, sizeof hex, " 0x%08X", code);
    line += hex;
  }
  line += "] " + kx::Utf16ToUtf8(text) + "\n";
  std::fputs(line.c_str(), stderr);
}

}  // namespace

void InitReporting(std::u16string_view componentName, int32_t textGroup) {
  ReportingState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  s.component = std::u16string(componentName.substr(0, 100));
  s.textGroup = textGroup;
}

void ExitReporting() {
  ReportingState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  s.component.clear();
}

std::u16string FormatMessageText(uint32_t id, std::span<const MessageInsert> inserts,
                                 size_t capacity) {
  uint32_t language;
  {
    ReportingState& s = State();
    std::lock_guard<std::mutex> lock(s.mu);
    language = s.language;
  }
  if (id <= 9999) return Cut(std::u16string(LoadStringResource(id)), capacity);
  std::u16string text;
  std::u16string_view tmpl = FindMessageTemplate(id, language);
  if (tmpl.empty() || !kx::FormatMessageTemplate(tmpl, inserts, &text)) text = u"Format error";
  StripLineEnd(&text);
  return Cut(std::move(text), capacity);
}

void ReportMessage(int32_t level, uint32_t id, std::initializer_list<MessageInsert> inserts) {
  Emit("message", level, id, FormatMessageText(id, inserts));
}

void ReportInfo(uint32_t id, std::initializer_list<MessageInsert> inserts) {
  Emit("trace", -1, 0, FormatMessageText(id, inserts));
}

void ReportText(int32_t level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = VFormat(format, args);
  va_end(args);
  Emit("message", level, 0, Cut(kx::Utf8ToUtf16(text), kReportCapacity));
}

void ReportTrace(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = VFormat(format, args);
  va_end(args);
  Emit("trace", -1, 0, Cut(kx::Utf8ToUtf16(text), kReportCapacity));
}

namespace {
std::u16string HResultLine(const char* what, HRESULT hr) {
  char head[64];
  std::snprintf(head, sizeof head, " - Error: 0x%lx (",
                static_cast<unsigned long>(static_cast<uint32_t>(hr)));
  return Cut(kx::Utf8ToUtf16(what) + kx::Utf8ToUtf16(head) + SystemTextOfHResult(hr) + u")",
             kReportCapacity);
}
}  // namespace

void ReportHResult(const char* what, HRESULT hr) { Emit("message", 5, 0, HResultLine(what, hr)); }

void ReportHResultDetail(const char* what, HRESULT hr) {
  Emit("message", 1, 0, HResultLine(what, hr));
}

void ReportMessageHResult(uint32_t id, HRESULT hr, std::initializer_list<MessageInsert> inserts) {
  std::u16string text = FormatMessageText(id, inserts) + HResultLine("", hr);
  Emit("message", 5, id, Cut(std::move(text), kReportCapacity));
}

void WithdrawMessage(uint32_t id) { Emit("withdraw", 0, id & 0x7FFFFFFFu, u"---"); }

}  // namespace kxls
