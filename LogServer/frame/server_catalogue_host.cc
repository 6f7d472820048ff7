/*
 * Adapts the server object to the catalogue's host interface, forwarding each call to the server's
 * settings, text server or current logbook.
 */
#include "frame/server_catalogue_host.h"

#include "frame/server_object.h"
#include "logbook/current_logbook.h"

namespace kxls {

const LogbookSettings& ServerCatalogueHost::Settings() const { return server_.settings; }

kx::ComPtr<IKXTextServer2> ServerCatalogueHost::TextServer() const {
  return server_.textServer();
}

bool ServerCatalogueHost::LogbookOpen() const {
  // A parked session counts as an open logbook too.
  return server_.logbook().session() || server_.logbook().parkedSession();
}

void ServerCatalogueHost::CopyFailureReported() {
  server_.logbook().SetError(LogbookError::kOpenFailed);
}

}  // namespace kxls
