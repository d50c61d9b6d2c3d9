// The envelopes of the local WebSocket service: requests in, responses out.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace kelvoran::local {

struct WsRequest {
  std::string action;
  std::string actionKey;
  std::optional<nlohmann::json> data;  // an object; absent or null means no data
};

// Reads one request. `action` and `actionKey` must be strings and `data` an
// object or null when present; unknown keys are ignored. The error text is the
// parser's message.
Result<WsRequest> ParseWsRequest(std::string_view text);

struct WsError {
  std::string message;      // the error type, e.g. "bad_request"
  std::string description;  // left out when empty
};

struct WsResponse {
  std::string action;
  std::string actionKey;
  int code = 0;
  std::optional<nlohmann::ordered_json> data;
  std::optional<WsError> error;

  // Compact JSON with the keys in order, <, > and & escaped as \u003c, \u003e,
  // \u0026, followed by one newline.
  std::string Encode() const;
};

// Compact JSON text with <, > and & inside strings escaped (as browsers' HTML-safe encoders do).
std::string EncodeHtmlSafe(const nlohmann::ordered_json& value);

}  // namespace kelvoran::local
