// The one result convention inside the project. HRESULTs live only at the
// binary boundary; code below it returns a Status and converts at the edge.
// A failed Status carries the error records of the engine or the system that
// failed, so that whoever reports the failure reports what the engine said:
// no thread-local side channel.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kx/types.h"

namespace kx {

// One error record of a failed call, from the engine's own error information
// (a database engine's, or the system's for a file operation).
struct ErrorRecord {
  std::string source;       // "SQLite", "PostgreSQL" or "System"
  std::string description;  // the engine's message
  std::string sqlState;     // SQLSTATE (PostgreSQL), the SQLite code's name, the errno name
  int64_t nativeCode = 0;   // SQLite extended result code; errno for System; 0 for PostgreSQL
};

class Status {
 public:
  enum class Code {
    kOk,
    kNotFound,
    kInvalidArgument,
    kIoError,
    kCorruption,
    kBusy,
    kUnsupported,
    // A store refused the statement: an object it creates exists already,
    // or the statement has errors (syntax, an unknown name, a right).
    kStatementError,
    // A unique index or a constraint refused the row.
    kConstraint,
    // The table asked for does not exist.
    kNoSuchTable,
    kOutOfMemory,
    // Called in a state that does not allow it (a programming error).
    kFailedPrecondition,
  };

  Status() = default;  // OK

  static Status OK() { return Status(); }
  static Status NotFound(std::string msg) { return Status(Code::kNotFound, std::move(msg)); }
  static Status InvalidArgument(std::string msg) {
    return Status(Code::kInvalidArgument, std::move(msg));
  }
  static Status IoError(std::string msg) { return Status(Code::kIoError, std::move(msg)); }
  static Status Corruption(std::string msg) { return Status(Code::kCorruption, std::move(msg)); }
  static Status Busy(std::string msg) { return Status(Code::kBusy, std::move(msg)); }
  static Status Unsupported(std::string msg) {
    return Status(Code::kUnsupported, std::move(msg));
  }
  static Status StatementError(std::string msg) {
    return Status(Code::kStatementError, std::move(msg));
  }
  static Status Constraint(std::string msg) { return Status(Code::kConstraint, std::move(msg)); }
  static Status NoSuchTable(std::string msg) { return Status(Code::kNoSuchTable, std::move(msg)); }
  static Status FailedPrecondition(std::string msg) {
    return Status(Code::kFailedPrecondition, std::move(msg));
  }
  // A failure reported across the binary boundary (a component's call): the
  // status keeps its HRESULT, which ToHResult gives back unchanged. OK for
  // a success code.
  static Status FromHResult(HRESULT hr, std::string msg = {});
  // A failure of `code` described by the engine's record (its description
  // becomes the message).
  static Status FromRecord(Code code, ErrorRecord record);
  // An errno value turned into an I/O error that names what failed (and
  // keeps the value, errnum()).
  static Status FromErrno(std::string_view what, int err);

  bool ok() const { return code_ == Code::kOk; }
  bool IsNotFound() const { return code_ == Code::kNotFound; }
  bool IsInvalidArgument() const { return code_ == Code::kInvalidArgument; }
  bool IsIoError() const { return code_ == Code::kIoError; }
  bool IsCorruption() const { return code_ == Code::kCorruption; }
  bool IsStatementError() const { return code_ == Code::kStatementError; }
  bool IsConstraint() const { return code_ == Code::kConstraint; }
  bool IsNoSuchTable() const { return code_ == Code::kNoSuchTable; }
  Code code() const { return code_; }
  const std::string& message() const { return msg_; }
  // The errno of a status made by FromErrno; 0 for any other.
  int errnum() const { return errnum_; }
  std::string ToString() const;

  // The engine's records of this failure, first to last; empty for OK and
  // for a failure that no engine described.
  const std::vector<ErrorRecord>& records() const { return records_; }
  // Adds a record (the first one also becomes the message when there is none).
  void AddRecord(ErrorRecord record);
  // The same failure under another code: an open that failed on its first
  // statement is a failure to reach the store, whatever the statement's code,
  // and keeps the statement's records.
  Status WithCode(Code code) const;

  // The HRESULT a caller across the binary boundary sees for this status.
  HRESULT ToHResult() const;

 private:
  Status(Code code, std::string msg) : code_(code), msg_(std::move(msg)) {}

  Code code_ = Code::kOk;
  std::string msg_;
  int errnum_ = 0;
  HRESULT hresult_ = 0;  // FromHResult: the code it was made from
  std::vector<ErrorRecord> records_;
};

}  // namespace kx
