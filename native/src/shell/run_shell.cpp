#include <cstdlib>
#include <future>
#include <iostream>

#include "logger/kelvoran_logger.hpp"
#include "logger/masking.hpp"
#include "platform/stop_signals.hpp"
#include "shell/browser_mode.hpp"
#include "shell/shell.hpp"
#include "platform/single_instance.hpp"
#include "platform/system_browser.hpp"
#include "shell/window_front_end.hpp"

namespace kelvoran::shell {
using logger::Log;
using json = Json;

namespace {

// Browser mode's stand-in for the window: events go to every connected tab;
// "show" tells an open page to show itself, or opens the page address in the
// system browser when no page is open.
class BrowserContext final : public ShellContext {
 public:
  static constexpr const char* kShowEvent = "window_show";

  BrowserContext(Bridge& bridge, std::string address) : bridge_(bridge), address_(std::move(address)) {}
  void EmitEvent(const std::string& name, const json& data) override { bridge_.EmitEvent(name, json::array({data})); }
  void WindowUnminimise() override {}
  // A page that is open is told to show itself rather than a new tab opened beside it.
  void WindowShow() override {
    if (bridge_.PageCount() > 0) {
      bridge_.EmitEvent(kShowEvent, json::array());
    } else {
      BrowserOpenURL(address_);
    }
  }
  void BrowserOpenURL(const std::string& url) override {
    if (auto s = platform::OpenInSystemBrowser(url); !s.ok()) Log().Error(s.error().Message());
  }
  std::vector<std::string> PageOrigins() const override {
    const auto slash = address_.find('/', 7);  // after "http://"
    const std::string origin = address_.substr(0, slash);
    const std::string port = origin.substr(origin.rfind(':') + 1);
    return {origin, "http://localhost:" + port};
  }
  Result<std::optional<std::string>> AskSavePath(const std::string&) override {
    return Error("browser mode has no save dialog: the page downloads the file");
  }

 private:
  Bridge& bridge_;
  std::string address_;
};

// The first port of browser mode's range: KELVORAN_UI_PORT when it names one, else the default.
constexpr unsigned kUiPortRange = BrowserModeServer::kLastPort - BrowserModeServer::kFirstPort + 1;

unsigned short FirstUiPort() {
  const char* v = std::getenv("KELVORAN_UI_PORT");
  if (v == nullptr || *v == '\0') return BrowserModeServer::kFirstPort;
  char* end = nullptr;
  const long port = std::strtol(v, &end, 10);
  if (*end != '\0' || port < 1 || port > 65535 - static_cast<long>(kUiPortRange)) {
    Log().Warning(std::string("KELVORAN_UI_PORT is not a port number, using the default: ") + v);
    return BrowserModeServer::kFirstPort;
  }
  return static_cast<unsigned short>(port);
}

Status RunBrowserMode(const ShellOptions& options, Bridge& bridge, std::promise<void>& started) {
  const unsigned short first_port = FirstUiPort();
  std::once_flag first_page;
  BrowserModeServer server(options.assets, bridge, [&] {
    if (options.on_page_loaded) std::call_once(first_page, options.on_page_loaded);
  });

  // Before any thread starts, so that only the wait below takes the stop requests in.
  platform::HoldStopRequests();

  if (auto s = server.Start(first_port, static_cast<unsigned short>(first_port + kUiPortRange - 1)); !s.ok()) return s;
  BrowserContext ctx(bridge, server.PageAddress());
  if (options.on_startup) options.on_startup(ctx);
  started.set_value();

  const std::string line = "Kelvoran UI: " + server.PageAddress();
  // One write: a log line written to standard output at the same moment cannot split it.
  std::cout << (line + "\n") << std::flush;
  // The per-run key guards the bridge: it never reaches the log file.
  Log().Info("Kelvoran UI: http://127.0.0.1:" + std::to_string(server.Port()) + "/?key=" + std::string(logger::kMask));
  ctx.BrowserOpenURL(server.PageAddress());

  const int sig = platform::WaitForStopRequest();
  Log().Info("Stopping on signal " + std::to_string(sig));
  server.Stop();
  return {};
}

}  // namespace

Status RunShell(ShellOptions options) {
  // Later starts wait until start-up has finished before they are handled.
  std::promise<void> started;
  std::shared_future<void> started_future = started.get_future().share();
  auto on_second = options.on_second_instance;
  bool is_first = false;
  auto instance = platform::SingleInstance::Acquire(
      options.single_instance_id, options.args,
      [on_second, started_future](const std::vector<std::string>& args, const std::string& wd) {
        started_future.wait();
        if (on_second) on_second(args, wd);
      },
      is_first,
      [](const std::string& reason) { Log().Warning("Single instance: dropped a malformed hand-over: " + reason); });
  if (!instance.ok()) return instance.error();
  if (!is_first) std::exit(0);  // handed over to the running instance

  Bridge bridge;
  bridge.BindRuntime("BrowserOpenURL", [](const json& args) -> Result<json> {
    if (args.size() != 1 || !args[0].is_string()) return Error("BrowserOpenURL: expected one address");
    if (auto s = platform::OpenInSystemBrowser(args[0].get<std::string>()); !s.ok()) return s.error();
    return json();
  });
  if (options.bind) options.bind(bridge);

  if (!DisplayAvailable()) return RunBrowserMode(options, bridge, started);

  ShellContext* ctx = nullptr;
  return RunWindowFrontEnd(
      options, bridge, ctx,
      [&](ShellContext& c) {
        if (options.on_startup) options.on_startup(c);
        started.set_value();
      },
      {});
}

}  // namespace kelvoran::shell
