/*
 * Builds kx::Status values from errno numbers, HRESULTs and error records, and turns them back
 * into text or an HRESULT. FromErrno and FromHResult keep the raw number in errnum_ or hresult_
 * next to the mapped Code. For a failed status, ToHResult returns a kept HRESULT unchanged;
 * otherwise it maps the Code through a fixed table. WithCode drops the kept HRESULT so that the
 * new Code decides. Records collect in records_, and the first one's description becomes the
 * message when none was set.
 */
#include "kx/status.h"

#include <cstdio>
#include <cstring>

namespace kx {

namespace {

// Supplies the text for ToString; a value outside the enumerators leaves the switch and gets
// "Unknown".
const char* CodeName(Status::Code code) {
  switch (code) {
    case Status::Code::kOk: return "OK";
    case Status::Code::kNotFound: return "Not found";
    case Status::Code::kInvalidArgument: return "Invalid argument";
    case Status::Code::kIoError: return "IO error";
    case Status::Code::kCorruption: return "Corruption";
    case Status::Code::kBusy: return "Busy";
    case Status::Code::kUnsupported: return "Unsupported";
    case Status::Code::kStatementError: return "Statement error";
    case Status::Code::kConstraint: return "Constraint violation";
    case Status::Code::kNoSuchTable: return "No such table";
    case Status::Code::kOutOfMemory: return "Out of memory";
    case Status::Code::kFailedPrecondition: return "Failed precondition";
  }
  return "Unknown";
}

}  // namespace

Status Status::FromErrno(std::string_view what, int err) {
  std::string msg(what);
  msg += ": ";
  // strerror is not thread-safe; the GNU strerror_r returns the text it used.
  char buf[256];
  msg += strerror_r(err, buf, sizeof(buf));
  Status status(Code::kIoError, std::move(msg));
  // Every errno, ENOENT included, gives kIoError; the number itself is kept separately.
  status.errnum_ = err;
  return status;
}

Status Status::FromHResult(HRESULT hr, std::string msg) {
  // Any non-negative HRESULT, S_FALSE too, counts as success: the result is an OK Status and msg
  // is dropped.
  if (hr >= 0) return Status();
  Code code = Code::kIoError;
  // Only these five failures get a code of their own; every other failure stays kIoError.
  if (hr == E_INVALIDARG || hr == E_POINTER) code = Code::kInvalidArgument;
  if (hr == E_NOTIMPL) code = Code::kUnsupported;
  if (hr == E_OUTOFMEMORY) code = Code::kOutOfMemory;
  if (hr == E_UNEXPECTED) code = Code::kFailedPrecondition;
  if (msg.empty()) {
    char text[32];
    // Formats the unsigned bits as eight hex digits: hr 0x80001234 gives "0x80001234".
    std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(hr));
    msg = text;
  }
  Status status(code, std::move(msg));
  status.hresult_ = hr;
  return status;
}

Status Status::FromRecord(Code code, ErrorRecord record) {
  // The description is copied into the message before the record is moved away.
  Status status(code, record.description);
  status.records_.push_back(std::move(record));
  return status;
}

void Status::AddRecord(ErrorRecord record) {
  // Only a status without a message takes the description, so later records never replace it.
  if (msg_.empty()) msg_ = record.description;
  records_.push_back(std::move(record));
}

Status Status::WithCode(Code code) const {
  Status status = *this;
  status.code_ = code;
  // Without this, ToHResult would keep returning the old HRESULT in place of the new code's;
  // errnum_ and records stay.
  status.hresult_ = 0;
  return status;
}

std::string Status::ToString() const {
  if (ok()) return "OK";
  std::string s = CodeName(code_);
  s += ": ";
  s += msg_;
  return s;
}

HRESULT Status::ToHResult() const {
  // A kept HRESULT wins for a failure: FromHResult(E_POINTER) maps to kInvalidArgument, yet this
  // returns E_POINTER, not E_INVALIDARG.
  if (hresult_ != 0 && code_ != Code::kOk) return hresult_;
  switch (code_) {
    case Code::kOk: return S_OK;
    // System error codes (file not found, invalid data, busy) wrapped in an
    // HRESULT, which is what callers already test for.
    case Code::kNotFound: return kxHr(0x80070002u);
    case Code::kInvalidArgument: return E_INVALIDARG;
    case Code::kIoError: return E_FAIL;
    case Code::kCorruption: return kxHr(0x8007000Du);
    case Code::kBusy: return kxHr(0x800700AAu);
    case Code::kUnsupported: return E_NOTIMPL;
    // The codes that database callers have always tested for.
    case Code::kStatementError: return kxHr(0x80040E14u);
    case Code::kConstraint: return kxHr(0x80040E2Fu);
    case Code::kNoSuchTable: return kxHr(0x80040E37u);
    case Code::kOutOfMemory: return E_OUTOFMEMORY;
    case Code::kFailedPrecondition: return E_UNEXPECTED;
  }
  return E_FAIL;
}

}  // namespace kx
