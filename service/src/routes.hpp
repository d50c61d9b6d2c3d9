// The routes of the two hosts.
#pragma once

#include <cstdint>

#include "http_server.hpp"
#include "service.hpp"

namespace kelvoran::service {

// auth.<domain>: sign-in and registration pages, the token endpoints.
Response HandleAuth(Context& context, const Request& request);
// api.<domain>: /api/v1 and the payment page.
Response HandleApi(Context& context, const Request& request);
// POST /api/v1/session/{id}/main/chat/completions, for a session the caller may use.
Response HandleChatCompletions(Context& context, const Request& request, const SessionRow& session);
// The session's owner's balance allows the model and recognition to run.
bool SessionMayRun(const SessionRow& session, const User& owner);

}  // namespace kelvoran::service
