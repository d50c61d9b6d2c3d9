// How the proxy talks to one tool server: JSON-RPC messages, one per call, in
// both directions. Implementations: a child process over its standard input and
// output (optionally inside a container), and MCP's HTTP+SSE transport.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "mcp/server_entry.hpp"

namespace kelvoran::mcp {

class BackendTransport {
 public:
  using MessageHandler = std::function<void(std::string message)>;  // one JSON-RPC message, no line end
  using ClosedHandler = std::function<void(const Error& why)>;

  virtual ~BackendTransport() = default;
  // Installs the handlers (before Start). `on_message` is called for every message
  // the server sends, one at a time, on a thread of the transport; `on_closed`
  // once, when the server has gone (process ended, stream closed), on that same
  // thread after the last message. Close never calls on_closed. A handler may
  // call Send and Close (and drop the transport); it must not wait for anything
  // that waits for this transport's next message.
  virtual void SetHandlers(MessageHandler on_message, ClosedHandler on_closed) = 0;
  // Starts the process or opens the connection (for HTTP+SSE: returns once the
  // server has named its endpoint, or fails after 10 s).
  virtual Status Start() = 0;
  // Sends one JSON-RPC message (serialised without line breaks). Safe from any thread;
  // whole messages never interleave. Fails before Start, after on_closed and after Close.
  virtual Status Send(const std::string& message) = 0;
  // Ends the server: the process and its children are terminated (no orphans), or
  // the connection closed. Idempotent; no handler is called after it returns.
  // A stdio server gets its input closed, then SIGTERM, then SIGKILL, so Close
  // may take a few seconds for a server that ignores the first two.
  virtual void Close() = 0;
};

// A command run directly (no shell) with its arguments; `env` is added to this
// process's environment, and a command without a slash is looked up in the PATH
// of the result. Its standard error goes to the log, line by line.
struct ProcessSpec {
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string log_name;  // names the server in log lines
};

std::unique_ptr<BackendTransport> MakeStdioTransport(ProcessSpec spec);
std::unique_ptr<BackendTransport> MakeSseTransport(std::string url, std::string log_name);

// The command that runs a stdio server inside a container: `docker run -i --rm …`
// (or podman, whichever is installed; docker first) with the container's volumes, env,
// network, user, workdir, then the image, then the entry's command and args (the
// container's args when the entry has no command). Fails clearly when neither
// runtime is installed.
Result<ProcessSpec> ContainerProcess(const ServerEntry& entry, const ContainerSpec& container);

}  // namespace kelvoran::mcp
