// The kernel's process variables: name, kernel type, current value and
// whether the item trace service lists it. Handles count from 1 in the
// order of creation; names compare without regard to ASCII case. Not
// thread-safe: the kernel guards it.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <string_view>

#include "kernel_types.h"

namespace kxrt {

inline constexpr char16_t kLogEntriesVariable[] = u"__LOG_ENTRIES";

struct Variable {
  std::u16string name;
  uint32_t type = 0;
  Variant value;  // in the storage form of type (kernel_types.h)
  bool traced = false;
};

class VariableTable {
 public:
  // S_OK and the new handle; S_FALSE and the existing handle when the name is
  // taken; DISP_E_BADVARTYPE for an unsupported type, E_INVALIDARG for an
  // empty name.
  HRESULT Create(std::u16string_view name, uint32_t type, LONG* handle);
  // -1 when unknown.
  LONG Find(std::u16string_view name) const;
  // Null for a handle that names no variable.
  Variable* Get(LONG handle);
  const Variable* Get(LONG handle) const;
  LONG size() const { return static_cast<LONG>(vars_.size()); }
  // Handles run from 1 to size().
  static LONG FirstHandle() { return 1; }

  // Sets a value from its text form (as the project database keeps it).
  HRESULT SetFromText(LONG handle, std::u16string_view text);

 private:
  std::deque<Variable> vars_;  // index = handle - 1; stable addresses
  std::map<std::string, LONG> byName_;
};

}  // namespace kxrt
