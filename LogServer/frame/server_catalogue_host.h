// The server as its catalogue sees it: the settings, the text server, the
// open logbook and its once-only error report.
#pragma once

#include "catalogue/catalogue.h"

namespace kxls {

class CKXEInterface;

class ServerCatalogueHost final : public CatalogueHost {
 public:
  explicit ServerCatalogueHost(CKXEInterface& server) : server_(server) {}
  const LogbookSettings& Settings() const override;
  kx::ComPtr<IKXTextServer2> TextServer() const override;
  bool LogbookOpen() const override;
  void CopyFailureReported() override;

 private:
  CKXEInterface& server_;
};

}  // namespace kxls
