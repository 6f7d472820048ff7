// Creating the tables of one logbook (CurrentLogbook::CreateDB), in an
// embedded store (a file written from a template) or in the server database
// of the settings: the messages it reports.
#pragma once

#include <cstdint>
#include <string>

namespace kxls {

// Message ids of the creation reports.
inline constexpr uint32_t MSG_TEMPLATE_NOT_FOUND = 0xE073006F;
inline constexpr uint32_t MSG_TEMPLATE_HAS_ERRORS = 0xE0730070;
inline constexpr uint32_t MSG_TEMPLATE_ACCESS_DENIED = 0xE0730071;
inline constexpr uint32_t MSG_CANNOT_CREATE_FILE = 0xE0730072;
inline constexpr uint32_t MSG_CANNOT_CREATE_SERVER = 0xE073007F;

}  // namespace kxls
