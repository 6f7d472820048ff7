/*
 * Adapts the server object to the current logbook's host interface: accessors hand out the
 * server's parts, and the index calls keep the server's file index in step with closed logbooks.
 */
#include "frame/server_logbook_host.h"

#include "frame/event_delivery.h"
#include "frame/server_object.h"
#include "history/logbook_index.h"

namespace kxls {

LogbookSettings& ServerLogbookHost::settings() { return server_.settings; }
KernelLink& ServerLogbookHost::kernelLink() { return server_.kernelLink(); }
Catalogue& ServerLogbookHost::catalogue() { return server_.catalogue(); }
EntrySealer& ServerLogbookHost::sealer() { return server_.sealer(); }

kx::ComPtr<IKXTextServer2> ServerLogbookHost::textServer() { return server_.textServer(); }

void ServerLogbookHost::ReleaseTextServer() { server_.SetTextServer(nullptr); }

void ServerLogbookHost::IndexClosedLogbook(std::u16string_view key, bool ranged, DATE from,
                                           DATE to) {
  // A closed logbook without a time range is removed from the index instead. Every change is
  // written out at once, while ClearIndex does not write.
  if (!ranged) return UnindexLogbook(key);
  server_.index().AddToFileIndex(key, from, to);
  server_.index().WriteFileIndex();
}

void ServerLogbookHost::UnindexLogbook(std::u16string_view key) {
  server_.index().RemoveFromFileIndex(key);
  server_.index().WriteFileIndex();
}

void ServerLogbookHost::ClearIndex() { server_.index().ClearFileIndex(); }

std::vector<std::u16string> ServerLogbookHost::IndexedKeys() {
  std::vector<std::u16string> keys;
  // Collects each index entry's Name, in the order ForEach visits them.
  server_.index().files().ForEach([&](const LogFileIndexEntry& e) { keys.push_back(e.Name); });
  return keys;
}

void ServerLogbookHost::LogbookBegun(const std::u16string& name) {
  FireLogTicker(server_, 1, name.c_str(), 0);
}

}  // namespace kxls
