// Kelvoran's entry point.
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "info/version_info.hpp"
#include "logger/kelvoran_logger.hpp"
#include "platform/home_directory.hpp"
#include "settings/settings_service.hpp"
#include "shell/shell.hpp"

namespace {
// Identifies the program across versions, so that old and new find each other.
constexpr const char* kSingleInstanceId = "3f6c2a8e-5d1b-4e7a-9c0f-8b2d4e6a1c35";
}  // namespace

// The shell's callbacks refer to app and args, which therefore live in this frame until RunShell
// has returned. The exit code is 1 when the shell reports a failure.
int main(int argc, char** argv) {
  using kelvoran::logger::Log;
  // Skips the program name; with argc 0 both ends are argv and the list is empty.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  auto app_info = kelvoran::info::AppInfo::FromBuildStamp();
  // Read now, because app_info is moved into the application object below.
  const auto v = app_info.AppVersionInfo();
  Log().Info("Version: " + v.Version + " " + v.Commit + " " + v.BuildDate);

  kelvoran::app::App app(std::move(app_info), kelvoran::settings::SettingsService());

  kelvoran::shell::ShellOptions options;
  options.on_startup = [&app](kelvoran::shell::ShellContext& ctx) { app.Startup(ctx); };
  options.bind = [&app](kelvoran::shell::Bridge& bridge) { app.Bind(bridge); };
  options.single_instance_id = kSingleInstanceId;
  options.on_second_instance = [&app](const std::vector<std::string>& a, const std::string& wd) {
    app.OnSecondInstanceLaunch(a, wd);
  };
  options.args = args;
  // Without a home directory, data_directory keeps its default and the program still starts.
  if (auto home = kelvoran::platform::UserHomeDirectory(); home.ok()) {
    options.data_directory = (*home / ".kelvoran" / "webview").string();
  }
  // The first instance's own deep link, once start-up has finished and the page has loaded.
  options.on_page_loaded = [&app, &args] {
    // Only the first argument is considered. The link runs on its own thread, so this callback
    // returns without waiting for it.
    if (!args.empty() && args.front().starts_with(kelvoran::app::kDeepLinkPrefix)) {
      std::thread([&app, link = args.front()] { app.OpenDeepLink(link); }).detach();
    }
  };

  const auto status = kelvoran::shell::RunShell(std::move(options));
  // Comes before the status check, so that it also runs after a failed shell run.
  app.Shutdown();
  if (!status.ok()) {
    Log().Error(status.error().Message());
    return 1;
  }
  return 0;
}
