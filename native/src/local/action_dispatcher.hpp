// The actions of the local WebSocket service: every message of a connection is
// logged, parsed and answered with exactly one response; sessions answer later
// with callback messages on the connection that started them.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "audio/audio_provider.hpp"
#include "audio/recognition_session_manager.hpp"
#include "core/result.hpp"
#include "info/version_info.hpp"
#include "local/model_downloads.hpp"
#include "local/ws_envelopes.hpp"
#include "mcp/mcp_session_manager.hpp"

namespace kelvoran::local {

// One accepted connection. WriteText queues one whole message and never waits
// for the client; it fails once the connection is closed.
class WsConnection {
 public:
  virtual ~WsConnection() = default;
  virtual Status WriteText(const std::string& text) = 0;
};

using Clock = std::chrono::steady_clock;

class ActionDispatcher {
 public:
  ActionDispatcher(info::AppInfo app_info, std::shared_ptr<audio::AudioProvider> provider,
                   std::shared_ptr<audio::RecognitionSessionManager> sessions,
                   std::shared_ptr<mcp::MCPSessionManager> mcp, std::shared_ptr<ModelDownloads> models = nullptr);

  // A message that was read, logged and parsed, waiting to be processed.
  struct Accepted {
    WsRequest request;
    std::string request_id;
    Clock::time_point start;
  };

  // One message as the connection read it: trimmed, logged (token values
  // masked), parsed and dispatched. Returns after the response was sent.
  void HandleMessage(const std::shared_ptr<WsConnection>& conn, std::string_view text);
  // The first half of HandleMessage: trims, logs and parses the message, and
  // answers an unparsable one itself. Nullopt when nothing is left to do.
  std::optional<Accepted> Accept(const std::shared_ptr<WsConnection>& conn, std::string_view text);
  // The second half: runs the request and sends its response.
  void Process(const std::shared_ptr<WsConnection>& conn, const Accepted& accepted);
  // True for actions that may wait (on a device, a recognizer, a tool server);
  // the others answer at once.
  static bool MayWait(const WsRequest& request);
  // Runs one parsed request.
  void Process(const std::shared_ptr<WsConnection>& conn, const WsRequest& request, const std::string& request_id,
               Clock::time_point start);
  // The connection has closed: the sessions it started are stopped (nobody can
  // reach them any more: a reloaded page starts new ones).
  void ConnectionClosed(const WsConnection* conn);

  // Sends a response, logged as "Outgoing WebSocket response".
  static void Send(const std::shared_ptr<WsConnection>& conn, const WsResponse& response, const std::string& request_id,
                   Clock::time_point start);

 private:
  struct Call;
  struct Action {
    void (ActionDispatcher::*handler)(Call& call);
    bool may_wait;
  };
  static const Action* FindAction(std::string_view name);

  void GetInfo(Call& c);
  void GetDevices(Call& c);
  void GetDefaultDevice(Call& c);
  // The page's start screen follows the devices: "audio.devices_changed" goes to
  // every connection that asked, soon after the sound server's devices change.
  void WatchDevices(Call& c);
  void DevicesChanged();
  void StartRecognition(Call& c);
  void StopRecognition(Call& c);
  void StartMcp(Call& c);
  void SendMcp(Call& c);
  void StopMcp(Call& c);
  void ListModels(Call& c);
  void DownloadModel(Call& c);
  void CancelModelDownload(Call& c);

  void Remember(const WsConnection* conn, const std::string& kind, const std::string& id);
  void Forget(const std::string& kind, const std::string& id);

  info::AppInfo app_info_;
  std::shared_ptr<audio::AudioProvider> provider_;
  std::shared_ptr<audio::RecognitionSessionManager> sessions_;
  std::shared_ptr<mcp::MCPSessionManager> mcp_;
  std::shared_ptr<ModelDownloads> models_;  // null: the speech model actions are refused

  std::mutex mu_;
  // Sessions by the connection that started them: kind ("recognition", "mcp") and id.
  std::map<const WsConnection*, std::set<std::pair<std::string, std::string>>> owned_;

  std::mutex watch_mu_;
  std::vector<std::weak_ptr<WsConnection>> watchers_;  // told when the devices change
  std::unique_ptr<audio::DeviceWatch> device_watch_;   // last: it ends before what it tells
};

}  // namespace kelvoran::local
