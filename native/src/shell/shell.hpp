// The desktop shell: shows the page, exposes the bound objects, carries the
// named events, keeps the program to one instance, and opens addresses in the
// system browser. Two front-ends share the one Bridge: a real window (GTK +
// WebKitGTK) when a display is available, and browser mode otherwise (the
// page and the bridge served on 127.0.0.1 with a per-run secret).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "shell/assets.hpp"
#include "shell/bridge.hpp"

namespace kelvoran::shell {

// What the application reaches the shell through once it has started.
class ShellContext {
 public:
  virtual ~ShellContext() = default;
  // Sends the named event with `data` as its single argument to every page listener.
  virtual void EmitEvent(const std::string& name, const Json& data) = 0;
  // Restores the window from minimised.
  virtual void WindowUnminimise() = 0;
  // Shows the window and brings it to the front (browser mode: opens the page address again).
  virtual void WindowShow() = 0;
  virtual void BrowserOpenURL(const std::string& url) = 0;
  // The origins the page is served from (the local service accepts them).
  virtual std::vector<std::string> PageOrigins() const = 0;
  // Asks the user where to save a file named `suggested_name` (the window: a
  // save dialog); the chosen path, or nothing when the user cancels. Browser
  // mode has no dialog: the page downloads instead, and this fails.
  virtual Result<std::optional<std::string>> AskSavePath(const std::string& suggested_name) = 0;
};

struct ShellOptions {
  std::string title = "Kelvoran";
  int width = 1024;
  int height = 768;
  int min_width = 1050;
  int min_height = 700;
  std::array<std::uint8_t, 4> background_rgba = {27, 38, 54, 1};
  AssetSource assets = AssetSource::Embedded();
  // The web view's own data (local storage, caches).
  std::string data_directory;

  // Called once when the application starts, before the page is loaded.
  std::function<void(ShellContext& ctx)> on_startup;
  // Called once when the page has loaded for the first time.
  std::function<void()> on_page_loaded;
  // Bound objects: the caller registers them on the bridge.
  std::function<void(Bridge& bridge)> bind;

  // Single instance: a fixed identifier; a later start hands its arguments and
  // working directory to this callback of the running instance and exits 0.
  std::string single_instance_id;
  std::function<void(const std::vector<std::string>& args, const std::string& working_directory)> on_second_instance;
  std::vector<std::string> args;  // this process's arguments, handed over when it is a second start
};

// Runs the shell until the application quits. A second start hands its
// arguments to the running instance and ends this process with status 0.
// Browser mode is chosen when neither DISPLAY nor WAYLAND_DISPLAY is set.
Status RunShell(ShellOptions options);

}  // namespace kelvoran::shell
