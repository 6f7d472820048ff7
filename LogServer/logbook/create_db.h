// Creating the tables of one logbook, in an embedded store (a file written
// from a template) or in the server database of the settings.
#pragma once

#include <cstdint>
#include <string>

namespace kxls {

class CKXEInterface;

// Message ids of the creation reports.
inline constexpr uint32_t MSG_TEMPLATE_NOT_FOUND = 0xE073006F;
inline constexpr uint32_t MSG_TEMPLATE_HAS_ERRORS = 0xE0730070;
inline constexpr uint32_t MSG_TEMPLATE_ACCESS_DENIED = 0xE0730071;
inline constexpr uint32_t MSG_CANNOT_CREATE_FILE = 0xE0730072;
inline constexpr uint32_t MSG_CANNOT_CREATE_SERVER = 0xE073007F;

// Creates the tables of one logbook in the layout the settings name
// (StorageWithNames). store: the file path, or with UseSqlServer the
// logbook's name inside SqlDatabaseName. noIdentity: the server's entry
// table gets no counter (rows are copied in with their numbers). plainTable:
// only the entry table, named `store` without the "Logbook#" prefix. A file
// that exists is replaced, unless keepExisting: then a logbook that another
// process made meanwhile (it began the same logbook at the same moment) is
// kept and counts as made. False after a failure, which is reported once
// per error state. Takes the Logbook lock.
bool CreateDB(CKXEInterface& server, const std::u16string& store, bool noIdentity,
              bool plainTable, bool keepExisting = false);

}  // namespace kxls
