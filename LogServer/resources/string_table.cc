/*
 * Maps string ids to text; only IDS_PROJNAME has an entry.
 */
#include "resources/resources.h"

namespace kxls {

std::u16string_view LoadStringResource(uint32_t id) {
  switch (id) {
    case IDS_PROJNAME:
      return u"LogServer";
    default:
      return {};
  }
}

}  // namespace kxls
