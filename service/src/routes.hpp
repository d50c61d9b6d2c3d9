// The routes of the two hosts.
#pragma once

#include <cstdint>

#include "http_server.hpp"
#include "service.hpp"

namespace kelvoran::service {

// auth.<domain>: sign-in and registration pages, the token endpoints.
Response HandleAuth(Context& context, const Request& request);
// The sign-in page again, for an attempt the throttle refuses (429).
Response TooManySignIns(const Request& request);
// api.<domain>: /api/v1 and the payment page.
Response HandleApi(Context& context, const Request& request);
// POST /api/v1/session/{id}/main/chat/completions, for a session the caller may use.
Response HandleChatCompletions(Context& context, const Request& request, const SessionRow& session);
// A refusal of the model route: OpenAI's error object, which the clients' SDKs
// read ({"error": {"message", "type", "code"}}), beside the plain `message` the
// rest of the API answers. `error_message` is the error object's message when
// it says more than `message` (the words a client's error table looks for).
Response ModelRefusal(int status, std::string_view message, std::string_view type,
                      std::string_view error_message = {});

}  // namespace kelvoran::service
