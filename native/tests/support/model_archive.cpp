/*
 * Generates a model folder with a script, packs it with tar and reports the archive's path, size
 * and SHA-256. The work is done by shell commands, and a step whose failure is noticed ends the
 * call with an empty result.
 */
#include "support/model_archive.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace kelvoran::testing {
namespace fs = std::filesystem;

namespace {

// Inside single quotes only the quote itself is special to the shell, so it's becomes 'it'\''s'.
std::string Quoted(const fs::path& path) {
  std::string out = "'";
  for (const char c : path.string()) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

std::string FileSha256(const fs::path& path) {
  const std::string cmd = "sha256sum " + Quoted(path);
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) return {};
  char buf[65] = {};
  // The digest is the first 64 characters of the output; the file name after it is left unread.
  const std::size_t n = std::fread(buf, 1, 64, pipe);
  const int status = ::pclose(pipe);
  if (status != 0 || n != 64) return {};
  return std::string(buf, 64);
}

std::optional<ModelArchive> PackSyntheticModel(const fs::path& dir, const std::string& top, const std::string& args) {
  const fs::path work = dir / (top + ".packing");
  const fs::path folder = work / top;
  std::error_code ec;
  fs::create_directories(folder / "test_wavs", ec);
  if (ec) return std::nullopt;
  // The args go in unquoted, so the shell splits them into separate arguments.
  const std::string generate =
      std::string(KELVORAN_SOURCE_DIR) + "/scripts/rig/sherpa-model " + Quoted(folder) + " " + args;
  if (std::system(generate.c_str()) != 0) return std::nullopt;
  std::ofstream(folder / "README.md") << "A synthetic streaming transducer for tests.\n";
  std::ofstream(folder / "test_wavs" / "0.wav") << "RIFF";
  ModelArchive archive;
  archive.path = dir / (top + ".tar.bz2");
  // With -C the entries in the archive start at the top folder, not at the full path.
  const std::string pack = "tar -cjf " + Quoted(archive.path) + " -C " + Quoted(work) + " " + Quoted(top);
  if (std::system(pack.c_str()) != 0) return std::nullopt;
  fs::remove_all(work, ec);
  // This call resets ec, so a work folder that could not be removed does not fail the packing.
  archive.size = fs::file_size(archive.path, ec);
  archive.sha256 = FileSha256(archive.path);
  if (ec || archive.sha256.empty()) return std::nullopt;
  return archive;
}

}  // namespace kelvoran::testing
