/*
 * Turns the version record into JSON and fills an AppInfo from the constants of the build stamp.
 */
#include "info/version_info.hpp"

#include "info/build_stamp.hpp"

namespace kelvoran::info {

nlohmann::ordered_json VersionInfo::ToJson() const {
  return nlohmann::ordered_json{{"Version", Version}, {"Commit", Commit}, {"BuildDate", BuildDate}};
}

AppInfo AppInfo::FromBuildStamp() { return AppInfo(VersionInfo{version, gitCommitHash, buildDate}); }

}  // namespace kelvoran::info
