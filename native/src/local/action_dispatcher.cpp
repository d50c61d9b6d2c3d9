/*
 * Turns a client's text messages into logged requests, finds the handler for the action in a table
 * and runs it with a Call, through which it answers. Accept and Process are the two halves of
 * HandleMessage, and MayWait can be asked between them. Started recognition and MCP sessions are
 * recorded in owned_ under mu_, which is how ConnectionClosed knows what to stop; the device watch
 * has its own lock, watch_mu_. Session and download callbacks outlive their request, so they copy
 * its id and start time. Where a callback must not overtake the answer, it writes to a
 * HeldConnection that is opened after the answer.
 */
#include "local/action_dispatcher.hpp"

#include <cmath>

#include "logger/kelvoran_logger.hpp"
#include "logger/masking.hpp"

namespace kelvoran::local {
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using logger::Log;

namespace {

// Returns a view into the caller's buffer, so the result is valid only as long as that buffer.
// Text made only of blanks shrinks to an empty view, which Accept takes as no message at all; "
// {} \n" becomes "{}".
std::string_view Trim(std::string_view s) {
  const auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Builds the page's form of a device. Whatever is not kDeviceLoopback is shown as "INPUT", and the
// keys keep the order in which they are set here because ordered_json preserves insertion order.
ojson DeviceEntry(const audio::DeviceDispInfo& d, bool with_default) {
  ojson e;
  e["type"] = d.Type == audio::kDeviceLoopback ? "LOOPBACK" : "INPUT";
  e["deviceId"] = d.ID;
  e["name"] = d.Name;
  if (with_default) e["default"] = d.IsDefault;
  return e;
}

// Missing data, data that is not an object, a missing key and a value of another type all give an
// empty string, so a caller cannot tell them apart and treats them alike.
std::string StringOr(const std::optional<json>& data, const char* key) {
  if (!data) return {};
  const auto it = data->find(key);
  return it != data->end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A session's way to its connection: what it sends before Open waits here and
// follows, in order, right after the answer that names the session. Nobody waits.
class HeldConnection final : public WsConnection {
 public:
  // Only a weak reference is taken: callbacks keep this object alive for as long as they exist,
  // and a strong one would keep the connection alive with them.
  explicit HeldConnection(const std::shared_ptr<WsConnection>& conn) : conn_(conn) {}

  // While held, a message counts as written, so success here does not mean that it reached the
  // connection. After Open the connection's own result is returned.
  Status WriteText(const std::string& text) override {
    std::unique_lock lock(mu_);
    if (!open_) {
      held_.push_back(text);
      return {};
    }
    // The lock guards only open_ and held_; conn_ does not change after construction, so
    // forwarding needs no lock, and open_ never goes back to false.
    lock.unlock();
    return Forward(text);
  }

  void Open() {
    std::lock_guard lock(mu_);  // a message sent meanwhile waits until the held ones are out
    // Forwarding under the lock keeps the order, and it relies on the connection's WriteText
    // queueing without waiting. Results are dropped here because the senders were already told
    // that their messages were accepted.
    for (const auto& text : held_) (void)Forward(text);
    held_.clear();
    open_ = true;
  }

 private:
  // Fails once the connection object is gone, which is how a session that outlives its page finds
  // out.
  Status Forward(const std::string& text) {
    auto c = conn_.lock();
    if (!c) return Error("websocket: close sent");
    return c->WriteText(text);
  }

  std::weak_ptr<WsConnection> conn_;
  std::mutex mu_;
  bool open_ = false;
  std::vector<std::string> held_;
};

logger::LogEntry RequestLog(const std::string& request_id) {
  return Log().WithRequestID(request_id);
}

// The three fixed keys are set last, so they replace entries of the same name in `more`.
void ErrorLog(const std::string& request_id, const std::string& message, const std::string& type,
              const std::string& error, logger::Fields more = {}) {
  more.insert_or_assign("event", "REQUEST_ERROR");
  more.insert_or_assign("error_type", type);
  more.insert_or_assign("error", error);
  RequestLog(request_id).WithFields(std::move(more)).Error(message);
}

}  // namespace

ActionDispatcher::ActionDispatcher(info::AppInfo app_info, std::shared_ptr<audio::AudioProvider> provider,
                                   std::shared_ptr<audio::RecognitionSessionManager> sessions,
                                   std::shared_ptr<mcp::MCPSessionManager> mcp, std::shared_ptr<ModelDownloads> models)
    : app_info_(std::move(app_info)),
      provider_(std::move(provider)),
      sessions_(std::move(sessions)),
      mcp_(std::move(mcp)),
      models_(std::move(models)) {}

// Used for answers and for callback messages alike. For a callback, `start` is that of the request
// that began the session or download, so duration_ms counts from there and grows with each
// message. A null connection is allowed: the message is then logged but not sent.
void ActionDispatcher::Send(const std::shared_ptr<WsConnection>& conn, const WsResponse& response,
                            const std::string& request_id, Clock::time_point start) {
  // The text is encoded once for both uses. The log gets it without its last character, the
  // connection gets it whole.
  const std::string text = response.Encode();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  RequestLog(request_id)
      .WithFields({{"event", "REQUEST_END"},
                   {"action", response.action},
                   {"actionKey", response.actionKey},
                   {"response_code", response.code},
                   {"duration_ms", static_cast<long long>(ms)},
                   {"payload", std::string_view(text).substr(0, text.size() - 1)}})
      .Info("Outgoing WebSocket response");
  if (!conn) return;
  if (auto s = conn->WriteText(text); !s.ok()) {
    RequestLog(request_id)
        .WithFields({{"event", "RESPONSE_ERROR"}, {"error", "Ошибка отправки ответа: " + s.error().Message()}})
        .Error("Failed to send response");
  }
}

void ActionDispatcher::HandleMessage(const std::shared_ptr<WsConnection>& conn, std::string_view raw) {
  if (auto accepted = Accept(conn, raw)) Process(conn, *accepted);
}

// Gives the message its request id, which ties together the log entries that follow. Nullopt
// covers two cases: a blank message, which is neither logged nor answered, and an unparsable one,
// which has already been answered here. Unlike Send, this needs a non-null connection for that
// answer.
std::optional<ActionDispatcher::Accepted> ActionDispatcher::Accept(const std::shared_ptr<WsConnection>& conn,
                                                                   std::string_view raw) {
  const std::string_view text = Trim(raw);
  if (text.empty()) return std::nullopt;
  const std::string request_id = logger::KelvoranLogger::GenerateRequestID();
  // The masked copy is what both log entries carrying the payload use; parsing works on the real
  // text.
  const std::string masked = logger::MaskSecrets(text);
  RequestLog(request_id)
      .WithFields({{"event", "REQUEST_START"}, {"payload", masked}})
      .Info("Incoming WebSocket request");

  auto request = ParseWsRequest(text);
  if (!request.ok()) {
    const std::string error = "Ошибка парсинга JSON: " + request.error().Message();
    ErrorLog(request_id, "Failed to parse request", "parse_error", error, {{"payload", masked}});
    // Nothing was parsed, so there is no action or actionKey to echo and both are empty; the page
    // can recognise this answer by its "parse_error" type.
    const WsResponse response{"", "", 1, std::nullopt, WsError{"parse_error", error}};
    const std::string encoded = response.Encode();
    if (Log().Enabled(logger::Level::kDebug)) Log().Debug("WebSocket response: " + encoded);
    if (auto s = conn->WriteText(encoded); !s.ok()) Log().Error("Ошибка отправки ответа: " + s.error().Message());
    return std::nullopt;
  }
  RequestLog(request_id)
      .WithFields({{"event", "REQUEST_PROCESSING"}, {"action", request->action}, {"actionKey", request->actionKey}})
      .Info("Processing request");
  // The clock starts after parsing, so the logged duration covers any time spent waiting for
  // Process as well as the handler itself.
  return Accepted{std::move(*request), request_id, Clock::now()};
}

void ActionDispatcher::Process(const std::shared_ptr<WsConnection>& conn, const Accepted& a) {
  Process(conn, a.request, a.request_id, a.start);
}

// One request on its way through its handler, with the ways to answer it.
struct ActionDispatcher::Call {
  // The first three members are references into the frame of Process, so a Call is valid only
  // while its handler runs. A callback that outlives the handler must copy what it needs, as the
  // ones below do with request_id and start.
  const std::shared_ptr<WsConnection>& conn;
  const WsRequest& r;
  const std::string& request_id;
  Clock::time_point start;

  void Ok(std::optional<ojson> data) const {
    Send(conn, WsResponse{r.action, r.actionKey, 0, std::move(data), std::nullopt}, request_id, start);
  }
  void Fail(const std::string& type, const std::string& description) const {
    Send(conn, WsResponse{r.action, r.actionKey, 1, std::nullopt, WsError{type, description}}, request_id, start);
  }
  void Info(const std::string& message) const { RequestLog(request_id).Info(message); }
  // The "bad_request" checks: data present, then a non-empty string sessionId.
  bool SessionId(std::string& out) const {
    // Both failures send the response from here, so a caller that gets false must return without
    // answering again. `out` is written only on success.
    if (!r.data) {
      Fail("bad_request", "Нет данных");
      return false;
    }
    const auto it = r.data->find("sessionId");
    // The order of the tests matters: the iterator must not be read at the end, and
    // get<std::string>() throws on a value of another type.
    if (it == r.data->end() || !it->is_string() || it->get<std::string>().empty()) {
      Fail("bad_request", "sessionId обязателен");
      return false;
    }
    out = it->get<std::string>();
    return true;
  }
};

// Every action and its handler; `may_wait` marks those that may wait (on a
// device, a recognizer, a tool server), the others answer at once.
const ActionDispatcher::Action* ActionDispatcher::FindAction(std::string_view name) {
  // Built once, on first use, and never changed, so the pointers returned from it stay valid and
  // can be read from several threads. A new action needs an entry here, with may_wait set when its
  // handler can block.
  static const std::map<std::string_view, Action, std::less<>> kActions = {
      {"get_info", {&ActionDispatcher::GetInfo, false}},
      {"audio.get_devices", {&ActionDispatcher::GetDevices, true}},
      {"audio.get_default_device", {&ActionDispatcher::GetDefaultDevice, true}},
      {"audio.watch_devices", {&ActionDispatcher::WatchDevices, true}},
      {"recognition.start_session", {&ActionDispatcher::StartRecognition, true}},
      {"recognition.stop_session", {&ActionDispatcher::StopRecognition, true}},
      {"mcp.start_session", {&ActionDispatcher::StartMcp, true}},
      {"mcp.send", {&ActionDispatcher::SendMcp, true}},
      {"mcp.stop_session", {&ActionDispatcher::StopMcp, true}},
      {"models.list", {&ActionDispatcher::ListModels, true}},  // waits for the catalogues
      {"models.download", {&ActionDispatcher::DownloadModel, true}},
      {"models.cancel_download", {&ActionDispatcher::CancelModelDownload, false}},
  };
  const auto it = kActions.find(name);
  return it == kActions.end() ? nullptr : &it->second;
}

// An unknown action counts as not waiting, since Process answers it with an error straight away.
bool ActionDispatcher::MayWait(const WsRequest& request) {
  const Action* action = FindAction(request.action);
  return action != nullptr && action->may_wait;
}

// The connection's address serves only as a key and is not dereferenced.
void ActionDispatcher::Remember(const WsConnection* conn, const std::string& kind, const std::string& id) {
  std::lock_guard lock(mu_);
  owned_[conn].emplace(kind, id);
}

// Looks through all connections because a session may be stopped by a connection other than the
// one that started it. A set left empty stays until its connection closes.
void ActionDispatcher::Forget(const std::string& kind, const std::string& id) {
  std::lock_guard lock(mu_);
  for (auto& [conn, ids] : owned_) ids.erase({kind, id});
}

// Takes the connection's sessions out of the map under the lock, then stops them without it, so a
// slow stop does not hold up Remember and Forget for other connections. A second call for the same
// connection finds no entry and does nothing.
void ActionDispatcher::ConnectionClosed(const WsConnection* conn) {
  std::set<std::pair<std::string, std::string>> ids;
  {
    std::lock_guard lock(mu_);
    const auto it = owned_.find(conn);
    if (it == owned_.end()) return;
    ids = std::move(it->second);
    owned_.erase(it);
  }
  for (const auto& [kind, id] : ids) {
    Log().Info("Соединение закрыто: останавливаю сессию " + id);
    // Only two kinds are ever remembered, "recognition" and "mcp", so the other branch means MCP.
    // A third kind would need a branch of its own here.
    if (kind == "recognition") {
      sessions_->StopSession(id);
    } else if (mcp_) {
      (void)mcp_->StopSession(id, "stopped");
    }
  }
}

void ActionDispatcher::Process(const std::shared_ptr<WsConnection>& conn, const WsRequest& r,
                               const std::string& request_id, Clock::time_point start) {
  Call call{conn, r, request_id, start};
  // The handler sends the response itself, on success and on failure, so nothing may be sent after
  // it returns.
  if (const Action* action = FindAction(r.action)) return (this->*action->handler)(call);
  ErrorLog(request_id, "Unknown action", "unknown_action", "Неизвестное действие", {{"action", r.action}});
  call.Fail("unknown_action", "Неизвестное действие");
}

void ActionDispatcher::GetInfo(Call& c) {
  const auto v = app_info_.AppVersionInfo();
  ojson d;
  d["name"] = "Kelvoran Local Server";
  d["version"] = v.Version;
  d["commit"] = v.Commit;
  d["buildDate"] = v.BuildDate;
  return c.Ok(std::move(d));
}

// "INPUT" and "LOOPBACK" pick one list; another value, or none, gives both, with the inputs first.
void ActionDispatcher::GetDevices(Call& c) {
  const std::string type = StringOr(c.r.data, "type");
  c.Info("Device type requested: " + type);
  Result<std::vector<audio::DeviceDispInfo>> devices = std::vector<audio::DeviceDispInfo>{};
  if (type == "INPUT") {
    c.Info("Getting INPUT devices...");
    devices = provider_->GetAllInputDevices();
  } else if (type == "LOOPBACK") {
    c.Info("Getting LOOPBACK devices...");
    devices = provider_->GetAllLoopbackDevices();
  } else {
    c.Info("Getting all devices (INPUT + LOOPBACK)...");
    auto in = provider_->GetAllInputDevices();
    auto out = provider_->GetAllLoopbackDevices();
    // One failed list fails the whole request, so the page does not take half the devices for all
    // of them. The text names both halves: if only the inputs fail with "busy", it ends in
    // "input_err=busy, loopback_err=<nil>".
    if (!in.ok() || !out.ok()) {
      devices = Error(
          "ошибка получения списка устройств: input_err=" + (in.ok() ? std::string("<nil>") : in.error().Message()) +
          ", loopback_err=" + (out.ok() ? std::string("<nil>") : out.error().Message()));
    } else {
      auto all = std::move(*in);
      all.insert(all.end(), out->begin(), out->end());
      devices = std::move(all);
    }
  }
  if (!devices.ok()) {
    ErrorLog(c.request_id, "Failed to get devices", "get_devices_error", devices.error().Message());
    return c.Fail("get_devices_error", devices.error().Message());
  }
  c.Info("Successfully retrieved " + std::to_string(devices->size()) + " devices");
  ojson list = ojson::array();
  for (const auto& d : *devices) list.push_back(DeviceEntry(d, true));
  c.Info("Sending get_devices response with actionKey: " + c.r.actionKey);
  return c.Ok(ojson{{"devices", list}});
}

void ActionDispatcher::GetDefaultDevice(Call& c) {
  const std::string type = StringOr(c.r.data, "type");
  c.Info("Default device type requested: " + type);
  // The empty error is only a starting value; each branch below replaces it.
  Result<audio::DeviceDispInfo> device = Error("");
  if (type == "INPUT") {
    c.Info("Getting default INPUT device...");
    device = provider_->GetDefaultInputDevice();
  } else if (type == "LOOPBACK") {
    c.Info("Getting default LOOPBACK device...");
    device = provider_->GetDefaultLoopbackDevice();
  } else {
    ErrorLog(c.request_id, "Invalid device type", "invalid_device_type", "Invalid device type specified: " + type);
    // An unknown type goes through the same failure path as a missing device, so the page gets the
    // same answer for both and only the log tells them apart.
    device = Error("Неверно указан тип устройства");
  }
  if (!device.ok()) {
    ErrorLog(c.request_id, "Failed to get default device", "default_device_error",
             "Error getting default device: " + device.error().Message());
    return c.Fail("default_device_error", "Стандартное устройство не найдено");
  }
  c.Info("Successfully retrieved default device: " + device->Name);
  c.Info("Sending get_default_device response with actionKey: " + c.r.actionKey);
  // The single device is still sent as a list under "devices", the shape GetDevices uses, but
  // without the "default" flag.
  return c.Ok(ojson{{"devices", ojson::array({DeviceEntry(*device, false)})}});
}

void ActionDispatcher::StartRecognition(Call& c) {
  if (!c.r.data) return c.Fail("bad_request", "Нет данных");
  const json& d = *c.r.data;
  // contains comes before each [] because the const operator[] must not be given an absent key. On
  // data that is not an object contains is false, so the first check already refuses it.
  if (!d.contains("recognizer") || !d["recognizer"].is_string()) return c.Fail("bad_request", "recognizer обязателен");
  if (!d.contains("device") || !d["device"].is_string()) return c.Fail("bad_request", "device обязателен");
  if (!d.contains("options") || !d["options"].is_object()) return c.Fail("bad_request", "options обязателен");
  const std::string recognizer = d["recognizer"], device = d["device"];
  c.Info("Запущаем сессию распознавания для устройства " + device + " тип " + recognizer);
  // The session's messages are held until its answer is queued, so the page
  // always learns the session id before the session's first result.
  auto outlet = std::make_shared<HeldConnection>(c.conn);
  // Tells three events apart by what is filled in: an error is a failure, with the session id if
  // known; an id without a result means the session works again; the rest is a recognition result.
  // A call with neither id nor result is sent as an empty result with an empty sessionId. The
  // actionKey is empty because these messages answer no particular request.
  auto callback = [outlet, request_id = c.request_id, start = c.start](
                      const std::optional<std::string>& id, const std::optional<audio::RecognitionResult>& result,
                      const std::optional<Error>& error) {
    const std::shared_ptr<WsConnection> conn = outlet;
    if (error) {
      // A failure of the session (its device, its recognizer) names it, so the page knows the role.
      std::optional<ojson> data;
      if (id) data = ojson{{"sessionId", *id}};
      Send(conn,
           WsResponse{"recognition.session_callback", "", 1, std::move(data),
                      WsError{"session_error", error->Message()}},
           request_id, start);
      return;
    }
    if (id && !result) {  // the session's recognizer works again after a failure
      Send(conn,
           WsResponse{"recognition.session_status", "", 0, ojson{{"sessionId", *id}, {"state", "working"}},
                      std::nullopt},
           request_id, start);
      return;
    }
    ojson data;
    data["sessionId"] = id.value_or("");
    data["result"] = result ? result->ToJson() : audio::RecognitionResult{}.ToJson();
    Send(conn, WsResponse{"recognition.session_callback", "", 0, std::move(data), std::nullopt}, request_id, start);
  };
  // The level of what the session hears, five times a second and when its sound
  // stops or starts, when the page asks for it ("levels" in the options): not
  // logged, it would drown the log.
  auto level = [outlet](const std::string& id, double dbfs, bool quiet) {
    const std::shared_ptr<WsConnection> conn = outlet;
    // The level is rounded to one decimal: -42.37 becomes -423.7, then -424, and is sent as -42.4.
    const WsResponse message{"recognition.session_level", "", 0,
                             ojson{{"sessionId", id}, {"level", std::round(dbfs * 10) / 10}, {"quiet", quiet}},
                             std::nullopt};
    (void)conn->WriteText(message.Encode());
  };
  // An absent or non-boolean "levels" counts as false; the session then gets an empty LevelFunc in
  // place of the callback.
  const bool levels = d["options"].contains("levels") && d["options"]["levels"].is_boolean() && d["options"]["levels"].get<bool>();
  auto started = sessions_->StartSession(recognizer, device, callback, d["options"], levels ? level : audio::LevelFunc());
  const std::string id = started.ok() ? started->id : std::string();
  c.Info("Для устройства " + device + " запущена сессия распознавания с ID: " + id);
  // On failure the outlet is never opened, so whatever the session sent through it is dropped and
  // the page sees only the error answer.
  if (!started.ok()) {
    ErrorLog(c.request_id, "Failed to start recognition session", "start_session_error", started.error().Message());
    return c.Fail("start_session_error", started.error().Message());
  }
  Remember(c.conn.get(), "recognition", id);
  c.Ok(ojson{{"sessionId", id}});
  // Has to follow Ok: opened earlier, a held result could reach the page before the answer that
  // tells it the session id.
  outlet->Open();
  return;
}

void ActionDispatcher::WatchDevices(Call& c) {
  // Held until the answer is queued, so DevicesChanged cannot pick up this connection before its
  // request is answered. DevicesChanged takes the same non-recursive mutex, so the provider must
  // not call back from within its WatchDevices call on this thread.
  std::lock_guard lock(watch_mu_);
  // One watch serves all connections and is started by the first request. If starting fails,
  // device_watch_ stays null and the next request tries again.
  if (!device_watch_) {
    auto watch = provider_->WatchDevices([this] { DevicesChanged(); });
    if (!watch.ok()) {
      ErrorLog(c.request_id, "Failed to watch audio devices", "watch_devices_error", watch.error().Message());
      return c.Fail("watch_devices_error", "Не удалось следить за аудиоустройствами");
    }
    device_watch_ = std::move(*watch);
  }
  // Stored as a weak reference, so watching does not keep a closed connection alive;
  // DevicesChanged clears out the expired ones.
  watchers_.push_back(c.conn);
  return c.Ok(std::nullopt);
}

// Collects strong references under the lock and sends after releasing it, so a new watcher does
// not wait for the sending. No request caused these messages, so each gets a fresh request id and
// start time.
void ActionDispatcher::DevicesChanged() {
  std::vector<std::shared_ptr<WsConnection>> live;
  {
    std::lock_guard lock(watch_mu_);
    std::erase_if(watchers_, [](const std::weak_ptr<WsConnection>& w) { return w.expired(); });
    for (auto& w : watchers_) {
      if (auto conn = w.lock()) live.push_back(std::move(conn));
    }
  }
  for (auto& conn : live) {
    Send(conn, WsResponse{"audio.devices_changed", "", 0, std::nullopt, std::nullopt}, logger::KelvoranLogger::GenerateRequestID(), Clock::now());
  }
}

void ActionDispatcher::StopRecognition(Call& c) {
  std::string id;
  if (!c.SessionId(id)) return;
  // No outcome is looked at, so the page gets its id back with success even for a session that has
  // already ended.
  sessions_->StopSession(id);
  Forget("recognition", id);
  return c.Ok(ojson{{"sessionId", id}});
}

void ActionDispatcher::StartMcp(Call& c) {
  // Options are optional here: missing ones, or ones that are not an object, reach the manager as
  // a null pointer. The copy lives in this frame, so the pointer is good only during the
  // StartSession call.
  json options;
  json* options_ptr = nullptr;
  if (c.r.data) {
    if (const auto it = c.r.data->find("options"); it != c.r.data->end() && it->is_object()) {
      options = *it;
      options_ptr = &options;
    }
  }
  if (!mcp_) return c.Fail("mcp_start_error", "MCP менеджер недоступен");
  std::weak_ptr<WsConnection> weak = c.conn;
  auto started = mcp_->StartSession(
      options_ptr, [weak, request_id = c.request_id, start = c.start](const std::string& id, const std::string& m) {
        // When the connection is gone, lock() gives null, and Send then logs the message without
        // sending it.
        Send(weak.lock(), WsResponse{"mcp.send_callback", "", 0, mcp::MCPMessageData(id, m), std::nullopt}, request_id,
             start);
      });
  if (!started.ok()) {
    ErrorLog(c.request_id, "Failed to start MCP session", "mcp_start_error", started.error().Message());
    return c.Fail("mcp_start_error", started.error().Message());
  }
  Remember(c.conn.get(), "mcp", started->id);
  return c.Ok(ojson{{"sessionId", started->id}});
}

void ActionDispatcher::SendMcp(Call& c) {
  std::string id;
  if (!c.SessionId(id)) return;
  // The data is known to be present because SessionId has checked it.
  const auto it = c.r.data->find("message");
  if (it == c.r.data->end() || !it->is_string()) return c.Fail("bad_request", "message обязателен");
  if (!mcp_) return c.Fail("mcp_send_error", "MCP менеджер недоступен");
  if (auto s = mcp_->Send(id, it->get<std::string>()); !s.ok()) {
    ErrorLog(c.request_id, "Failed to send MCP message", "mcp_send_error", s.error().Message());
    return c.Fail("mcp_send_error", s.error().Message());
  }
  // Success means only that the manager took the message. What the session sends back arrives
  // separately as "mcp.send_callback", through the callback given in StartMcp.
  return c.Ok(std::nullopt);
}

void ActionDispatcher::StopMcp(Call& c) {
  std::string id;
  if (!c.SessionId(id)) return;
  // A missing manager is no error here, unlike in StartMcp and SendMcp: without one no session can
  // have been started, so there is nothing to stop.
  if (mcp_) (void)mcp_->StopSession(id, "stopped");
  Forget("mcp", id);
  return c.Ok(ojson{{"sessionId", id}});
}

// --- speech models ------------------------------------------------------------

namespace {

constexpr const char* kNoModels = "Модели распознавания недоступны";

// A download's report as the page reads it: its state, or why it failed.
WsResponse DownloadCallback(const DownloadReport& r) {
  // A non-empty failure decides the form: code 1 with only the name as data, and the state and
  // progress fields are left out.
  if (!r.failure.empty()) {
    return WsResponse{"models.download_callback", "", 1, ojson{{"name", r.name}}, WsError{"download_error", r.failure}};
  }
  ojson data;
  data["name"] = r.name;
  data["state"] = r.state;
  data["received"] = r.received;
  data["total"] = r.total;
  data["bytesPerSecond"] = r.bytes_per_second;
  // The key is always present; null tells the page that no estimate is known.
  data["secondsLeft"] = r.seconds_left ? ojson(*r.seconds_left) : ojson(nullptr);
  return WsResponse{"models.download_callback", "", 0, std::move(data), std::nullopt};
}

}  // namespace

void ActionDispatcher::ListModels(Call& c) {
  if (!models_) return c.Fail("models_error", kNoModels);
  return c.Ok(models_->List());
}

void ActionDispatcher::DownloadModel(Call& c) {
  const std::string name = StringOr(c.r.data, "name");
  // Checked before models_, so a request without a name is a "bad_request" even when models are
  // unavailable.
  if (name.empty()) return c.Fail("bad_request", "name обязателен");
  if (!models_) return c.Fail("models_download_error", kNoModels);
  // The download's reports wait until its answer is queued.
  auto outlet = std::make_shared<HeldConnection>(c.conn);
  auto reporter = [outlet, request_id = c.request_id, start = c.start](const DownloadReport& r) {
    Send(outlet, DownloadCallback(r), request_id, start);
  };
  // A download is not recorded with Remember, so closing the connection does not stop it; its
  // later reports then fail to be written and are only logged.
  if (auto s = models_->Download(name, std::move(reporter)); !s.ok()) {
    ErrorLog(c.request_id, "Failed to start a speech model download", "models_download_error", s.error().Message());
    return c.Fail("models_download_error", s.error().Message());
  }
  c.Ok(ojson{{"name", name}});
  // Opened only after the answer, as in StartRecognition. The error return above leaves the outlet
  // closed.
  outlet->Open();
}

void ActionDispatcher::CancelModelDownload(Call& c) {
  const std::string name = StringOr(c.r.data, "name");
  if (name.empty()) return c.Fail("bad_request", "name обязателен");
  // Answers at once and succeeds even if no such download runs. The actual end is reported as
  // "cancelled" through the reporter given to Download.
  if (models_) models_->Cancel(name);
  return c.Ok(ojson{{"name", name}});
}

}  // namespace kelvoran::local
