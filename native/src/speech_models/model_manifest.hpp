// The manifest of an installed speech model: what lies in its folder, what kind
// of model it is, and where it came from. One "manifest.json" per model folder.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kelvoran::speech_models {

inline constexpr const char* kManifestFile = "manifest.json";

// The model's files by role, as names inside the model's folder.
struct ModelFiles {
  std::string encoder;
  std::string decoder;
  std::string joiner;
  std::string tokens;
};

struct Manifest {
  std::string name;        // the folder's name; see IsValidModelName
  std::string title;       // for people ("Русская потоковая модель …")
  std::string language;    // two-letter code: "ru"
  ModelFiles files;
  std::string model_type;  // the toolkit's model type ("zipformer2"); empty: the model's own metadata decides
  int sample_rate = 16000;
  std::string origin;      // where the archive came from: its address, or the file's name
  std::string licence;
  std::string archive_sha256;  // of the archive it was unpacked from, lowercase hex
  std::uint64_t archive_size = 0;
};

// Keys: "name", "title", "language", "files" {"encoder","decoder","joiner","tokens"},
// "modelType", "sampleRate", "origin", "licence", "archiveSha256", "archiveSize".
nlohmann::ordered_json ManifestToJson(const Manifest& manifest);
// Refuses a manifest without a valid name, a language or any of the four files,
// and file names that are not plain names inside the folder.
Result<Manifest> ManifestFromJson(const nlohmann::json& json);

// A SHA-256 as the manifest keeps it: 64 lowercase hexadecimal digits.
bool IsSha256Hex(std::string_view text);

// 1 to 64 characters of [a-z0-9._-], starting with a letter or digit: safe as a
// folder name and in an address.
bool IsValidModelName(std::string_view name);

}  // namespace kelvoran::speech_models
