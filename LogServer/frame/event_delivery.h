// Delivery of the outgoing events and the process-wide state that stops it.
#pragma once

#include <cstdint>

namespace kxls {

// Clears the stop request and the count of running deliveries (SInitServer).
void ResetFirings();
// Requests every delivery to stop before its next sink, then waits up to ms
// milliseconds, in steps of 10 ms, for running deliveries to end. It does not
// tell whether some are still running.
void WaitForFirings(uint32_t ms);
bool FiringStopRequested();
int32_t ActiveFirings();

}  // namespace kxls
