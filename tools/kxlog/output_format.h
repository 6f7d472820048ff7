// What kxlog's listing commands share: times as the user writes and reads
// them, and a listing printed as an aligned table or as CSV (RFC 4180).
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "kx/types.h"

namespace kxlog {

// A local ISO time ("2026-12-12T10:00:00"), a span back from now ("-2h",
// "-30m", "-1d", "-45s", "-1w"), "now", or the local midnight that begins
// "today", "yesterday" or "tomorrow"; false when it is none of them, or is
// a local time this zone skips, with *why (the words after the value).
bool ParseWhen(const std::string& text, DATE* date, std::string* why);

// The same for a server that may run in another time zone (kxlog --url): a
// local time as the server's local time, which is how it stores and shows
// times, normalised to "YYYY-MM-DDTHH:MM:SS.mmm"; a span or a word as the
// UTC time it stands for here ("...Z").
bool WhenForServer(const std::string& text, std::string* iso, std::string* why);

// The options every listing takes: --from and --to (ParseWhen, empty = open)
// and --format (table, csv or json); false with the message for the user.
bool ParseListingOptions(const std::string& fromText, const std::string& toText,
                         const std::string& format, DATE* from, DATE* to, std::string* error);

// "YYYY-MM-DDTHH:MM:SS.mmm" of a DATE, as stored (no zone).
std::string IsoOf(DATE date);

// A CSV field, quoted when it needs to be.
std::string CsvField(const std::string& s);

// Prints the header and rows: format "csv" as CSV with CRLF line ends,
// anything else as a table aligned on code points.
void PrintTable(const std::vector<std::string>& header,
                const std::vector<std::vector<std::string>>& rows, const std::string& format);

// The same, row by row as the rows are produced, so that a long listing
// starts at once. CSV goes out line by line. A table needs its column
// widths before its first line: it holds the first widthRows rows (or
// fewer, until Flush) and sizes the columns by them; a later row that is
// wider widens its column from then on rather than be cut.
class TableWriter {
 public:
  static constexpr size_t kWidthRows = 50;

  TableWriter(std::vector<std::string> header, std::string format, std::ostream& out,
              size_t widthRows = kWidthRows);
  ~TableWriter() { Flush(); }
  TableWriter(const TableWriter&) = delete;
  TableWriter& operator=(const TableWriter&) = delete;

  void Add(const std::vector<std::string>& row);
  // Prints the rows held (at the end, or when no more rows come for a
  // while, such as between the pages of a remote listing).
  void Flush();

 private:
  void Line(const std::vector<std::string>& fields);

  std::vector<std::string> header_;
  bool csv_;
  std::ostream& out_;
  std::vector<std::vector<std::string>> held_;  // table rows not yet printed, escaped
  std::vector<size_t> widths_;
  size_t widthRows_;
  bool started_ = false;  // the header is out
};

}  // namespace kxlog
