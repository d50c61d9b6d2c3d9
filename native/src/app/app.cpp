/*
 * Connects the page shown in the desktop shell with the program's services: settings, hotkeys,
 * deep links, speech models, the local WebSocket server, HTTP streams and the keyring. Startup
 * keeps the shell context, then puts the hotkey service and the server in place. Calls from the
 * page arrive through the handlers registered in Bind, which check the arguments they use, call a
 * service and turn its result into JSON or an error. Events go the other way, from the services
 * through EmitEvent to the context. Until Startup has run, the context, the hotkey service and the
 * server are absent, so code outside it tests for them before use.
 */
#include "app/app.hpp"

#include <algorithm>

#include "audio/local_recognizer.hpp"
#include "audio/sound_server_audio_provider.hpp"
#include "audio/standard_recognizers.hpp"
#include "deployment_config.hpp"
#include "logger/kelvoran_logger.hpp"
#include "logger/masking.hpp"
#include "platform/file.hpp"

namespace kelvoran::app {
using logger::Log;
using json = shell::Json;

namespace {

// Checks the arguments of a bound method call.
Status Expect(const json& args, std::size_t count, std::string_view method) {
  // The count must match exactly, so extra arguments are refused like missing ones. Handlers call
  // this before they index args, because StringArg does no range check of its own.
  if (args.size() != count) {
    return Error(std::string(method) + ": expected " + std::to_string(count) + " argument(s), got " +
                 std::to_string(args.size()));
  }
  return {};
}

Result<std::string> StringArg(const json& args, std::size_t i, std::string_view method) {
  // Nothing is converted: the number 5 is refused, not read as "5". The message counts from one,
  // so index 0 is reported as argument 1.
  if (!args[i].is_string()) return Error(std::string(method) + ": argument " + std::to_string(i + 1) + " must be a string");
  return args[i].get<std::string>();
}

}  // namespace

// The deep links get the member settings_service_, not the parameter, which has been moved from.
// Their callback captures this, so the App must stay at one address for as long as they can emit
// events.
App::App(info::AppInfo app_info, settings::SettingsService settings)
    : app_info_(std::move(app_info)),
      settings_service_(std::move(settings)),
      deep_links_(std::make_unique<auth::DeepLinks>(
          settings_service_, [this](const std::string& name, const json& data) { EmitEvent(name, data); })) {}

void App::Startup(shell::ShellContext& ctx) {
  // Set first, because EmitEvent drops events while this pointer is null and the hotkey callback
  // below goes through it. Only the address is kept, so the context must outlive its use here.
  ctx_ = &ctx;
  settings_service_.CheckOrDeleteSettings();
  // Initialized while still a local variable: a GetHotkeys or UpdateHotkeys call that comes in
  // meanwhile finds no service and works on the stored settings instead of a half-prepared one.
  auto hotkeys = std::make_shared<hotkey::HotkeyService>(
      settings_service_, [this](const std::string& name, const json& data) { EmitEvent(name, data); });
  (void)hotkeys->Initialize();
  {
    std::lock_guard lock(hotkeys_mu_);
    hotkeys_ = std::move(hotkeys);
  }

  local::WebsocketServerOptions options;
  options.app_info = app_info_;
  // A provider set on the App before Startup takes the place of the sound server.
  options.provider = audio_provider ? audio_provider : std::make_shared<audio::SoundServerAudioProvider>();
  options.recognizers = audio::StandardRecognizerFactory();
  options.models = SpeechModels();
  // The list is taken once, at start-up, and compared as exact text, so an origin that differs
  // only in its port or in letter case does not match.
  const auto origins = ctx.PageOrigins();
  options.origin_allowed = [origins](std::string_view origin) {
    return std::find(origins.begin(), origins.end(), origin) != origins.end();
  };
  auto server = make_ws_server(std::move(options));
  if (!server.ok()) {
    // Start-up ends here without a server, but the hotkeys and the window keep working.
    // LocalServicePort then answers with an error and Shutdown skips the server.
    Log().Info("Failed to create audio server: " + server.error().Message());
    return;
  }
  ws_server_ = *server;
}

std::shared_ptr<local::ModelDownloads> App::SpeechModels() {
  // The program's own store: on-device sessions find what the page installs there.
  const auto root = speech_models::DesktopModelRoot();
  // This sets the root for the whole process, and store_root below must name the same directory.
  audio::LocalToolkit::Process().SetModelRoot(root);
  local::ModelDownloadsOptions o;
  o.store_root = root;
  o.check = audio::CheckInstalledModel;
  // The deployment's service offers its own models first; its address follows the settings.
  o.service_address = [settings = settings_service_] {
    // Read again on each call, so a changed server address is used without a restart. A failed
    // load gives an empty address. The lambda holds its own copy of the service object and does
    // not depend on the App.
    auto s = settings.LoadAllSettings();
    return s.ok() ? s->ApiServer : std::string();
  };
  o.catalogue_url = std::string(deployment::kModelCatalogue);
  return std::make_shared<local::ModelDownloads>(std::move(o));
}

void App::Shutdown() {
  deep_links_->Stop();
  // Null when Startup never ran or could not create the server.
  if (ws_server_) ws_server_->Stop();
  http_streams_.Stop();
}

void App::EmitEvent(const std::string& name, const json& data) {
  // An early event is logged by name and dropped; it is not queued for later delivery.
  if (ctx_ == nullptr) {
    Log().Warning("EmitEvent before start-up: " + name);
    return;
  }
  ctx_->EmitEvent(name, data);
}

void App::OnSecondInstanceLaunch(const std::vector<std::string>& args, const std::string& working_directory) {
  Log().Info("Second instance launched with working directory: " + working_directory);
  std::string joined;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) joined += ", ";
    // Masked before joining, since an argument may be a deep link that carries a sign-in code.
    joined += logger::MaskCodeParameter(args[i]);
  }
  Log().Info("Second instance launched with args: " + joined);
  // Only the first argument is tried as a link; one in a later position is just logged. The window
  // is brought up whether or not there was a link.
  if (!args.empty() && args.front().starts_with(kDeepLinkPrefix)) OpenDeepLink(args.front());
  if (ctx_ != nullptr) {
    ctx_->WindowUnminimise();
    ctx_->WindowShow();
  }
}

void App::OpenDeepLink(const std::string& link) { deep_links_->Open(link); }

std::vector<hotkey::HotkeyConfig> App::GetHotkeys() {
  std::shared_ptr<hotkey::HotkeyService> service;
  {
    // The lock covers only the copy of the pointer. The copy keeps the service alive during the
    // call below, which runs without holding the mutex.
    std::lock_guard lock(hotkeys_mu_);
    service = hotkeys_;
  }
  if (service) return service->GetHotkeys();
  // Before start-up: the stored list; none stored is the default one, an unreadable one none.
  auto text = settings_service_.GetSetting("hotkeys");
  if (!text.ok()) return {};
  if (text->empty()) return hotkey::DefaultHotkeys();
  auto list = hotkey::FromJsonText(*text);
  return list.ok() ? *list : std::vector<hotkey::HotkeyConfig>{};
}

Status App::UpdateHotkeys(std::vector<hotkey::HotkeyConfig> list) {
  std::shared_ptr<hotkey::HotkeyService> service;
  {
    std::lock_guard lock(hotkeys_mu_);
    service = hotkeys_;
  }
  if (service) return service->UpdateHotkeys(std::move(list));
  // Without a service the list goes under the same key that GetHotkeys reads before start-up, so
  // the two agree.
  return settings_service_.SetSetting("hotkeys", nlohmann::json(hotkey::ToJson(list)));
}

std::string App::AnnounceSignInState(std::string state) { return deep_links_->AnnounceSignInState(std::move(state)); }

void App::Bind(shell::Bridge& bridge) {
  // The handlers capture this, so the App must outlive any call the bridge can still make.
  bridge.Bind("main.App", "EmitEvent", [this](const json& args) -> Result<json> {
    if (auto s = Expect(args, 2, "EmitEvent"); !s.ok()) return s.error();
    auto name = StringArg(args, 0, "EmitEvent");
    if (!name.ok()) return name.error();
    EmitEvent(*name, args[1]);
    // A JSON null is the answer of calls that have nothing to return.
    return json();
  });

  // The port of the local service (it may not be 12900 when that port was taken).
  bridge.Bind("main.App", "LocalServicePort", [this](const json&) -> Result<json> {
    if (!ws_server_) return Error("the local service is not running");
    return json(ws_server_->Port());
  });

  bridge.Bind("main.App", "GetHotkeys", [this](const json&) -> Result<json> { return json(hotkey::ToJson(GetHotkeys())); });
  bridge.Bind("main.App", "UpdateHotkeys", [this](const json& args) -> Result<json> {
    if (auto s = Expect(args, 1, "UpdateHotkeys"); !s.ok()) return s.error();
    // The whole list is parsed before anything is changed, so a malformed one leaves the current
    // hotkeys as they were.
    auto list = hotkey::FromJson(nlohmann::json(args[0]));
    if (!list.ok()) return Error::Wrap("UpdateHotkeys: ", list.error());
    if (auto s = UpdateHotkeys(std::move(*list)); !s.ok()) return s.error();
    return json();
  });

  // Before the page opens the sign-in page: the code link that comes back must carry this state.
  bridge.Bind("main.App", "AnnounceSignInState", [this](const json& args) -> Result<json> {
    if (auto s = Expect(args, 1, "AnnounceSignInState"); !s.ok()) return s.error();
    auto state = StringArg(args, 0, "AnnounceSignInState");
    if (!state.ok()) return state.error();
    if (state->empty()) return Error("AnnounceSignInState: the state is empty");
    // The sign-in page is opened with this sign-in's PKCE challenge; its verifier stays here.
    return json{{"codeChallenge", AnnounceSignInState(std::move(*state))}, {"codeChallengeMethod", "S256"}};
  });

  // "Экспорт" in the window: the user picks a place in a save dialog, the text is
  // written there (private to the user: it holds the conversation); nothing when cancelled.
  bridge.Bind("main.App", "SaveTextFile", [this](const json& args) -> Result<json> {
    if (auto s = Expect(args, 2, "SaveTextFile"); !s.ok()) return s.error();
    auto name = StringArg(args, 0, "SaveTextFile");
    if (!name.ok()) return name.error();
    auto content = StringArg(args, 1, "SaveTextFile");
    if (!content.ok()) return content.error();
    if (ctx_ == nullptr) return Error("SaveTextFile: the program has not started yet");
    auto path = ctx_->AskSavePath(*name);
    if (!path.ok()) return path.error();
    // The result has two layers: an error means the dialog failed, an empty optional that the user
    // cancelled. Cancelling answers null, which the page can tell from the path string of a
    // finished save.
    if (!*path) return json();
    if (auto written = platform::WriteFileAtomically(**path, *content); !written.ok()) {
      return Error::Wrap("the file could not be saved: ", written.error());
    }
    // Only the size is logged, never the text or the path. It counts bytes, not characters:
    // "Привет" is 6 letters but 12 bytes in UTF-8.
    Log().WithFields({{"bytes", static_cast<std::int64_t>(content->size())}}).Info("Conversation exported");
    return json(**path);
  });

  http_streams_.Bind(bridge);

  bridge.Bind("info.AppInfo", "AppVersionInfo", [this](const json&) -> Result<json> {
    return app_info_.AppVersionInfo().ToJson();
  });

  const std::string settings = "settings.SettingsService";
  bridge.Bind(settings, "LoadAllSettings", [this](const json&) -> Result<json> {
    auto s = settings_service_.LoadAllSettings();
    if (!s.ok()) return s.error();
    // The stored form is the one SaveSettings parses with FromStoredJson, so the page can load a
    // record, edit it and send it back.
    return s->StoredJson();
  });
  bridge.Bind(settings, "SaveSettings", [this](const json& args) -> Result<json> {
    if (auto s = Expect(args, 1, "SaveSettings"); !s.ok()) return s.error();
    // Parsed in full before saving; a record that does not parse never reaches the settings
    // service.
    auto record = settings::Settings::FromStoredJson(args[0]);
    if (!record.ok()) return Error::Wrap("SaveSettings: ", record.error());
    if (auto s = settings_service_.SaveSettings(*record); !s.ok()) return s.error();
    return json();
  });
  bridge.Bind(settings, "GetSetting", [this](const json& args) -> Result<json> {
    if (auto s = Expect(args, 1, "GetSetting"); !s.ok()) return s.error();
    auto key = StringArg(args, 0, "GetSetting");
    if (!key.ok()) return key.error();
    auto v = settings_service_.GetSetting(*key);
    if (!v.ok()) return v.error();
    return json(*v);
  });
  bridge.Bind(settings, "SetSetting", [this](const json& args) -> Result<json> {
    if (auto s = Expect(args, 2, "SetSetting"); !s.ok()) return s.error();
    auto key = StringArg(args, 0, "SetSetting");
    if (!key.ok()) return key.error();
    // Only the key must be a string here; the value is handed on with whatever JSON type the page
    // sent.
    if (auto s = settings_service_.SetSetting(*key, nlohmann::json(args[1])); !s.ok()) return s.error();
    return json();
  });
  bridge.Bind(settings, "CheckOrDeleteSettings", [this](const json&) -> Result<json> {
    settings_service_.CheckOrDeleteSettings();
    return json();
  });

  // Sync calls into the keyring: the bridge runs them on its own workers.
  const std::string secrets = "secrets.SecretStore";
  bridge.Bind(secrets, "Store", [this](const json& args) -> Result<json> {
    if (auto s = Expect(args, 2, "Store"); !s.ok()) return s.error();
    auto name = StringArg(args, 0, "Store");
    if (!name.ok()) return name.error();
    auto value = StringArg(args, 1, "Store");
    if (!value.ok()) return value.error();
    if (auto s = secrets_.Store(*name, *value); !s.ok()) return s.error();
    return json();
  });
  bridge.Bind(secrets, "Lookup", [this](const json& args) -> Result<json> {
    if (auto s = Expect(args, 1, "Lookup"); !s.ok()) return s.error();
    auto name = StringArg(args, 0, "Lookup");
    if (!name.ok()) return name.error();
    auto value = secrets_.Lookup(*name);
    if (!value.ok()) return value.error();
    // A name with no secret answers null, while a stored empty secret answers "", so the page can
    // tell them apart.
    return *value ? json(**value) : json();
  });
  bridge.Bind(secrets, "Clear", [this](const json& args) -> Result<json> {
    if (auto s = Expect(args, 1, "Clear"); !s.ok()) return s.error();
    auto name = StringArg(args, 0, "Clear");
    if (!name.ok()) return name.error();
    auto removed = secrets_.Clear(*name);
    if (!removed.ok()) return removed.error();
    // Unlike Store, this answers with the keyring call's own result instead of null.
    return json(*removed);
  });
}

}  // namespace kelvoran::app
