#include <csignal>
#include <future>
#include <iostream>

#include "logger/kelvoran_logger.hpp"
#include "logger/masking.hpp"
#include "shell/browser_mode.hpp"
#include "shell/shell.hpp"
#include "shell/single_instance.hpp"
#include "shell/system_browser.hpp"
#include "shell/window_front_end.hpp"

namespace kelvoran::shell {
using logger::Log;
using json = Json;

namespace {

// Browser mode's stand-in for the window: events go to every connected tab;
// "show" opens the page address in the system browser again.
class BrowserContext final : public ShellContext {
 public:
  BrowserContext(Bridge& bridge, std::string address) : bridge_(bridge), address_(std::move(address)) {}
  void EmitEvent(const std::string& name, const json& data) override { bridge_.EmitEvent(name, json::array({data})); }
  void WindowUnminimise() override {}
  void WindowShow() override { BrowserOpenURL(address_); }
  void BrowserOpenURL(const std::string& url) override {
    if (auto s = OpenInSystemBrowser(url); !s.ok()) Log().Error(s.error().Message());
  }
  std::vector<std::string> PageOrigins() const override {
    const auto slash = address_.find('/', 7);  // after "http://"
    const std::string origin = address_.substr(0, slash);
    const std::string port = origin.substr(origin.rfind(':') + 1);
    return {origin, "http://localhost:" + port};
  }

 private:
  Bridge& bridge_;
  std::string address_;
};

Status RunBrowserMode(const ShellOptions& options, Bridge& bridge, std::promise<void>& started) {
  std::once_flag first_page;
  BrowserModeServer server(options.assets, bridge, [&] {
    if (options.on_page_loaded) std::call_once(first_page, options.on_page_loaded);
  });

  // Block the stop signals before any thread starts, so that only sigwait sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  if (auto s = server.Start(); !s.ok()) return s;
  BrowserContext ctx(bridge, server.PageAddress());
  if (options.on_startup) options.on_startup(ctx);
  started.set_value();

  const std::string line = "Kelvoran UI: " + server.PageAddress();
  std::cout << line << std::endl;
  // The per-run key guards the bridge: it never reaches the log file.
  Log().Info("Kelvoran UI: http://127.0.0.1:" + std::to_string(server.Port()) + "/?key=" + std::string(logger::kMask));
  ctx.BrowserOpenURL(server.PageAddress());

  int sig = 0;
  sigwait(&stop_signals, &sig);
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
  auto instance = SingleInstance::Acquire(
      options.single_instance_id, options.args,
      [on_second, started_future](const std::vector<std::string>& args, const std::string& wd) {
        started_future.wait();
        if (on_second) on_second(args, wd);
      },
      is_first);
  if (!instance.ok()) return instance.error();
  if (!is_first) std::exit(0);  // handed over to the running instance

  Bridge bridge;
  bridge.BindRuntime("BrowserOpenURL", [](const json& args) -> Result<json> {
    if (args.size() != 1 || !args[0].is_string()) return Error("BrowserOpenURL: expected one address");
    if (auto s = OpenInSystemBrowser(args[0].get<std::string>()); !s.ok()) return s.error();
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
