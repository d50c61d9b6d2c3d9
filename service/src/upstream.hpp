// Forwarding the model route to an upstream OpenAI-compatible model.
#pragma once

#include <nlohmann/json.hpp>

#include "http_server.hpp"
#include "service.hpp"

namespace kelvoran::service {

// Sends the request to the upstream model with its own key and model name
// and streams its answer back unchanged (status, type and body).
Response ForwardToUpstream(Context& context, nlohmann::json request);

}  // namespace kelvoran::service
