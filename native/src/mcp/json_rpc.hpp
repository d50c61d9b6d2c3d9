// JSON-RPC 2.0 as the proxy speaks it on both of its sides: the standard error
// codes and the shape of each kind of message.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kelvoran::mcp::jsonrpc {

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// One message read from its text. On failure the error's text is the parser's
// ("[json.exception.parse_error.101] parse error at line 1, column 1: …"), as
// its exception would carry it; nothing is thrown, which keeps bad input cheap.
Result<nlohmann::json> Parse(std::string_view text);

// A message as one line of text; text that is not UTF-8 is replaced, never refused.
std::string Dump(const nlohmann::json& message);

// {"code": …, "message": …}
nlohmann::json ErrorObject(int code, std::string message);
// {"jsonrpc": "2.0", "id": …, "result": …}
nlohmann::json Response(const nlohmann::json& id, nlohmann::json result);
// {"jsonrpc": "2.0", "id": …, "error": …}
nlohmann::json ErrorResponse(const nlohmann::json& id, nlohmann::json error);
// {"jsonrpc": "2.0", "id": …, "method": …, "params": …}; without "params" when they are null.
nlohmann::json Request(std::int64_t id, const std::string& method, nlohmann::json params);
// {"jsonrpc": "2.0", "method": …}
nlohmann::json Notification(const std::string& method);

}  // namespace kelvoran::mcp::jsonrpc
