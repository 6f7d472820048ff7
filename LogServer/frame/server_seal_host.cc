#include "frame/server_seal_host.h"

#include "frame/server_object.h"
#include "history/file_index.h"
#include "history/server_listings.h"
#include "logbook/current_logbook.h"

namespace kxls {

const LogbookSettings& ServerSealHost::Settings() const { return server_.settings; }

LogbookSession* ServerSealHost::Session() { return server_.session.get(); }

HRESULT ServerSealHost::ListLogbooks(std::vector<std::u16string>* out) {
  out->clear();
  if (server_.settings.UseSqlServer) {
    std::vector<ServerLogbook> listed;
    HRESULT hr = ListServerLogbooks(server_.settings, ListingOrder::kOldestFirst, &listed);
    if (FAILED(hr)) return hr;
    for (ServerLogbook& l : listed) out->push_back(std::move(l.name));
    return S_OK;
  }
  for (const LogFileIndexEntry& e : server_.fileIndex->Snapshot()) out->push_back(e.Name);
  return S_OK;
}

std::u16string ServerSealHost::CurrentLogbookName() const { return CurrentName(server_); }

std::vector<std::u16string> ServerSealHost::IndexedLogbookNames() {
  return EnumIndexedLogFiles(server_, 0, 0);
}

bool ServerSealHost::IsClientLogbookName(std::u16string_view name, const char* what) const {
  return CheckClientLogbookName(server_, name, what);
}

std::u16string ServerSealHost::IndexKeyOf(std::u16string_view name) const {
  return kxls::IndexKeyOf(server_, name);
}

std::optional<LogFileIndexEntry> ServerSealHost::IndexEntryOf(const std::u16string& key) const {
  LogFileIndexEntry entry;
  if (!server_.fileIndex->Find(key, &entry)) return std::nullopt;
  return entry;
}

}  // namespace kxls
