// SettingsService: the settings file ~/.kelvoran/settings.json.
//
// The store keeps no state: every operation reads the file afresh and every
// change writes it whole, through a temporary file in the same directory and a
// rename, so an interrupted write never leaves a truncated file. Every
// read-change-write runs under one process-wide lock, so concurrent changes
// from any thread are never lost. The directory is private (0700), the file 0600.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "settings/settings.hpp"

namespace kelvoran::settings {

class SettingsService {
 public:
  // The current settings, derived fields filled in when the base domain is set.
  // Creates the default file when there is none.
  Result<Settings> LoadAllSettings() const;
  // Writes the stored fields of `settings`, replacing the file.
  Status SaveSettings(const Settings& settings) const;
  // One stored value as text: "token", "scheme", "hotkeys" or "baseDomain".
  Result<std::string> GetSetting(std::string_view key) const;
  // Changes one stored value and writes the file.
  Status SetSetting(std::string_view key, const nlohmann::json& value) const;
  // Deletes the file when it cannot be loaded.
  void CheckOrDeleteSettings() const;

  // The settings file's path, or an empty path when it cannot be determined.
  static std::filesystem::path SettingsFilePath();

 private:
  Result<Settings> LoadLocked() const;
  Status SaveLocked(const Settings& settings) const;
  Status DeleteLocked() const;
};

}  // namespace kelvoran::settings
