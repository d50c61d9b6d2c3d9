// App: the application object. It starts the native services in their fixed
// order, forwards events to the page, and handles later starts of the program.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/http_stream_relay.hpp"
#include "auth/deep_link.hpp"
#include "hotkey/hotkey_service.hpp"
#include "info/version_info.hpp"
#include "local/websocket_server.hpp"
#include "secrets/secret_store.hpp"
#include "settings/settings_service.hpp"
#include "shell/bridge.hpp"
#include "shell/shell.hpp"

namespace kelvoran::app {

// The prefix of the program's deep links; the test is case-sensitive.
inline constexpr std::string_view kDeepLinkPrefix = "kelvoran://";

class App {
 public:
  App(info::AppInfo app_info, settings::SettingsService settings);

  // Called once by the shell when the application starts.
  void Startup(shell::ShellContext& ctx);
  // Sends the named event with `data` to every listener of the page.
  void EmitEvent(const std::string& name, const shell::Json& data);
  // A later start of the program handed its arguments over.
  void OnSecondInstanceLaunch(const std::vector<std::string>& args, const std::string& working_directory);
  // Routes a kelvoran:// link; a code link is exchanged in the background.
  void OpenDeepLink(const std::string& link);
  // The page is about to open the sign-in page with this `state`.
  std::string AnnounceSignInState(std::string state);
  // The hotkey definitions: the service's once start-up has created it, the settings' before.
  std::vector<hotkey::HotkeyConfig> GetHotkeys();
  Status UpdateHotkeys(std::vector<hotkey::HotkeyConfig> list);
  // The program is quitting: the local service stops its sessions and
  // connections while everything they use still exists, and the page's HTTP
  // requests end.
  void Shutdown();

  // Exposes the bound objects main.App (with the page's HTTP requests, see
  // http_stream_relay.hpp), info.AppInfo, settings.SettingsService and
  // secrets.SecretStore, in this order.
  void Bind(shell::Bridge& bridge);

  const info::AppInfo& GetAppInfo() const { return app_info_; }
  // The local service, or null when it could not be created.
  std::shared_ptr<local::WebsocketServer> WsServer() const { return ws_server_; }

  // How the local service is made (tests replace the audio provider or the recognizers).
  std::function<Result<std::shared_ptr<local::WebsocketServer>>(local::WebsocketServerOptions)> make_ws_server =
      local::NewWebsocketServer;
  std::shared_ptr<audio::AudioProvider> audio_provider;  // null: the platform's

 private:
  // The speech models' store, downloads and catalogues, for the local service.
  std::shared_ptr<local::ModelDownloads> SpeechModels();

  shell::ShellContext* ctx_ = nullptr;  // set by Startup, then only read
  info::AppInfo app_info_;
  std::shared_ptr<local::WebsocketServer> ws_server_;
  settings::SettingsService settings_service_;
  std::unique_ptr<auth::DeepLinks> deep_links_;
  std::mutex hotkeys_mu_;
  std::shared_ptr<hotkey::HotkeyService> hotkeys_;  // created by Startup
  HttpStreamRelay http_streams_;
  secrets::SecretStore secrets_;
};

}  // namespace kelvoran::app
