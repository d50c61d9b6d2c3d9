// The requests to stop that the system sends a program (interrupt, terminate,
// hang-up), taken in by one waiting thread instead of a handler.
#pragma once

namespace kelvoran::platform {

// Holds the stop requests back from this thread and the threads it starts
// afterwards: call it before any other thread starts, then WaitForStopRequest.
void HoldStopRequests();

// Waits until a stop is requested; returns the signal's number, for the log.
int WaitForStopRequest();

}  // namespace kelvoran::platform
