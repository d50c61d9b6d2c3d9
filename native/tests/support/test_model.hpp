// A working folder for on-device recognition tests: the process's working
// folder moves into a fresh temporary folder while the object lives, and the
// synthetic model (scripts/rig/sherpa-model) can be written where the
// recognizer looks for it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_home.hpp"

namespace kelvoran::testing {

class ModelWorkdir {
 public:
  ModelWorkdir();
  ~ModelWorkdir();
  ModelWorkdir(const ModelWorkdir&) = delete;
  ModelWorkdir& operator=(const ModelWorkdir&) = delete;

  const std::filesystem::path& Path() const { return dir_.Path(); }
  // The model folder the recognizer reads, under this working folder.
  std::filesystem::path ModelDir() const;
  // Writes the model; `args` go to the generator (e.g. "--break no-model-type").
  // Returns false when the generator failed.
  bool WriteModel(const std::string& args = "") const;

 private:
  TempDir dir_;
  std::filesystem::path old_;
};

// Signed 16-bit mono 16 kHz audio: `seconds` of digital silence, or of noise at
// about -10 dBFS (the synthetic model hears it as loud).
std::vector<std::uint8_t> Quiet(double seconds);
std::vector<std::uint8_t> Noise(double seconds, std::uint32_t seed = 1);
std::vector<std::uint8_t> Join(std::initializer_list<std::vector<std::uint8_t>> parts);

}  // namespace kelvoran::testing
