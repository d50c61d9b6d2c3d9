// HotkeyService: the user's hotkey definitions (the setting "hotkeys"),
// registered with the desktop's global hotkey facility. Each registered hotkey
// has a listener of its own; pressing one whose action is "send_message" sends
// "hotkey_pressed" with its action and id to the page. Without a facility (no
// X display) the definitions are still kept and stored, and nothing is
// registered.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "core/channel.hpp"
#include "core/task_pool.hpp"
#include "hotkey/hotkey_config.hpp"
#include "platform/global_hotkeys.hpp"
#include "settings/settings_service.hpp"

namespace kelvoran::hotkey {

class HotkeyService {
 public:
  using Emit = std::function<void(const std::string& name, const nlohmann::ordered_json& data)>;
  using OpenFacility = std::function<Result<std::shared_ptr<platform::GlobalHotkeys>>()>;

  HotkeyService(settings::SettingsService settings, Emit emit, OpenFacility open_facility = &platform::GlobalHotkeys::Open);
  ~HotkeyService();
  HotkeyService(const HotkeyService&) = delete;
  HotkeyService& operator=(const HotkeyService&) = delete;

  // Loads the definitions and starts the worker that registers them; always succeeds.
  Status Initialize();
  std::vector<HotkeyConfig> GetHotkeys() const;
  // Replaces the definitions, stores them, and registers the new ones in the background.
  Status UpdateHotkeys(std::vector<HotkeyConfig> list);
  // Unregisters every hotkey.
  void Destroy();

 private:
  struct Registered {
    int facility_id = 0;
    std::shared_ptr<Channel<bool>> presses;
    std::jthread listener;
  };

  Status LoadHotkeys();
  void StartPlatformSpecificService();
  void RegisterAll();
  // Registers one definition of the list of `generation`; a newer list wins.
  Status RegisterHotkey(const HotkeyConfig& config, std::uint64_t generation);
  void RegisterList(const std::vector<HotkeyConfig>& configs, std::uint64_t generation);
  void UnregisterAllLocked();
  void Listen(const HotkeyConfig& config, const std::shared_ptr<Channel<bool>>& presses, std::stop_token stop);
  void ExecuteAction(const HotkeyConfig& config);

  settings::SettingsService settings_;
  Emit emit_;
  OpenFacility open_facility_;
  std::shared_ptr<platform::GlobalHotkeys> facility_;  // null: none on this desktop

  mutable std::shared_mutex mutex_;  // over hotkeys_, configs_ and generation_
  std::map<std::string, Registered> hotkeys_;
  std::vector<HotkeyConfig> configs_;
  std::uint64_t generation_ = 0;  // counts the lists; registrations of an older one are dropped

  std::stop_source ctx_;  // the service's life
  std::atomic<bool> main_thread_run_{false};
  // Registrations run here, one list after another, in the order of the updates.
  TaskPool registrations_{0, std::chrono::seconds(5), 1};
};

}  // namespace kelvoran::hotkey
