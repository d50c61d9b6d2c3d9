// WebsocketServer: the local service on the first free port of 12900–12910
// (loopback only), path "/service". The requests of a connection are answered
// one at a time, in order; session callbacks add messages to it at any moment.
// Nothing that sends ever waits for a client: each connection has a bounded
// outgoing queue, and a client that lets it fill up is closed (and the sessions
// it started are stopped, as for any close).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio/audio_provider.hpp"
#include "audio/recognition_session_manager.hpp"
#include "core/result.hpp"
#include "info/version_info.hpp"
#include "local/model_downloads.hpp"
#include "mcp/mcp_session_manager.hpp"

namespace kelvoran::local {

inline constexpr unsigned short kFirstPort = 12900;
inline constexpr unsigned short kLastPort = 12910;

struct WebsocketServerOptions {
  info::AppInfo app_info{info::VersionInfo{}};
  std::shared_ptr<audio::AudioProvider> provider{};
  audio::RecognizerFactory recognizers = audio::DefaultRecognizerFactory();
  // Origins allowed besides a missing Origin header (the page's own origins).
  std::function<bool(std::string_view origin)> origin_allowed{};
  unsigned short first_port = kFirstPort;
  unsigned short last_port = kLastPort;
  // Bytes a connection may have waiting to be sent before it is closed.
  std::size_t max_outgoing_bytes = 8 * 1024 * 1024;
  // The speech models' list and downloads; none: those actions are refused.
  std::shared_ptr<ModelDownloads> models{};
};

class WebsocketServer {
 public:
  ~WebsocketServer();
  int Port() const;
  // Stops every recognition session, then every MCP session ("server stop"),
  // then a running model download, then closes the listener and every connection, and returns once every
  // connection has ended and every thread of the service has been joined.
  void Stop();

  std::shared_ptr<audio::RecognitionSessionManager> SessionManager() const;
  std::shared_ptr<mcp::MCPSessionManager> McpManager() const;

  struct Impl;

 private:
  friend Result<std::shared_ptr<WebsocketServer>> StartWebsocketServer(WebsocketServerOptions options);
  std::unique_ptr<Impl> impl_;
};

// Creates the service of the process and starts serving in the background; a
// later call returns the service of the first call.
Result<std::shared_ptr<WebsocketServer>> NewWebsocketServer(WebsocketServerOptions options);

// A server of its own (tests): not the process's one.
Result<std::shared_ptr<WebsocketServer>> StartWebsocketServer(WebsocketServerOptions options);

}  // namespace kelvoran::local
