// The synthetic model (scripts/rig/sherpa-model) packed as a model archive is
// packed: a .tar.bz2 with one top folder that holds the model's files, a
// test_wavs/ folder and a README.md.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kelvoran::testing {

struct ModelArchive {
  std::filesystem::path path;
  std::string sha256;  // lowercase hex
  std::uint64_t size = 0;
};

// Writes "<dir>/<top>.tar.bz2"; `args` go to the model generator. Nullopt
// when the generator or tar failed.
std::optional<ModelArchive> PackSyntheticModel(const std::filesystem::path& dir, const std::string& top,
                                               const std::string& args = "");

// The SHA-256 of a file (lowercase hex), empty when it cannot be read.
std::string FileSha256(const std::filesystem::path& path);

}  // namespace kelvoran::testing
