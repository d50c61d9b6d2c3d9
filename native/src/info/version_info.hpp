// VersionInfo and AppInfo: the program's version record.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace kelvoran::info {

struct VersionInfo {
  std::string Version;
  std::string Commit;
  std::string BuildDate;

  bool operator==(const VersionInfo&) const = default;
  // {"Version": …, "Commit": …, "BuildDate": …}, keys exactly so.
  nlohmann::ordered_json ToJson() const;
};

// Holds the version record; shared by the window's bound objects and the local service.
class AppInfo {
 public:
  explicit AppInfo(VersionInfo info) : info_(std::move(info)) {}
  // Built from the build stamp.
  static AppInfo FromBuildStamp();

  VersionInfo AppVersionInfo() const { return info_; }

 private:
  VersionInfo info_;
};

}  // namespace kelvoran::info
