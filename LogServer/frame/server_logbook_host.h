// The server as its current logbook sees it: the settings, the objects the
// logbook writes through, the file index and the clients' ticker.
#pragma once

#include "logbook/current_logbook.h"

namespace kxls {

class CKXEInterface;

class ServerLogbookHost final : public LogbookHost {
 public:
  explicit ServerLogbookHost(CKXEInterface& server) : server_(server) {}
  LogbookSettings& settings() override;
  KernelLink& kernelLink() override;
  Catalogue& catalogue() override;
  EntrySealer& sealer() override;
  kx::ComPtr<IKXTextServer2> textServer() override;
  void ReleaseTextServer() override;
  void IndexClosedLogbook(std::u16string_view key, bool ranged, DATE from, DATE to) override;
  void UnindexLogbook(std::u16string_view key) override;
  void ClearIndex() override;
  std::vector<std::u16string> IndexedKeys() override;
  void LogbookBegun(const std::u16string& name) override;

 private:
  CKXEInterface& server_;
};

}  // namespace kxls
