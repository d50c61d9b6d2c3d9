// The window front-end of the shell: a native window with an embedded web view
// that shows the page from memory. Implemented per platform.
#pragma once

#include <functional>
#include <string>

#include "core/result.hpp"
#include "shell/bridge.hpp"
#include "shell/shell.hpp"

namespace kelvoran::shell {

// Lets a test look into a running window: run page scripts, take a snapshot, close it.
class WindowProbe {
 public:
  virtual ~WindowProbe() = default;
  // Runs an async function body in the page; `done` gets its result as JSON text, or an error text.
  virtual void RunScript(const std::string& body, std::function<void(bool ok, std::string result)> done) = 0;
  // Writes what the web view shows to a PNG file.
  virtual void Snapshot(const std::string& png_path, std::function<void(bool ok)> done) = 0;
  // The window's current size.
  virtual std::pair<int, int> WindowSize() = 0;
  virtual void Close() = 0;
};

// True when a desktop display is available for a window.
bool DisplayAvailable();

// Shows the window and runs until it closes. `on_ready`, when set, is called on
// the window's thread once the page has loaded (tests use it).
Status RunWindowFrontEnd(const ShellOptions& options, Bridge& bridge, ShellContext*& ctx_out,
                         std::function<void(ShellContext&)> on_context, std::function<void(WindowProbe&)> on_ready);

}  // namespace kelvoran::shell
