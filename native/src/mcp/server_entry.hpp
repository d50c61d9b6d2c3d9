// One configured tool server (an entry of a session's "mcpServers").
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace kelvoran::mcp {

// Which capabilities of a server to offer ("enable") or hide ("disable").
struct CapabilityFilter {
  bool all = false;
  std::map<std::string, std::vector<std::string>> capabilities;  // "tools" → names, …
};

struct ContainerSpec {
  std::string image;
  std::map<std::string, std::string> volumes;  // host path → container path
  std::map<std::string, std::string> env;
  std::string network;
  std::string user;
  std::string workdir;
  std::vector<std::string> args;
};

struct ServerEntry {
  std::string name;
  std::string type;  // "stdio" or "sse"
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string url;
  std::optional<CapabilityFilter> enable;
  std::optional<CapabilityFilter> disable;
  // false: no container; otherwise how to run the stdio server in one. `true` is kept
  // as `container_refused` so that adding the backend can refuse it.
  std::optional<ContainerSpec> container;
  bool container_refused = false;

  // Reads an entry from JSON; unknown keys are ignored, a known key of the wrong type fails.
  static Result<ServerEntry> FromJson(const nlohmann::json& j);
};

}  // namespace kelvoran::mcp
