// The desktop's global hotkeys: key combinations that reach the program while
// another one has the focus.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/result.hpp"

namespace kelvoran::platform {

enum HotkeyModifier : unsigned { kModControl = 1, kModAlt = 2, kModShift = 4, kModSuper = 8 };

// Modifiers and one main key, named "A"…"Z", "0"…"9", "F1"…"F12", "Tab",
// "Enter", "Escape", "Space", "Left", "Up", "Right", "Down" or "Delete".
struct KeyCombination {
  unsigned modifiers = 0;
  std::string key;
};

class GlobalHotkeys {
 public:
  virtual ~GlobalHotkeys() = default;

  // The facility of this desktop; an error when there is none (no X display).
  static Result<std::shared_ptr<GlobalHotkeys>> Open();

  // Takes the combination for this program; fails when another program holds
  // it. `pressed` runs on the facility's own thread for every key-down until
  // Unregister returns; it must not wait.
  virtual Result<int> Register(const KeyCombination& keys, std::function<void()> pressed) = 0;
  virtual Status Unregister(int id) = 0;
};

}  // namespace kelvoran::platform
