// ModelInstaller: gets a model archive (an address or a local file), checks its
// SHA-256 before anything is unpacked, unpacks it safely into the store's
// staging folder, tries the model in the model check, and only then publishes
// it in the store. Downloads resume where an earlier attempt stopped.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "speech_models/model_manifest.hpp"
#include "speech_models/model_store.hpp"

namespace kelvoran::speech_models {

// One model that can be downloaded: its manifest as it will be installed and
// the archive's address.
struct CatalogueEntry {
  Manifest manifest;  // archive_sha256 and archive_size describe the archive at `url`
  std::string url;
};

// The models this build knows of by name (the public Russian streaming model).
const std::vector<CatalogueEntry>& BuiltInCatalogue();

// The catalogue as served ({"models": [...]}: each a manifest's keys plus "url").
nlohmann::ordered_json CatalogueToJson(const std::vector<CatalogueEntry>& entries);
// Reads a served catalogue; a relative "url" is resolved against `base_url`.
// Entries that do not parse are skipped.
std::vector<CatalogueEntry> CatalogueFromJson(const nlohmann::json& json, const std::string& base_url);

struct InstallProgress {
  enum class Stage { kDownloading, kVerifying, kUnpacking, kChecking, kDone };
  Stage stage = Stage::kDownloading;
  std::uint64_t done = 0;   // bytes of the archive present (downloading, verifying) or unpacked
  std::uint64_t total = 0;  // 0 when not known
  double bytes_per_second = 0;
  std::optional<double> seconds_left;
};
using ProgressFunc = std::function<void(const InstallProgress&)>;

// Tries an unpacked model (in the staging folder, manifest in hand) the way the
// program will load it. An error keeps it from being installed.
using ModelCheck = std::function<Status(const InstalledModel& staged)>;

struct InstallSource {
  std::string location;  // an http(s) address or a local file path
  // The expected archive SHA-256 (lowercase hex). Required for an address.
  std::optional<std::string> sha256;
  // What is known beforehand (from the catalogue or the command line). An empty
  // name is taken from the archive's top folder; empty file roles are found in
  // the archive (encoder*.onnx, decoder*.onnx, joiner*.onnx, preferring int8,
  // and tokens.txt).
  Manifest manifest;
};

struct InstallOptions {
  std::uint64_t max_unpacked_bytes = 4ull << 30;  // the whole model (and the archive downloaded)
  bool keep_archive = false;                      // keep "<name>.tar.bz2" in the model's folder
};

enum class InstallFailure {
  kNone,
  kBadSource,      // no such file, not http(s), no sum for an address, an invalid name
  kNetwork,        // the server could not be reached or answered with an error
  kChecksum,       // the archive's SHA-256 differs from the expected one
  kUnsafeArchive,  // an absolute path, "..", a link out of the folder, a device or the like
  kTooLarge,       // past max_unpacked_bytes
  kBadModel,       // not one top folder, a model file missing, the model check refused it
  kDisk,           // the store could not be written
  kCancelled,
};

struct InstallOutcome {
  std::optional<InstalledModel> model;  // set on success
  InstallFailure failure = InstallFailure::kNone;
  std::string message;  // English, for the log and the command line; names both sums on a mismatch
  bool ok() const { return model.has_value(); }
};

class ModelInstaller {
 public:
  ModelInstaller(ModelStore& store, ModelCheck check, InstallOptions options = {});
  // Runs on the caller's thread; progress is reported on it too, a few times a
  // second at most. A cancelled download keeps its partial archive for the
  // next attempt; nothing else is left behind by a failure.
  InstallOutcome Install(const InstallSource& source, const ProgressFunc& progress, std::stop_token cancel);

 private:
  ModelStore& store_;
  ModelCheck check_;
  InstallOptions options_;
};

}  // namespace kelvoran::speech_models
