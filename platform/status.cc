#include "kx/status.h"

#include <cstring>

namespace kx {

namespace {

const char* CodeName(Status::Code code) {
  switch (code) {
    case Status::Code::kOk: return "OK";
    case Status::Code::kNotFound: return "Not found";
    case Status::Code::kInvalidArgument: return "Invalid argument";
    case Status::Code::kIoError: return "IO error";
    case Status::Code::kCorruption: return "Corruption";
    case Status::Code::kBusy: return "Busy";
    case Status::Code::kUnsupported: return "Unsupported";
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
  status.errnum_ = err;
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
  }
  return E_FAIL;
}

}  // namespace kx
