// The one result convention inside the project. HRESULTs live only at the
// binary boundary; code below it returns a Status and converts at the edge.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "kx/types.h"

namespace kx {

class Status {
 public:
  enum class Code { kOk, kNotFound, kInvalidArgument, kIoError, kCorruption, kBusy, kUnsupported };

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
  // An errno value turned into an I/O error that names what failed (and
  // keeps the value, errnum()).
  static Status FromErrno(std::string_view what, int err);

  bool ok() const { return code_ == Code::kOk; }
  bool IsNotFound() const { return code_ == Code::kNotFound; }
  bool IsInvalidArgument() const { return code_ == Code::kInvalidArgument; }
  bool IsIoError() const { return code_ == Code::kIoError; }
  bool IsCorruption() const { return code_ == Code::kCorruption; }
  Code code() const { return code_; }
  const std::string& message() const { return msg_; }
  // The errno of a status made by FromErrno; 0 for any other.
  int errnum() const { return errnum_; }
  std::string ToString() const;

  // The HRESULT a caller across the binary boundary sees for this status.
  HRESULT ToHResult() const;

 private:
  Status(Code code, std::string msg) : code_(code), msg_(std::move(msg)) {}

  Code code_ = Code::kOk;
  std::string msg_;
  int errnum_ = 0;
};

}  // namespace kx
