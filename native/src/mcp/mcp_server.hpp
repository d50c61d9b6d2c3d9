// MCPServer: what an MCP session needs of its server — raw JSON-RPC messages in,
// every message the server emits out to the subscribers.
#pragma once

#include <functional>
#include <stop_token>
#include <string>

#include "core/result.hpp"

namespace kelvoran::mcp {

using RawHandler = std::function<void(const std::string& message)>;

class MCPServer {
 public:
  virtual ~MCPServer() = default;
  virtual bool IsRunning() const = 0;
  virtual Status SendRaw(std::string_view message) = 0;
  virtual Status Start(std::stop_token token) = 0;
  virtual Status Stop(std::stop_token token) = 0;
  // The returned operation removes the subscription.
  virtual std::function<void()> SubscribeRaw(RawHandler handler) = 0;
};

}  // namespace kelvoran::mcp
