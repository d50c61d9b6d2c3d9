// WebWindow: a native window with an embedded web view that shows the
// program's page, served from memory under a scheme of the program's own.
//
// It is a module of its own (the toolkit and the web engine with it), loaded
// at run time only when a window is opened: the program finds kWebWindowModule
// beside itself and calls its one entry point, kWebWindowEntry, with a
// WebWindowCall. The module takes everything it needs from the call: what the
// page is and which addresses may be shown are the host's to say, and the
// window reports what happens to it (a message from the page, a navigation, a
// load, its end) to the host.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.hpp"

namespace kelvoran::platform {

// The module's file name stem and its one entry point.
inline constexpr const char* kWebWindowModule = "kelvoran-window";
inline constexpr const char* kWebWindowEntry = "kelvoran_window_run";

struct WebWindowOptions {
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  std::array<std::uint8_t, 4> background_rgba{};
  // The web view's own data (local storage, caches); empty: nothing is kept.
  std::string data_directory;
  // The scheme the host serves the page under, the page's origin (messages
  // are taken from it alone), and the address the window opens.
  std::string scheme;
  std::string origin;
  std::string start_address;
};

// One file of the page; its bytes stay valid for as long as the program runs.
struct WebAsset {
  const unsigned char* data = nullptr;
  std::size_t size = 0;
  std::string mime;
};

struct SaveDialog {
  std::string title;
  std::string accept;
  std::string cancel;
  std::string suggested_name;
};

// The open window.
class WebWindow {
 public:
  virtual ~WebWindow() = default;

  // Evaluates a script in the page. The function may be kept and called from
  // any thread, even after the window has gone (it then does nothing).
  virtual std::function<void(const std::string& script)> ScriptRunner() = 0;

  // From any thread.
  virtual void Unminimise() = 0;
  virtual void Show() = 0;
  // A modal save dialog; the chosen path, or nothing when the user cancels.
  // Blocks the calling thread, which must not be the window's.
  virtual std::optional<std::string> AskSavePath(const SaveDialog& dialog) = 0;

  // On the window's thread.
  // Runs an async function body in the page; `done` gets its result as JSON text, or an error text.
  virtual void RunScript(const std::string& body, std::function<void(bool ok, std::string result)> done) = 0;
  // Writes what the web view shows to a PNG file.
  virtual void Snapshot(const std::string& png_path, std::function<void(bool ok)> done) = 0;
  virtual std::pair<int, int> Size() = 0;
  virtual void Close() = 0;
};

// What the window asks of the program; called on the window's thread.
class WebWindowHost {
 public:
  virtual ~WebWindowHost() = default;
  // The page's file for a request path under the scheme, or nothing.
  virtual std::optional<WebAsset> Asset(std::string_view path) = 0;
  // Whether the window shows `address` (`new_window`: the page asked for another window).
  // What becomes of a refused address is the host's business.
  virtual bool Navigate(const std::string& address, bool new_window) = 0;
  // A message the page posted.
  virtual void Message(std::string_view text) = 0;
  // The window exists; its page is about to load.
  virtual void Opened(WebWindow& window) = 0;
  // The page has loaded for the first time.
  virtual void Loaded(WebWindow& window) = 0;
  // The window has gone; the WebWindow is destroyed right after this.
  virtual void Closed() = 0;
};

// Messages of the toolkit itself (on Linux: GLib's, GTK's and WebKit's),
// which may come from any thread for as long as the process runs.
enum class ToolkitLevel { kDebug, kInfo, kWarning, kError };
using ToolkitLog = void (*)(ToolkitLevel level, std::string_view domain, std::string_view message);

struct WebWindowCall {
  const WebWindowOptions* options = nullptr;
  WebWindowHost* host = nullptr;
  ToolkitLog toolkit_log = nullptr;  // set once per process, by the first window
  Status result;                     // set by the module: the window could not be shown, or has closed
};

// Shows the window and runs until it closes.
using WebWindowEntry = void (*)(WebWindowCall& call);

}  // namespace kelvoran::platform
