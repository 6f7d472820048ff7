// Texts of the HRESULTs that this system produces. Codes that wrap an errno
// value (facility 7) get the C library's text.
#include <cstring>

#include "kx/utf.h"
#include "runtime/reporting.h"

namespace kxls {
namespace {

struct HResultText {
  uint32_t hr;
  const char* text;
};

// Searched in full before the facility check, so a code listed here keeps its own text; 0x80070002
// gives the listed text rather than the C library's text for 2.
constexpr HResultText kTexts[] = {
    {0x00000000, "The operation completed successfully."},
    {0x00000001, "Nothing was done."},
    {0x80004001, "Not implemented."},
    {0x80004002, "No such interface supported."},
    {0x80004003, "Invalid pointer."},
    {0x80004004, "Operation aborted."},
    {0x80004005, "Unspecified error."},
    {0x8000FFFF, "Catastrophic failure."},
    {0x80070005, "Access is denied."},
    {0x80070002, "The system cannot find the file specified."},
    {0x8007000D, "The data is invalid."},
    {0x8007000E, "Not enough memory resources are available to complete this operation."},
    {0x80070057, "The parameter is incorrect."},
    {0x800700AA, "The requested resource is in use."},
    {0x80040110, "Class does not support aggregation."},
    {0x80040111, "ClassFactory cannot supply requested class."},
    {0x80040150, "Could not read key from registry."},
    {0x80040151, "Could not write key to registry."},
    {0x80040152, "Could not find the key in the registry."},
    {0x80040154, "Class not registered."},
    {0x80040200, "The connection is not known."},
    {0x80040201, "The connection point has no room for more connections."},
    {0x80040202, "The sink does not support the interface of the connection point."},
    {0x800401F3, "Invalid class string."},
    {0x800401F8, "The module of the class could not be loaded."},
    {0x800401F9, "The module of the class has no class object entry point."},
    {0x80020005, "Type mismatch."},
    {0x80020008, "Bad variable type."},
    {0x8002000A, "Out of present range."},
    {0x8002000B, "Invalid index."},
    {0x80040E14, "The object already exists or the statement has errors."},
    {0x80040E2F, "The statement violates an integrity constraint."},
};

}  // namespace

std::u16string SystemTextOfHResult(HRESULT hr) {
  // Compared as unsigned so the failure bit does not make the value negative against the table and
  // the mask.
  const auto code = static_cast<uint32_t>(hr);
  for (const HResultText& t : kTexts) {
    if (t.hr == code) return kx::Utf8ToUtf16(t.text);
  }
  // Facility 7 wraps an operating-system error number.
  if ((code & 0xFFFF0000u) == 0x80070000u) {
    return kx::Utf8ToUtf16(std::strerror(static_cast<int>(code & 0xFFFF)));
  }
  // Every other code, unlisted success codes included, gets this fixed text rather than an empty
  // string.
  return u"format error";
}

}  // namespace kxls
