/*
 * Moves the process into a temporary directory, has a script generate a model there, and builds
 * raw audio buffers. The working directory belongs to the whole process, so relative paths in
 * other threads move with it.
 */
#include "support/test_model.hpp"

#include <cstdlib>
#include <random>

namespace kelvoran::testing {

ModelWorkdir::ModelWorkdir() : old_(std::filesystem::current_path()) { std::filesystem::current_path(dir_.Path()); }

ModelWorkdir::~ModelWorkdir() {
  std::error_code ec;
  // Must happen before dir_ is destroyed, which follows this body and deletes the folder.
  std::filesystem::current_path(old_, ec);
}

std::filesystem::path ModelWorkdir::ModelDir() const {
  return dir_.Path() / "audio" / "models" / "vosk-model-small-streaming-ru";
}

bool ModelWorkdir::WriteModel(const std::string& args) const {
  const std::string cmd = std::string(KELVORAN_SOURCE_DIR) + "/scripts/rig/sherpa-model '" + ModelDir().string() +
                          "' " + args;
  return std::system(cmd.c_str()) == 0;
}

std::vector<std::uint8_t> Quiet(double seconds) {
  // Two bytes per sample: 0.5 seconds gives 8000 samples, 16000 bytes.
  return std::vector<std::uint8_t>(static_cast<std::size_t>(seconds * 16000) * 2, 0);
}

std::vector<std::uint8_t> Noise(double seconds, std::uint32_t seed) {
  // The same seed repeats the same noise in each run.
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> sample(-10000, 10000);
  std::vector<std::uint8_t> out;
  const auto n = static_cast<std::size_t>(seconds * 16000);
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    // Stored low byte first: -2 becomes 0xFFFE and is written as FE FF.
    const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(sample(rng)));
    out.push_back(static_cast<std::uint8_t>(v & 0xff));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  return out;
}

std::vector<std::uint8_t> Join(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace kelvoran::testing
