// The build stamp, fixed when the build is configured: version ("develop"
// unless a release version is given), the source's commit and the build date.
#pragma once

namespace kelvoran::info {

extern const char* const version;
extern const char* const gitCommitHash;
extern const char* const buildDate;

}  // namespace kelvoran::info
