/*
 * Keeps the hotkey definitions and their live registrations in step. Initialize loads the
 * definitions, opens the facility and queues RegisterAll on a one-thread pool; UpdateHotkeys lets
 * the old hotkeys go, swaps the list and queues RegisterList. For each enabled definition
 * RegisterHotkey sets up a channel, filled by the facility's callback and emptied by a listener
 * thread that calls ExecuteAction. mutex_ guards the lists and the generation counter, by which an
 * outdated registration undoes itself.
 */
#include "hotkey/hotkey_service.hpp"

#include "logger/kelvoran_logger.hpp"

namespace kelvoran::hotkey {
using logger::Log;

HotkeyService::HotkeyService(settings::SettingsService settings, Emit emit, OpenFacility open_facility)
    : settings_(std::move(settings)), emit_(std::move(emit)), open_facility_(std::move(open_facility)) {}

HotkeyService::~HotkeyService() {
  // The stop request comes first, so that queued registration loops skip their remaining
  // definitions. The pool is then joined before mutex_ is taken, because RegisterHotkey needs that
  // lock and the join would otherwise wait forever.
  ctx_.request_stop();
  registrations_.Stop();
  std::unique_lock lock(mutex_);
  UnregisterAllLocked();
}

Status HotkeyService::Initialize() {
  // A failed load is logged and startup goes on with whatever configs_ holds.
  if (auto s = LoadHotkeys(); !s.ok()) Log().Info("Ошибка загрузки горячих клавиш: " + s.error().Message());
  if (open_facility_) {
    auto facility = open_facility_();
    if (facility.ok()) {
      facility_ = *facility;
    } else {
      Log().Warning("Global hotkeys are unavailable: " + facility.error().Message());
    }
  }
  StartPlatformSpecificService();
  return {};
}

Status HotkeyService::LoadHotkeys() {
  std::unique_lock lock(mutex_);
  auto text = settings_.GetSetting("hotkeys");
  // A setting that is missing, unreadable or empty falls through to the defaults, which are then
  // stored. Text that does not parse returns an error instead and is not overwritten.
  if (text.ok() && !text->empty()) {
    auto list = FromJsonText(*text);
    if (!list.ok()) return list.error();
    configs_ = std::move(*list);
    return {};
  }
  configs_ = DefaultHotkeys();
  return settings_.SetSetting("hotkeys", nlohmann::json(ToJson(configs_)));
}

std::vector<HotkeyConfig> HotkeyService::GetHotkeys() const {
  std::shared_lock lock(mutex_);
  return configs_;
}

void HotkeyService::StartPlatformSpecificService() {
  // The exchange lets one call through, so a repeated start does not register the list twice. The
  // flag is cleared again when the pool refuses the task.
  if (main_thread_run_.exchange(true)) return;
  // The registrations are held until the service ends (its destructor lets them go).
  if (facility_ && !registrations_.Post([this] { RegisterAll(); })) main_thread_run_ = false;
}

void HotkeyService::RegisterAll() {
  std::vector<HotkeyConfig> configs;
  std::uint64_t generation = 0;
  {
    // The list and its generation are copied together, so they belong to each other. The lock must
    // be released before RegisterHotkey, which takes it exclusively.
    std::shared_lock lock(mutex_);
    configs = configs_;
    generation = generation_;
  }
  Log().Info("Регистрируем " + std::to_string(configs.size()) + " горячих клавиш");
  for (const auto& config : configs) {
    if (!config.Enabled || ctx_.stop_requested()) continue;
    if (auto s = RegisterHotkey(config, generation); !s.ok()) {
      Log().Info("Ошибка регистрации горячей клавиши " + config.ID + ": " + s.error().Message());
    } else {
      Log().Info("Горячая клавиша " + config.ID + " успешно зарегистрирована: " + KeyList(config.Keys));
    }
  }
}

void HotkeyService::RegisterList(const std::vector<HotkeyConfig>& configs, std::uint64_t generation) {
  for (const auto& config : configs) {
    if (!config.Enabled || ctx_.stop_requested()) continue;
    if (auto s = RegisterHotkey(config, generation); !s.ok()) {
      Log().Info("Ошибка регистрации горячей клавиши " + config.ID + ": " + s.error().Message());
    }
  }
}

Status HotkeyService::RegisterHotkey(const HotkeyConfig& config, std::uint64_t generation) {
  auto keys = ParseKeys(config.Keys);
  if (!keys.ok()) return keys.error();
  if (!facility_) return Error("ошибка регистрации горячей клавиши " + config.ID + ": global hotkeys are unavailable");
  // Shared by the callback, the listener and the map entry, so the channel lives until the last of
  // them lets go. The callback ignores what TryPush returns, so a refused press is dropped.
  auto presses = std::make_shared<Channel<bool>>(16);
  auto id = facility_->Register(*keys, [presses] { (void)presses->TryPush(true); });
  if (!id.ok()) return Error::Wrap("ошибка регистрации горячей клавиши " + config.ID + ": ", id.error());

  Registered registered;
  registered.facility_id = *id;
  registered.presses = presses;
  // The lambda holds its own copy of the definition, since the caller's list may be gone while the
  // listener still runs.
  registered.listener = std::jthread([this, config, presses](std::stop_token stop) { Listen(config, presses, stop); });
  {
    std::unique_lock lock(mutex_);
    // For example, a registration queued with generation 1 finds generation_ at 2 after another
    // update and takes itself back.
    if (generation != generation_) {
      // The list was replaced meanwhile: this definition is no longer wanted.
      (void)facility_->Unregister(*id);
      // Ends the listener's wait; the jthread in `registered` joins it on return.
      presses->Close();
      return {};
    }
    if (auto old = hotkeys_.find(config.ID); old != hotkeys_.end()) {
      // A second definition with the same id: the first one is let go, never left unreachable.
      (void)facility_->Unregister(old->second.facility_id);
      old->second.presses->Close();
      // Must precede emplace, which would keep an existing entry and discard the new one. Erasing
      // also joins the old listener.
      hotkeys_.erase(old);
    }
    hotkeys_.emplace(config.ID, std::move(registered));
  }
  Log().Info("Горячая клавиша " + config.ID + " зарегистрирована: " + KeyList(config.Keys));
  return {};
}

void HotkeyService::Listen(const HotkeyConfig& config, const std::shared_ptr<Channel<bool>>& presses, std::stop_token stop) {
  // Runs on the thread that requests the stop, or right here if the stop was requested already.
  std::stop_callback on_end(ctx_.get_token(), [presses] { presses->Close(); });
  while (presses->Pop(stop)) {
    if (presses->Closed()) return;  // unregistered meanwhile: a press left over does not act
    Log().Info("Горячая клавиша нажата: " + config.ID);
    ExecuteAction(config);
  }
}

// Runs on the hotkey's own listener thread, so emit_ can be called from several threads at once.
void HotkeyService::ExecuteAction(const HotkeyConfig& config) {
  if (config.Action == "send_message") {
    nlohmann::ordered_json data;
    data["action"] = config.Action;
    data["id"] = config.ID;
    emit_("hotkey_pressed", data);
    return;
  }
  Log().Info("Неизвестное действие горячей клавиши: " + config.Action);
}

// The caller holds mutex_ exclusively. A failed Unregister is only logged, and the channel is
// closed all the same.
void HotkeyService::UnregisterAllLocked() {
  for (auto& [id, registered] : hotkeys_) {
    if (facility_) {
      if (auto s = facility_->Unregister(registered.facility_id); !s.ok()) {
        Log().Info("Ошибка отмены регистрации горячей клавиши: " + s.error().Message());
      }
    }
    registered.presses->Close();
  }
  // Each listener ends at once (it never takes this lock) and is joined here.
  hotkeys_.clear();
}

void HotkeyService::Destroy() {
  std::unique_lock lock(mutex_);
  UnregisterAllLocked();
}

Status HotkeyService::UpdateHotkeys(std::vector<HotkeyConfig> list) {
  std::unique_lock lock(mutex_);
  UnregisterAllLocked();
  configs_ = std::move(list);
  // Raised under the same lock that swaps the list, so registrations still queued or under way for
  // an older list no longer match.
  const std::uint64_t generation = ++generation_;
  if (auto s = settings_.SetSetting("hotkeys", nlohmann::json(ToJson(configs_))); !s.ok()) return s;
  if (!facility_) return {};
  // Registered in the background; each registration takes the lock briefly once this update lets go.
  (void)registrations_.Post([this, configs = configs_, generation] { RegisterList(configs, generation); });
  return {};
}

}  // namespace kelvoran::hotkey
