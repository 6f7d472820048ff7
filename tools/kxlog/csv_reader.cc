/*
 * Splits the text into records with one cursor, pos_, and a line counter, line_, that only
 * SkipLineBreak advances, also for breaks inside quoted fields. Next skips blank lines, reads
 * fields through ReadQuoted or ReadPlain while commas follow, takes the record's line break, and
 * checks the field count against the first record. Every failure goes through Fail, which keeps
 * the message and moves pos_ to the end, so later calls return false.
 */
#include "csv_reader.h"

namespace kxlog {

CsvReader::CsvReader(std::string_view text) : text_(text) {
  if (text_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
}

bool CsvReader::Fail(size_t line, const std::string& what) {
  error_ = "line " + std::to_string(line) + ": " + what;
  pos_ = text_.size();
  return false;
}

bool CsvReader::SkipLineBreak() {
  if (pos_ >= text_.size()) return false;
  if (text_[pos_] == '\r') {
    ++pos_;
    // CR LF is one break: the LF after a CR goes along without a second ++line_.
    if (pos_ < text_.size() && text_[pos_] == '\n') ++pos_;
  } else if (text_[pos_] == '\n') {
    ++pos_;
  } else {
    return false;
  }
  ++line_;
  return true;
}

bool CsvReader::ReadQuoted(std::string* field) {
  // An unclosed quote is reported on the line where the field opened, not at the end of the text.
  const size_t opened = line_;
  ++pos_;  // the opening quote
  for (;;) {
    if (pos_ >= text_.size()) return Fail(opened, "a quoted field is not closed");
    const char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      if (pos_ < text_.size() && text_[pos_] == '"') {
        field->push_back('"');
        ++pos_;
        continue;
      }
      break;
    }
    if (c == '\r' || c == '\n') {
      const size_t from = pos_;
      // SkipLineBreak keeps line_ counting inside the field, and the bytes it passed are appended
      // as written, so CR LF stays two characters.
      SkipLineBreak();
      field->append(text_.substr(from, pos_ - from));
      continue;
    }
    field->push_back(c);
    ++pos_;
  }
  if (pos_ < text_.size() && text_[pos_] != ',' && text_[pos_] != '\r' && text_[pos_] != '\n') {
    return Fail(line_, "text after the closing quote of a field");
  }
  return true;
}

bool CsvReader::ReadPlain(std::string* field) {
  const size_t from = pos_;
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c == ',' || c == '\r' || c == '\n') break;
    // A stray quote is more likely a mistake than data: RFC 4180 allows
    // quotes only in fields that are quoted as a whole.
    if (c == '"') return Fail(line_, "a quote inside a field that does not begin with one");
    ++pos_;
  }
  field->assign(text_.substr(from, pos_ - from));
  return true;
}

bool CsvReader::Next(CsvRecord* record) {
  if (!error_.empty()) return false;
  while (SkipLineBreak()) {
  }
  if (pos_ >= text_.size()) return false;
  record->fields.clear();
  record->line = line_;
  for (;;) {
    std::string field;
    // pos_ is inside the text here, by the check above and the one after each comma. An empty
    // field before a comma takes ReadPlain and reads nothing.
    const bool ok = text_[pos_] == '"' ? ReadQuoted(&field) : ReadPlain(&field);
    if (!ok) return false;
    record->fields.push_back(std::move(field));
    if (pos_ < text_.size() && text_[pos_] == ',') {
      ++pos_;
      // A comma at the end of the text or of a line leaves one empty field.
      if (pos_ >= text_.size() || text_[pos_] == '\r' || text_[pos_] == '\n') {
        record->fields.emplace_back();
        break;
      }
      continue;
    }
    break;
  }
  SkipLineBreak();
  // Every record has at least one field, so 0 can mark that no record has been read yet.
  if (fieldCount_ == 0) {
    fieldCount_ = record->fields.size();
  } else if (record->fields.size() != fieldCount_) {
    const size_t n = record->fields.size();
    return Fail(record->line, std::to_string(n) + (n == 1 ? " field" : " fields") +
                                  " where the first record has " + std::to_string(fieldCount_));
  }
  return true;
}

}  // namespace kxlog
