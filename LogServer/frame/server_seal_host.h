// The server as its seal service sees it: the settings, the open session
// and the project's logbooks.
#pragma once

#include <string>
#include <vector>

#include "sealing/seal_service.h"

namespace kxls {

class CKXEInterface;

class ServerSealHost final : public SealHost {
 public:
  explicit ServerSealHost(CKXEInterface& server) : server_(server) {}
  const LogbookSettings& Settings() const override;
  LogbookSession* Session() override;
  kx::Status ListLogbooks(std::vector<std::u16string>* out) override;
  std::u16string CurrentLogbookName() const override;
  std::vector<std::u16string> IndexedLogbookNames() override;
  bool IsClientLogbookName(std::u16string_view name, const char* what) const override;
  std::u16string IndexKeyOf(std::u16string_view name) const override;
  std::optional<LogFileIndexEntry> IndexEntryOf(const std::u16string& key) const override;

 private:
  CKXEInterface& server_;
};

}  // namespace kxls
