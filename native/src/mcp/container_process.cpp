// Runs a stdio tool server inside a container: the command line for docker or
// podman (both take the same options for this). Every value is an argument of
// its own, so nothing is ever parsed by a shell.
#include <cstdlib>
#include <optional>
#include <string>

#include "mcp/backend_transport.hpp"
#include "platform/program_path.hpp"

namespace kelvoran::mcp {
namespace {

// The first executable file named `name` in this process's PATH.
std::optional<std::string> FindOnPath(const std::string& name) {
  if (std::getenv("PATH") == nullptr) return std::nullopt;
  auto found = platform::FindProgram(name, platform::ProgramSearchPath());
  return found.ok() ? std::optional<std::string>(std::move(*found)) : std::nullopt;
}

}  // namespace

Result<ProcessSpec> ContainerProcess(const ServerEntry& entry, const ContainerSpec& container) {
  if (container.image.empty()) {
    return Error("the MCP server \"" + entry.name + "\" is to run in a container, but no image is given");
  }
  std::optional<std::string> runtime = FindOnPath("docker");
  if (!runtime) runtime = FindOnPath("podman");
  if (!runtime) {
    return Error("no container runtime found: install docker or podman to run the MCP server \"" + entry.name +
                 "\" in a container");
  }

  ProcessSpec spec;
  spec.command = *runtime;
  spec.log_name = entry.name;
  auto& a = spec.args;
  a = {"run", "-i", "--rm"};
  for (const auto& [host, inside] : container.volumes) {
    a.push_back("-v");
    a.push_back(host + ":" + inside);
  }
  // The server's environment lives in the container; the entry's values win over the container's.
  // Only the names go on the command line (where any user could read them); the runtime
  // copies each value from its own environment, so a token in "env" stays private.
  std::map<std::string, std::string> env = container.env;
  for (const auto& [name, value] : entry.env) env[name] = value;
  for (const auto& [name, value] : env) {
    a.push_back("-e");
    a.push_back(name);
    spec.env[name] = value;
  }
  if (!container.network.empty()) a.insert(a.end(), {"--network", container.network});
  if (!container.user.empty()) a.insert(a.end(), {"--user", container.user});
  if (!container.workdir.empty()) a.insert(a.end(), {"-w", container.workdir});
  a.push_back(container.image);
  if (!entry.command.empty()) {
    a.push_back(entry.command);
    a.insert(a.end(), entry.args.begin(), entry.args.end());
  } else {
    a.insert(a.end(), container.args.begin(), container.args.end());
  }
  return spec;
}

}  // namespace kelvoran::mcp
