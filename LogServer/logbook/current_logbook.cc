#include "logbook/current_logbook.h"

#include "frame/server_object.h"
#include "runtime/reporting.h"

namespace kxls {

HRESULT ExitLogbook(CKXEInterface& /*server*/) {
  // No logbook can be open yet: entries are not written before the store
  // layer exists.
  ReportInfo(MSG_TERMINATING);
  ReportInfo(MSG_TERMINATED);
  return S_OK;
}

}  // namespace kxls
