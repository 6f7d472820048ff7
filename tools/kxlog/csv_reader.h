// A reader of comma-separated records as RFC 4180 writes them: fields in
// double quotes may hold commas, line breaks and doubled quotes; records end
// with CR LF, LF or CR. Every record must have as many fields as the first.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kxlog {

struct CsvRecord {
  std::vector<std::string> fields;
  size_t line = 0;  // the line (from 1) on which the record begins
};

class CsvReader {
 public:
  // Reads from text, which must outlive the reader. A UTF-8 byte order mark
  // at its start is not part of the first field.
  explicit CsvReader(std::string_view text);

  // The next record. False at the end of the text, and on a malformed
  // record, for which error() says what and where ("line 7: ..."); reading
  // stops there for good. Empty lines between records are skipped. Line
  // breaks inside quoted fields are kept as written.
  bool Next(CsvRecord* record);

  const std::string& error() const { return error_; }

 private:
  bool Fail(size_t line, const std::string& what);
  // Consumes a line break (CR LF counts once) at pos_, if there is one.
  bool SkipLineBreak();
  bool ReadQuoted(std::string* field);
  bool ReadPlain(std::string* field);

  std::string_view text_;
  size_t pos_ = 0;
  size_t line_ = 1;        // the line that pos_ is on
  size_t fieldCount_ = 0;  // of the first record; 0 before it
  std::string error_;
};

}  // namespace kxlog
