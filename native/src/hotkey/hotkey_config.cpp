/*
 * Converts hotkey definitions between structs, JSON and the platform's key combination.
 * FromJsonText parses stored text and hands it to FromJson, which checks the type of each field
 * and gives up at the first mismatch. ParseKeys looks key names up in two fixed tables and shows
 * the rejected list through KeyList.
 */
#include "hotkey/hotkey_config.hpp"

#include <map>

namespace kelvoran::hotkey {
using ojson = nlohmann::ordered_json;

std::vector<HotkeyConfig> DefaultHotkeys() {
  return {HotkeyConfig{"send_message", "Отправить сообщение", {"Ctrl", "Enter"}, "send_message", true}};
}

ojson ToJson(const std::vector<HotkeyConfig>& list) {
  ojson out = ojson::array();
  for (const auto& h : list) {
    // ordered_json keeps insertion order, so the order of these assignments is the order of the
    // keys.
    ojson o;
    o["id"] = h.ID;
    o["name"] = h.Name;
    o["keys"] = h.Keys;
    o["action"] = h.Action;
    o["enabled"] = h.Enabled;
    out.push_back(std::move(o));
  }
  return out;
}

Result<std::vector<HotkeyConfig>> FromJson(const nlohmann::json& value) {
  std::vector<HotkeyConfig> list;
  // JSON null counts as an empty list, not as an error; the defaults are not filled in here.
  if (value.is_null()) return list;
  if (!value.is_array()) return Error("hotkeys: a list is expected");
  for (const auto& item : value) {
    if (!item.is_object()) return Error("hotkeys: each definition must be an object");
    HotkeyConfig h;
    // Returns false only for a value of another type. An absent or null key leaves `out` empty:
    // {"id": null} passes, {"id": 5} fails the whole list.
    auto text = [&](const char* key, std::string& out) -> bool {
      const auto it = item.find(key);
      if (it == item.end() || it->is_null()) return true;
      if (!it->is_string()) return false;
      out = it->get<std::string>();
      return true;
    };
    if (!text("id", h.ID) || !text("name", h.Name) || !text("action", h.Action)) {
      return Error("hotkeys: id, name and action must be strings");
    }
    if (const auto it = item.find("keys"); it != item.end() && !it->is_null()) {
      if (!it->is_array()) return Error("hotkeys: keys must be a list of strings");
      for (const auto& k : *it) {
        if (!k.is_string()) return Error("hotkeys: keys must be a list of strings");
        h.Keys.push_back(k.get<std::string>());
      }
    }
    // Without this key the struct's default stays, so the definition is loaded but disabled.
    if (const auto it = item.find("enabled"); it != item.end() && !it->is_null()) {
      if (!it->is_boolean()) return Error("hotkeys: enabled must be true or false");
      h.Enabled = it->get<bool>();
    }
    list.push_back(std::move(h));
  }
  return list;
}

Result<std::vector<HotkeyConfig>> FromJsonText(const std::string& text) {
  // The last argument turns exceptions off, so malformed text comes back as a discarded value.
  const auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return Error("hotkeys: the stored value is not JSON");
  return FromJson(value);
}

std::string KeyList(const std::vector<std::string>& keys) {
  std::string out = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += ' ';
    out += keys[i];
  }
  return out + "]";
}

Result<platform::KeyCombination> ParseKeys(const std::vector<std::string>& keys) {
  static const std::map<std::string, unsigned, std::less<>> kModifiers = {
      {"Ctrl", platform::kModControl}, {"Alt", platform::kModAlt},   {"Shift", platform::kModShift},
      {"Win", platform::kModSuper},    {"Cmd", platform::kModSuper}, {"Meta", platform::kModSuper}};
  // Built once, on the first call, and only read afterwards, so concurrent callers need no lock.
  static const std::map<std::string, std::string, std::less<>> kMainKeys = [] {
    std::map<std::string, std::string, std::less<>> m = {
        {"Tab", "Tab"},     {"Enter", "Enter"},     {"Escape", "Escape"}, {"Space", "Space"},
        {"Left", "Left"},   {"ArrowLeft", "Left"},  {"Up", "Up"},         {"ArrowUp", "Up"},
        {"Right", "Right"}, {"ArrowRight", "Right"}, {"Down", "Down"},    {"ArrowDown", "Down"},
        {"Delete", "Delete"}};
    for (int f = 1; f <= 12; ++f) m["F" + std::to_string(f)] = "F" + std::to_string(f);
    for (char c = 'A'; c <= 'Z'; ++c) {
      m[std::string(1, c)] = std::string(1, c);
      // Lower-case letters lead to the upper-case key: for c = 'M' the name "m" maps to "M".
      m[std::string(1, static_cast<char>(c - 'A' + 'a'))] = std::string(1, c);
    }
    for (char c = '0'; c <= '9'; ++c) m[std::string(1, c)] = std::string(1, c);
    return m;
  }();

  platform::KeyCombination combination;
  // {"Ctrl", "Shift", "m"} gives the control and shift modifiers with key "M". Names are matched
  // exactly, so "ctrl" is in neither table and is skipped.
  for (const auto& name : keys) {
    if (const auto m = kModifiers.find(name); m != kModifiers.end()) {
      combination.modifiers |= m->second;
    } else if (const auto k = kMainKeys.find(name); k != kMainKeys.end()) {
      combination.key = k->second;
    }
  }
  // A list of modifiers alone, such as {"Ctrl", "Alt"}, ends here, as does an empty one.
  if (combination.key.empty()) {
    const std::string list = KeyList(keys);
    return Error("ошибка парсинга клавиш " + list + ": не найдена основная клавиша в " + list);
  }
  return combination;
}

}  // namespace kelvoran::hotkey
