// The one place where a connection's failure is judged: the ends that belong to
// a connection's normal life (the client closed, the server stopped it, it
// stayed silent too long) are dropped, anything else is logged.
#pragma once

#include <boost/system/error_code.hpp>
#include <string_view>

namespace kelvoran::network {

bool ExpectedEnd(const boost::system::error_code& ec);

// Logs `what` followed by the error's text, unless the error is an expected end.
void Fail(const boost::system::error_code& ec, std::string_view what);

}  // namespace kelvoran::network
