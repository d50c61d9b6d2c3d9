// Kelvoran's entry point.
#include <string>
#include <vector>

#include "info/version_info.hpp"
#include "logger/kelvoran_logger.hpp"
#include "settings/settings_service.hpp"

int main(int argc, char** argv) {
  using kelvoran::logger::Log;
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  const auto app_info = kelvoran::info::AppInfo::FromBuildStamp();
  const auto v = app_info.AppVersionInfo();
  Log().Info("Version: " + v.Version + " " + v.Commit + " " + v.BuildDate);

  const kelvoran::settings::SettingsService settings;
  settings.CheckOrDeleteSettings();
  (void)args;
  return 0;
}
