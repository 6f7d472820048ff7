#include "frame/server_catalogue_host.h"

#include "frame/server_object.h"
#include "logbook/database_session.h"

namespace kxls {

const LogbookSettings& ServerCatalogueHost::Settings() const { return server_.settings; }

kx::ComPtr<IKXTextServer2> ServerCatalogueHost::TextServer() const {
  return server_.textServer();
}

bool ServerCatalogueHost::LogbookOpen() const {
  return server_.session || server_.parkedSession;
}

void ServerCatalogueHost::CopyFailureReported() { server_.logbookErrorState = 1; }

}  // namespace kxls
