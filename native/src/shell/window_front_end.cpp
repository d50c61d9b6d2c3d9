/*
 * Shows the app's window by loading a separate module at run time and giving it one call with the
 * window options, a host object and a log callback. The host object faces both ways: the module
 * asks it for page assets, navigation decisions and message delivery, while the application uses
 * it as the context that reaches the window. Opened ties together the window, the bridge and the
 * caller's context pointer, and Closed takes them apart again.
 */
#include "shell/window_front_end.hpp"

#include <atomic>
#include <mutex>

#include "logger/kelvoran_logger.hpp"
#include "platform/shared_library.hpp"
#include "platform/system_browser.hpp"
#include "platform/web_window.hpp"
#include "shell/navigation.hpp"

namespace kelvoran::shell {
using logger::Log;
using json = Json;

namespace {

// Loaded once, on the first window; it stays loaded (the toolkit keeps threads of its own).
Result<platform::WebWindowEntry> LoadWindowModule() {
  // The outcome of the first attempt is kept: after a failure, later calls return the same error
  // without trying to load again. Concurrent first callers wait here until the attempt is done.
  static std::once_flag once;
  static Result<platform::WebWindowEntry> entry = Error("the window module was not loaded");
  std::call_once(once, [] {
    auto dir = platform::ProgramDirectory();
    if (!dir.ok()) {
      entry = Error::Wrap("cannot load the window: ", dir.error());
      return;
    }
    auto library = platform::SharedLibrary::Open(*dir / platform::ModuleFileName(platform::kWebWindowModule));
    if (!library.ok()) {
      entry = Error::Wrap("cannot load the window: ", library.error());
      return;
    }
    // A symbol carries no type, so the cast holds only if the module exports its entry with
    // exactly this signature. The null test below proves that the name exists and nothing more.
    auto* run = reinterpret_cast<platform::WebWindowEntry>(library->Symbol(platform::kWebWindowEntry));
    if (run == nullptr) {
      entry = Error(std::string("cannot load the window: no ") + platform::kWebWindowEntry + " in the module");
      return;
    }
    entry = run;
  });
  return entry;
}

// The toolkit's messages, with their domain.
void LogToolkitMessage(platform::ToolkitLevel level, std::string_view domain, std::string_view message) {
  auto entry = Log().WithFields({{"domain", logger::FieldValue(domain)}});
  switch (level) {
    case platform::ToolkitLevel::kError: entry.Error(message); break;
    case platform::ToolkitLevel::kWarning: entry.Warning(message); break;
    case platform::ToolkitLevel::kInfo: entry.Info(message); break;
    case platform::ToolkitLevel::kDebug: entry.Debug(message); break;
  }
}

// Title, sizes, colour and data directory come from the caller; scheme, origin and start address
// are fixed by the app, and the origin is the same constant that PageOrigins returns.
platform::WebWindowOptions WindowOptions(const ShellOptions& o) {
  platform::WebWindowOptions w;
  w.title = o.title;
  w.width = o.width;
  w.height = o.height;
  w.min_width = o.min_width;
  w.min_height = o.min_height;
  w.background_rgba = o.background_rgba;
  w.data_directory = o.data_directory;
  w.scheme = std::string(kAppScheme);
  w.origin = std::string(kAppOrigin);
  w.start_address = std::string(kAppStartAddress);
  return w;
}

// The window's page as the bridge sees it: messages are evaluated as
// window.__kelvoranBridge.receive(<json>).
class WindowPage final : public PageConnection {
 public:
  explicit WindowPage(std::function<void(const std::string&)> run_script) : run_script_(std::move(run_script)) {}
  void Send(std::string message) override {
    // The message is spliced in as script source, so it must be valid JSON: {"a":1} becomes
    // receive({"a":1}). When the page has not set up its bridge object, the && test makes the
    // script do nothing and the message is dropped, not queued.
    run_script_("window.__kelvoranBridge&&window.__kelvoranBridge.receive(" + message + ")");
  }

 private:
  std::function<void(const std::string&)> run_script_;
};

// The shell's side of the window: it serves the page, judges where the page
// may go, carries the bridge's messages, and is the application's context.
class WindowShell final : public ShellContext, public WindowProbe, public platform::WebWindowHost {
 public:
  WindowShell(const ShellOptions& options, Bridge& bridge, ShellContext*& ctx_out,
              std::function<void(ShellContext&)> on_context, std::function<void(WindowProbe&)> on_ready)
      : options_(options),
        bridge_(bridge),
        ctx_out_(ctx_out),
        on_context_(std::move(on_context)),
        on_ready_(std::move(on_ready)) {}

  // ShellContext.
  void EmitEvent(const std::string& name, const json& data) override { bridge_.EmitEvent(name, json::array({data})); }
  void WindowUnminimise() override {
    // The pointer is read once into a local, so the test and the call use the same value even if
    // Closed clears window_ in between. With no window open the request is ignored.
    if (auto* w = window_.load()) w->Unminimise();
  }
  void WindowShow() override {
    if (auto* w = window_.load()) w->Show();
  }
  void BrowserOpenURL(const std::string& url) override {
    if (auto s = platform::OpenInSystemBrowser(url); !s.ok()) Log().Error(s.error().Message());
  }
  std::vector<std::string> PageOrigins() const override { return {std::string(kAppOrigin)}; }
  Result<std::optional<std::string>> AskSavePath(const std::string& suggested_name) override {
    auto* w = window_.load();
    // Unlike WindowShow, this call owes its caller an answer, so a closed window is an error and
    // not a silent no-op.
    if (w == nullptr) return Error("the window has closed");
    return w->AskSavePath({"Сохранить разговор", "Сохранить", "Отмена", suggested_name});
  }

  // WindowProbe, on the window's thread.
  void RunScript(const std::string& body, std::function<void(bool ok, std::string result)> done) override {
    window_.load()->RunScript(body, std::move(done));
  }
  void Snapshot(const std::string& png_path, std::function<void(bool ok)> done) override {
    window_.load()->Snapshot(png_path, std::move(done));
  }
  std::pair<int, int> WindowSize() override { return window_.load()->Size(); }
  void Close() override { window_.load()->Close(); }

  // WebWindowHost.
  std::optional<platform::WebAsset> Asset(std::string_view path) override {
    const auto file = options_.assets.Resolve(path);
    if (!file) {
      Log().Warning("Page asset not found: " + std::string(path));
      return std::nullopt;
    }
    return platform::WebAsset{file->data, file->size, std::string(file->mime)};
  }

  // Only the app's own pages are shown; web addresses open in the user's browser.
  bool Navigate(const std::string& address, bool new_window) override {
    const NavigationVerdict verdict = JudgeNavigation(address);
    // An app page is shown in the present window only: the same address asked for as a new window
    // falls through and is refused with a warning.
    if (verdict == NavigationVerdict::kShow && !new_window) return true;
    auto entry = Log().WithFields({{"url", logger::FieldValue(AddressForLog(address))}});
    if (verdict == NavigationVerdict::kOpenInBrowser) {
      entry.Info("Navigation refused, opened in the browser");
      BrowserOpenURL(address);
    } else {
      entry.Warning("Navigation refused");
    }
    // False also when the browser has been given the address: the window itself stays on its page.
    return false;
  }

  void Message(std::string_view text) override { bridge_.HandleMessage(page_, text); }

  void Opened(platform::WebWindow& window) override {
    // The order matters: the window and the page are in place before ctx_out_ and on_context_ make
    // this object known, so the callback can use the context at once.
    window_ = &window;
    page_ = std::make_shared<WindowPage>(window.ScriptRunner());
    bridge_.AddPage(page_);
    ctx_out_ = this;
    if (on_context_) on_context_(*this);
  }

  void Loaded(platform::WebWindow&) override {
    Log().Info("Page loaded: " + std::string(kAppStartAddress));
    if (options_.on_page_loaded) options_.on_page_loaded();
    if (on_ready_) on_ready_(*this);
  }

  // Undoes Opened. The page leaves the bridge while the window pointer is still set; then the
  // context and the window are cleared, after which WindowShow and WindowUnminimise do nothing and
  // AskSavePath returns an error.
  void Closed() override {
    bridge_.RemovePage(page_.get());
    ctx_out_ = nullptr;
    window_ = nullptr;
  }

 private:
  const ShellOptions& options_;
  Bridge& bridge_;
  ShellContext*& ctx_out_;
  std::function<void(ShellContext&)> on_context_;
  std::function<void(WindowProbe&)> on_ready_;
  // Not owned. Null before Opened and after Closed.
  std::atomic<platform::WebWindow*> window_{nullptr};
  std::shared_ptr<WindowPage> page_;
};

}  // namespace

bool DisplayAvailable() { return platform::DesktopDisplayAvailable(); }

Status RunWindowFrontEnd(const ShellOptions& options, Bridge& bridge, ShellContext*& ctx_out,
                         std::function<void(ShellContext&)> on_context, std::function<void(WindowProbe&)> on_ready) {
  // A module that cannot be loaded ends the run before the shell exists, so ctx_out and the
  // callbacks stay untouched.
  auto run = LoadWindowModule();
  if (!run.ok()) return run.error();
  const platform::WebWindowOptions window_options = WindowOptions(options);
  // The call holds plain pointers to window_options and shell, so both must live in this frame
  // until the module's entry returns.
  WindowShell shell(options, bridge, ctx_out, std::move(on_context), std::move(on_ready));
  platform::WebWindowCall call;
  call.options = &window_options;
  call.host = &shell;
  call.toolkit_log = &LogToolkitMessage;
  (*run)(call);
  return call.result;
}

}  // namespace kelvoran::shell
