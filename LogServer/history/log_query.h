// Reading entries back: one logbook directly, or the logbooks of the index
// that overlap the time range collected into a private store and sorted by
// Date.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "history/filter_builder.h"
#include "history/log_entry_arrays.h"
#include "kx/status.h"
#include "kx/types.h"

namespace kxls {

class CurrentLogbook;
class LogbookHost;
class LogbookIndex;

// Widths entries are read with (UTF-16 units including the terminator); a
// longer value is cut, never inside a surrogate pair.
inline constexpr size_t kReadWidthUser = 51;
inline constexpr size_t kReadWidthMachine = 101;
inline constexpr size_t kReadWidthShort = 256;  // TextID, Param1, SortBuffer, names
inline constexpr size_t kReadWidthIdText = 1024;
inline constexpr size_t kReadWidthLongText = 8000;  // name-based Text, TextName, TextParams, Param1

// The text group in which the text server looks up text keys.
inline constexpr LONG kTextKeyGroup = 99999999;

class LogQuery {
 public:
  // The host gives the settings, the text server and the catalogue; the
  // logbook is closed before a query, and the index names the logbooks.
  LogQuery(LogbookHost& host, CurrentLogbook& logbook, LogbookIndex& index)
      : host_(host), logbook_(logbook), index_(index) {}

  // The entries the filter selects: of the named logbook, or (empty name)
  // of every indexed logbook whose range overlaps [from, to]. Closes the
  // current logbook first. *arrays receives the wanted arrays when
  // *count > 0. A failure, with no entries, when a logbook that exists
  // could not be read (a damaged file, a server that went away): reported,
  // never an empty result that looks like success. Takes the Logbook lock
  // where it reads shared state; may run on any thread.
  kx::Status GetLogEntries(const LogFilter& filter, std::u16string_view name, DATE from, DATE to,
                           const WantedArrays& wanted, LogEntryArrays* arrays, size_t* count);

 private:
  LogbookHost& host_;
  CurrentLogbook& logbook_;
  LogbookIndex& index_;
};

// The count OnRequestedLogData carries for a query whose read failed.
inline constexpr LONG kLogDataReadFailed = -1;

// "|$@<key>" parameters of a name-based entry's TextParams become "|$$<n>"
// where lookup("@<key>") gives a number n > 0; others stay as they are.
template <typename Lookup>
std::u16string ConvertTextParams(std::u16string_view params, Lookup&& lookup) {
  std::u16string out;
  size_t i = 0;
  while (i < params.size()) {
    size_t next = params.find(u'|', i + 1);
    if (next == std::u16string_view::npos) next = params.size();
    const std::u16string_view part = params.substr(i, next - i);
    LONG n = 0;
    if (part.substr(0, 3) == u"|$@" && (n = lookup(std::u16string(part.substr(2)))) > 0) {
      out += u"|$$";
      for (char c : std::to_string(n)) out += static_cast<char16_t>(c);
    } else {
      out += part;
    }
    i = next;
  }
  return out;
}

// Asynchronous queries still running in the process, and a wait of at most
// `millis` for them to end (a host that unloads the server, or a test that
// ends, must not leave one running).
int ActiveQueries();
void WaitForQueries(int millis);

// The diagnostic statement file: $KX_SQL_FILE when set (empty: none), else
// SQL.txt in the user's state directory.
std::string StatementFilePath();
// Replaces the file with FF FE and the statement in UTF-16LE. Never follows
// a symbolic link; created with mode 0600. Failures are ignored.
void WriteStatementFile(std::u16string_view statement);

}  // namespace kxls
