#include "frame/server_seal_host.h"

#include "frame/server_object.h"
#include "history/file_index.h"
#include "history/server_listings.h"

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

}  // namespace kxls
