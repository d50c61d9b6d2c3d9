/*
 * Compares the version record's JSON as dumped text, which fixes key names, order and spacing, and
 * checks that the application's version info repeats the build stamp field by field, with a
 * version that is not empty.
 */
#include <gtest/gtest.h>

#include "info/build_stamp.hpp"
#include "info/version_info.hpp"

namespace kelvoran::info {
namespace {

TEST(VersionInfo, JsonHasExactlyTheThreeCapitalisedKeysInOrder) {
  const VersionInfo v{"1.2.3", "abc123", "2026-12-14T00:00:00Z"};
  EXPECT_EQ(v.ToJson().dump(), R"({"Version":"1.2.3","Commit":"abc123","BuildDate":"2026-12-14T00:00:00Z"})");
}

TEST(AppInfo, ComesFromTheBuildStamp) {
  const auto info = AppInfo::FromBuildStamp().AppVersionInfo();
  EXPECT_EQ(info.Version, version);
  EXPECT_EQ(info.Commit, gitCommitHash);
  EXPECT_EQ(info.BuildDate, buildDate);
  EXPECT_FALSE(info.Version.empty());
}

}  // namespace
}  // namespace kelvoran::info
