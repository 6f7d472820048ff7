/*
 * Presents the server object to the seal service, which reads the settings, the open session and
 * the logbooks through this interface alone. Each override forwards to the server's settings, its
 * current logbook or its file index, and keeps no state beyond the reference. ListLogbooks takes
 * its names from the SQL server's listing when UseSqlServer is set, and from the file index
 * otherwise.
 */
#include "frame/server_seal_host.h"

#include "frame/server_object.h"
#include "history/logbook_index.h"
#include "logbook/server_listings.h"
#include "logbook/current_logbook.h"

namespace kxls {

const LogbookSettings& ServerSealHost::Settings() const { return server_.settings; }

LogbookSession* ServerSealHost::Session() { return server_.logbook().session(); }

// Clears out first, so a failed server listing returns its status with out empty. Server names
// come oldest first; file names come in the order of the index snapshot.
kx::Status ServerSealHost::ListLogbooks(std::vector<std::u16string>* out) {
  out->clear();
  if (server_.settings.UseSqlServer) {
    std::vector<ServerLogbook> listed;
    kx::Status st = ListServerLogbooks(server_.settings, ListingOrder::kOldestFirst, &listed);
    if (!st.ok()) return st;
    for (ServerLogbook& l : listed) out->push_back(std::move(l.name));
    return kx::Status::OK();
  }
  for (const LogFileIndexEntry& e : server_.index().files().Snapshot()) out->push_back(e.Name);
  return kx::Status::OK();
}

std::u16string ServerSealHost::CurrentLogbookName() const {
  return server_.logbook().CurrentName();
}

std::vector<std::u16string> ServerSealHost::IndexedLogbookNames() {
  return server_.index().EnumIndexedLogFiles(0, 0);
}

bool ServerSealHost::IsClientLogbookName(std::u16string_view name, const char* what) const {
  return server_.index().CheckClientLogbookName(name, what);
}

std::u16string ServerSealHost::IndexKeyOf(std::u16string_view name) const {
  return server_.index().IndexKeyOf(name);
}

// Copies the entry out of the file index; a key the index lacks gives nullopt.
std::optional<LogFileIndexEntry> ServerSealHost::IndexEntryOf(const std::u16string& key) const {
  LogFileIndexEntry entry;
  if (!server_.index().files().Find(key, &entry)) return std::nullopt;
  return entry;
}

}  // namespace kxls
