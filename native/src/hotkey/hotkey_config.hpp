// Hotkey definitions as the settings and the page keep them, and the key names
// they are written in.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "platform/global_hotkeys.hpp"

namespace kelvoran::hotkey {

struct HotkeyConfig {
  std::string ID;
  std::string Name;
  std::vector<std::string> Keys;
  std::string Action;
  bool Enabled = false;

  bool operator==(const HotkeyConfig&) const = default;
};

// The one definition used when the settings hold none: Ctrl+Enter sends the message.
std::vector<HotkeyConfig> DefaultHotkeys();

// {"id","name","keys","action","enabled"} in this order.
nlohmann::ordered_json ToJson(const std::vector<HotkeyConfig>& list);
// A JSON list of definitions; a value of the wrong type fails, missing keys stay empty, others are ignored.
Result<std::vector<HotkeyConfig>> FromJson(const nlohmann::json& value);
Result<std::vector<HotkeyConfig>> FromJsonText(const std::string& text);

// "[Ctrl Shift m]": key names as they appear in log and error texts.
std::string KeyList(const std::vector<std::string>& keys);

// Modifier names add their modifier; a main-key name sets the main key (the
// last one wins); other names are skipped. Fails without a main key.
Result<platform::KeyCombination> ParseKeys(const std::vector<std::string>& keys);

}  // namespace kelvoran::hotkey
