// Delivery of the outgoing IKXLogEvents events to the sinks of a server's
// connection point, and the process-wide state that stops it.
//
// A delivery reads the number of slots once, then for each slot takes the
// object lock only to read the sink (with a reference) and its cookie, and
// calls the sink outside the lock, so a sink may call back into the server,
// advise or unadvise. A failing sink is reported once and the others still
// get the event. A target cookie of 0 addresses every sink; any other
// addresses only the connection with that cookie.
#pragma once

#include <cstdint>

#include "kx/types.h"

namespace kxls {

class CKXEInterface;

// Clears the stop request and the count of running deliveries (SInitServer).
void ResetFirings();
// Requests every delivery to stop before its next sink, then waits up to ms
// milliseconds, in steps of 10 ms, for running deliveries to end. It does not
// tell whether some are still running.
void WaitForFirings(uint32_t ms);
bool FiringStopRequested();
int32_t ActiveFirings();

// OnLogTicker to every sink, on a thread of its own; returns at once. The
// text is copied (null stays null); the thread holds a reference on the
// server for its life. A thread that cannot be started loses the ticker.
void FireLogTicker(CKXEInterface& server, LONG eventNo, const OLECHAR* text, LONG param2);

// OnStartStopLog to every sink, on the caller's thread with its arguments.
void FireStartStopLog(CKXEInterface& server, LONG catId, LONG eventCount, LONG* events,
                      VARIANT_BOOL start);

// The arrays of one query result, each of count elements, owned by the query.
struct LogDataArrays {
  LONG count = 0;
  LONG* catIds = nullptr;
  LONG* events = nullptr;
  BSTR* users = nullptr;
  DATE* timeStamps = nullptr;
  BSTR* texts = nullptr;
  BSTR* params1 = nullptr;
  LONG* params2 = nullptr;
  BSTR* historicalFilenames = nullptr;
  LONG* logIds = nullptr;
  VARIANT_BOOL* hasNotes = nullptr;
  VARIANT* args = nullptr;
};

// OnRequestedLogData to the sink whose cookie is clientCookie, on the
// caller's (the query's) thread.
void FireRequestedLogData(CKXEInterface& server, DWORD clientCookie, LONG transactionId,
                          const LogDataArrays& data);

}  // namespace kxls
