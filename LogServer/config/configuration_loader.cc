#include "config/configuration_loader.h"

#include "frame/server_object.h"
#include "runtime/reporting.h"

namespace kxls {

HRESULT LoadLogbookConfiguration(CKXEInterface& /*server*/) {
  // The settings are still the constructor's defaults; reading them from the
  // project's configuration comes with the configuration access component.
  ReportInfo(MSG_STARTING);
  ReportInfo(MSG_STARTED);
  return S_OK;
}

}  // namespace kxls
