// TCP ports on 127.0.0.1 for servers that tests start.
#pragma once

namespace kelvoran::testing {

// A port that nothing listens on at the moment of the call (the system's choice of a free one).
int FreePort();

// True when something accepts connections on 127.0.0.1:`port`.
bool Accepts(int port);

}  // namespace kelvoran::testing
