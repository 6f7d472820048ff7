// Every message of the log server goes through these functions: progress,
// warnings, errors and traces. A report becomes a text (from the module's
// message table, a printf-style format, or the system text of an HRESULT) and
// goes to the runtime's message sink. Reporting never fails its caller.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "kx/message_format.h"
#include "kx/types.h"

namespace kxls {

using kx::MessageInsert;

// Every report is built in a buffer of this many UTF-16 code units.
inline constexpr size_t kReportCapacity = 2056;

// Message ids of the module's message table.
enum MessageId : uint32_t {
  MSG_SIZE_CONTROL_DELETED = 0x607300D3,
  MSG_STARTING = 0x607300D4,
  MSG_STARTED = 0x607300D5,
  MSG_TERMINATING = 0x607300D6,
  MSG_TERMINATED = 0x607300D7,
  MSG_INDEX_CREATING = 0x607300D8,
  MSG_INDEX_READY = 0x607300D9,
  MSG_ACCESS_KERNEL = 0xE0730065,
};

// Connects reporting to the controller's message sink (and, for the code
// form, to the text server) and binds this module's message table. Without a
// controller, reports go to the runtime log.
void InitReporting(std::u16string_view componentName, int32_t textGroup);
// Releases the sink and the text server, forgets the module and the name.
void ExitReporting();
// The language of message-table texts: 1033, or 1031 when the registry says so.
uint32_t ReportingLanguage();
// Puts the process-wide reporting state back to what it is at load time.
void ResetReportingForTesting();

// The text of a message id with its inserts, cut to capacity - 1 units.
std::u16string FormatMessageText(uint32_t id, std::span<const MessageInsert> inserts,
                                 size_t capacity = kReportCapacity);

void ReportMessage(int32_t level, uint32_t id, std::initializer_list<MessageInsert> inserts = {});
void ReportInfo(uint32_t id, std::initializer_list<MessageInsert> inserts = {});
// Reports id with a text the caller built, for table texts whose insert is a
// printf-style "%s" that the message formatter keeps as written.
void ReportMessageText(int32_t level, uint32_t id, std::u16string_view text);
void ReportText(int32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void ReportTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));
// "<what> - Error: 0x<hr> (<system text>)" at level 5, or level 1 for the
// details of database errors.
void ReportHResult(const char* what, HRESULT hr);
void ReportHResultDetail(const char* what, HRESULT hr);
void ReportMessageHResult(uint32_t id, HRESULT hr,
                          std::initializer_list<MessageInsert> inserts = {});
void WithdrawMessage(uint32_t id);

// The system's text for hr, "format error" when there is none.
std::u16string SystemTextOfHResult(HRESULT hr);

// A text that begins with "@" or "$" resolved by the text server; any other
// text, or one the server cannot resolve, unchanged. Cut to capacity - 1.
std::u16string ResolveTextReference(std::u16string_view text, size_t capacity);

}  // namespace kxls
