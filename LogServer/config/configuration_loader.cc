#include "config/configuration_loader.h"

#include "frame/server_object.h"
#include "runtime/reporting.h"

namespace kxls {

std::atomic<int32_t> ConnectionTimeoutSeconds{20};

bool LoadLogbookConfiguration(CKXEInterface& /*server*/) {
  ReportInfo(MSG_STARTING);
  ReportInfo(MSG_STARTED);
  return true;
}

}  // namespace kxls
