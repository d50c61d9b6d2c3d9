#include "shell/window_front_end.hpp"

#include <mutex>

#include "platform/shared_library.hpp"
#include "platform/system_browser.hpp"
#include "shell/window_module.hpp"

namespace kelvoran::shell {
namespace {

// Loaded once, on the first window; it stays loaded (the toolkit keeps threads of its own).
Result<WindowModuleEntry> LoadWindowModule() {
  static std::once_flag once;
  static Result<WindowModuleEntry> entry = Error("the window module was not loaded");
  std::call_once(once, [] {
    auto dir = platform::ProgramDirectory();
    if (!dir.ok()) {
      entry = Error::Wrap("cannot load the window: ", dir.error());
      return;
    }
    auto library = platform::SharedLibrary::Open(*dir / platform::ModuleFileName(kWindowModule));
    if (!library.ok()) {
      entry = Error::Wrap("cannot load the window: ", library.error());
      return;
    }
    auto* run = reinterpret_cast<WindowModuleEntry>(library->Symbol(kWindowModuleEntry));
    if (run == nullptr) {
      entry = Error(std::string("cannot load the window: no ") + kWindowModuleEntry + " in the module");
      return;
    }
    entry = run;
  });
  return entry;
}

}  // namespace

bool DisplayAvailable() { return platform::DesktopDisplayAvailable(); }

Status RunWindowFrontEnd(const ShellOptions& options, Bridge& bridge, ShellContext*& ctx_out,
                         std::function<void(ShellContext&)> on_context, std::function<void(WindowProbe&)> on_ready) {
  auto run = LoadWindowModule();
  if (!run.ok()) return run.error();
  WindowModuleCall call;
  call.options = &options;
  call.bridge = &bridge;
  call.ctx_out = &ctx_out;
  call.on_context = std::move(on_context);
  call.on_ready = std::move(on_ready);
  call.open_in_browser = &platform::OpenInSystemBrowser;
  (*run)(call);
  return call.result;
}

}  // namespace kelvoran::shell
