// The window front-end is a module of its own (GTK and WebKit with it), loaded
// only when a window is opened: browser mode never maps those libraries. The
// module reaches the program's logger, bridge and page assets through the
// symbols the program exports for it (window_host.dynlist); everything else
// it needs is handed over in the call.
#pragma once

#include <functional>
#include <string>

#include "core/result.hpp"
#include "shell/shell.hpp"
#include "shell/window_front_end.hpp"

namespace kelvoran::shell {

// The module's file name stem and its one entry point.
inline constexpr const char* kWindowModule = "kelvoran-window";
inline constexpr const char* kWindowModuleEntry = "kelvoran_window_run";

struct WindowModuleCall {
  const ShellOptions* options = nullptr;
  Bridge* bridge = nullptr;
  ShellContext** ctx_out = nullptr;
  std::function<void(ShellContext&)> on_context;
  std::function<void(WindowProbe&)> on_ready;
  Status (*open_in_browser)(const std::string& url) = nullptr;
  Status result;  // set by the module
};

using WindowModuleEntry = void (*)(WindowModuleCall& call);

}  // namespace kelvoran::shell
