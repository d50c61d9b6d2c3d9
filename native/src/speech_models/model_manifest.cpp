/*
 * Turns a manifest into JSON and back, and holds the rules for names, sums and languages that the
 * rest of the code relies on. Writing checks nothing; reading checks each field and stops at the
 * first bad one with an error that names it. Because the reader is the strict side, a manifest can
 * be validated by writing it out and reading it back.
 */
#include "speech_models/model_manifest.hpp"

#include <limits>

namespace kelvoran::speech_models {

namespace {

// A file role's name: one plain name inside the model's folder.
bool IsPlainFileName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  for (const char c : name) {
    // Both kinds of slash are refused, so the name cannot lead into another folder. A zero byte is
    // refused because system calls would take the name to end there.
    if (c == '/' || c == '\\' || c == '\0') return false;
  }
  return true;
}

bool IsLanguageCode(std::string_view code) {
  // Two or three lowercase letters: "ru" passes, "RU" and "ru-RU" do not. ModelStore::ForLanguage
  // reduces its argument to this form before comparing.
  if (code.size() < 2 || code.size() > 3) return false;
  for (const char c : code) {
    if (c < 'a' || c > 'z') return false;
  }
  return true;
}

// The string under `key`: empty when it is missing or null, an error when it is something else.
Result<std::string> Text(const nlohmann::json& json, const char* key) {
  const auto it = json.find(key);
  // A missing key is not an error here; the caller decides. An empty name, language or file role
  // then fails its own check, while an empty title or origin is accepted.
  if (it == json.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Error(std::string("\"") + key + "\" is not a string");
  return it->get<std::string>();
}

}  // namespace

bool IsSha256Hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool IsValidModelName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  const auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // The first character may not be a dot, which rules out "." and ".." and keeps hidden folders
  // from passing as models.
  if (!alnum(name.front())) return false;
  for (const char c : name) {
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

nlohmann::ordered_json ManifestToJson(const Manifest& m) {
  nlohmann::ordered_json files;
  files["encoder"] = m.files.encoder;
  files["decoder"] = m.files.decoder;
  files["joiner"] = m.files.joiner;
  files["tokens"] = m.files.tokens;
  nlohmann::ordered_json j;
  j["name"] = m.name;
  j["title"] = m.title;
  j["language"] = m.language;
  j["files"] = std::move(files);
  j["modelType"] = m.model_type;
  j["sampleRate"] = m.sample_rate;
  j["origin"] = m.origin;
  j["licence"] = m.licence;
  j["archiveSha256"] = m.archive_sha256;
  j["archiveSize"] = m.archive_size;
  return j;
}

Result<Manifest> ManifestFromJson(const nlohmann::json& json) {
  if (!json.is_object()) return Error("manifest: not a JSON object");
  Manifest m;
  struct Field {
    const char* key;
    std::string* out;
  };
  // The pointers lead into the local `m`, which is filled in place. Of "archiveSha256" only the
  // type is checked, so an empty or malformed sum gets through, and a caller that needs a real one
  // must ask IsSha256Hex.
  for (const Field& f : {Field{"name", &m.name}, Field{"title", &m.title}, Field{"language", &m.language},
                         Field{"modelType", &m.model_type}, Field{"origin", &m.origin}, Field{"licence", &m.licence},
                         Field{"archiveSha256", &m.archive_sha256}}) {
    auto text = Text(json, f.key);
    if (!text.ok()) return Error::Wrap("manifest: ", text.error());
    *f.out = std::move(*text);
  }
  if (!IsValidModelName(m.name)) return Error("manifest: invalid model name \"" + m.name + "\"");
  if (!IsLanguageCode(m.language)) return Error("manifest: invalid language \"" + m.language + "\"");

  const auto files = json.find("files");
  if (files == json.end() || !files->is_object()) return Error("manifest: no \"files\"");
  struct Role {
    const char* key;
    std::string* out;
  };
  for (const Role& r : {Role{"encoder", &m.files.encoder}, Role{"decoder", &m.files.decoder},
                        Role{"joiner", &m.files.joiner}, Role{"tokens", &m.files.tokens}}) {
    auto text = Text(*files, r.key);
    if (!text.ok()) return Error::Wrap("manifest: files: ", text.error());
    if (!IsPlainFileName(*text)) {
      return Error(std::string("manifest: files: \"") + r.key + "\" is not a file name inside the model's folder");
    }
    *r.out = std::move(*text);
  }

  if (const auto it = json.find("sampleRate"); it != json.end() && !it->is_null()) {
    // The range is tested in 64 bits before the value is narrowed to int. An unsigned value too
    // large for that turns negative and is refused as well: 18446744073709551615 becomes -1. A
    // missing key leaves the default of 16000.
    if (!it->is_number_integer() || it->get<std::int64_t>() <= 0 ||
        it->get<std::int64_t>() > std::numeric_limits<int>::max()) {
      return Error("manifest: \"sampleRate\" is not a positive integer");
    }
    m.sample_rate = it->get<int>();
  }
  if (const auto it = json.find("archiveSize"); it != json.end() && !it->is_null()) {
    // The parser stores whole numbers without a minus sign as unsigned, so -1 and 1.5 are both
    // refused here.
    if (!it->is_number_unsigned()) return Error("manifest: \"archiveSize\" is not a number of bytes");
    m.archive_size = it->get<std::uint64_t>();
  }
  return m;
}

}  // namespace kelvoran::speech_models
