// The speech models this service has installed, offered to the desktops of
// its deployment (API host, no sign-in, read only):
//
//   GET        /api/v1/models               {"models": [manifest keys + "url"]}, the models whose archive was kept
//   GET, HEAD  /api/v1/models/<name>.tar.bz2 the archive the model was installed from
//
// An archive is sent a piece at a time with its length, its SHA-256 as the
// ETag and byte ranges (one "bytes=N-", "bytes=N-M" or "bytes=-N": 206, or 416
// past the end), so a download can resume; If-None-Match with the ETag is
// answered 304. A name is looked up among the installed models: no path is
// made from the request.
#pragma once

#include <string_view>

#include "http_server.hpp"
#include "service.hpp"

namespace kelvoran::service {

// `file` is the path's segment after "/api/v1/models", empty for the list.
Response HandleModelFiles(Context& context, const Request& request, std::string_view file);

}  // namespace kelvoran::service
