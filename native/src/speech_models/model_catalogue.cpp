// The built-in catalogue and the served form of a catalogue.
#include <utility>

#include "speech_models/model_installer.hpp"

namespace kelvoran::speech_models {

namespace {

// "scheme://authority" of an absolute http(s) address, else empty.
std::string Origin(const std::string& url) {
  // The authority ends at the first "/", "?" or "#" after the scheme's "://". The search starts
  // three characters past its beginning, so its own slashes are not taken for the path. With no
  // such character the result of the search is npos and substr returns the whole address.
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return {};
  const std::string scheme = url.substr(0, scheme_end);
  if (scheme != "http" && scheme != "https") return {};
  const auto path = url.find_first_of("/?#", scheme_end + 3);
  return url.substr(0, path);
}

// `url` resolved against `base` (an absolute http(s) address); empty when it cannot be.
std::string Resolve(const std::string& url, const std::string& base) {
  if (url.starts_with("http://") || url.starts_with("https://")) return url;
  // An address that names another host without a scheme ("//host/x") or uses another scheme is
  // refused, not treated as a path. The "://" is looked for in the whole text, so a relative
  // address with one in its query is refused too.
  if (url.empty() || url.starts_with("//") || url.find("://") != std::string::npos) return {};
  const std::string origin = Origin(base);
  if (origin.empty()) return {};
  if (url.front() == '/') return origin + url;
  // Relative to the base's folder.
  std::string folder = base.substr(0, base.find_first_of("?#"));
  // The base is a bare origin with no path. Without this case rfind would find the second slash of
  // "://" and the host would be lost. Otherwise a base path of /a/list.json and the url "x.tar"
  // give /a/x.tar.
  if (folder.size() == origin.size()) return origin + "/" + url;
  return folder.substr(0, folder.rfind('/') + 1) + url;
}

}  // namespace

const std::vector<CatalogueEntry>& BuiltInCatalogue() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid; the language makes this initialisation happen once even with several threads.
  static const std::vector<CatalogueEntry> catalogue = [] {
    const std::string url =
        "https://github.com/k2-fsa/sherpa-onnx/releases/download/asr-models/"
        "sherpa-onnx-streaming-zipformer-small-ru-vosk-int8-2025-08-16.tar.bz2";
    Manifest m;
    m.name = "ru-small";
    m.title = "Русская потоковая модель (малая, Zipformer, int8)";
    m.language = "ru";
    // Filled by position: encoder, decoder, joiner, tokens, the order of the members in
    // ModelFiles.
    m.files = {"encoder.int8.onnx", "decoder.onnx", "joiner.int8.onnx", "tokens.txt"};
    m.model_type = "zipformer2";
    m.sample_rate = 16000;
    m.origin = url + " (sherpa-onnx release of the Vosk authors' model)";
    m.licence = "Apache-2.0 (Vosk authors; the archive itself declares no licence)";
    m.archive_sha256 = "6ba68a01ff3c5445aaf2d61e9b97b026f1149dcc9049d11af3f44f55176341d8";
    m.archive_size = 24110855;
    return std::vector<CatalogueEntry>{{std::move(m), url}};
  }();
  return catalogue;
}

nlohmann::ordered_json CatalogueToJson(const std::vector<CatalogueEntry>& entries) {
  // Made an array explicitly, so that an empty catalogue is written as [] and not as null, which
  // CatalogueFromJson would not accept as a list.
  nlohmann::ordered_json models = nlohmann::ordered_json::array();
  for (const auto& entry : entries) {
    nlohmann::ordered_json item = ManifestToJson(entry.manifest);
    item["url"] = entry.url;
    models.push_back(std::move(item));
  }
  nlohmann::ordered_json out;
  out["models"] = std::move(models);
  return out;
}

std::vector<CatalogueEntry> CatalogueFromJson(const nlohmann::json& json, const std::string& base_url) {
  std::vector<CatalogueEntry> entries;
  if (!json.is_object()) return entries;
  const auto models = json.find("models");
  if (models == json.end() || !models->is_array()) return entries;
  for (const auto& item : *models) {
    auto manifest = ManifestFromJson(item);
    // ManifestFromJson lets a missing sum through as an empty string. Here it is required, because
    // Install refuses an address without one. A sum in capitals is skipped as well.
    if (!manifest.ok() || !IsSha256Hex(manifest->archive_sha256)) continue;
    const auto url = item.find("url");
    if (url == item.end() || !url->is_string()) continue;
    std::string resolved = Resolve(url->get<std::string>(), base_url);
    if (resolved.empty()) continue;
    entries.push_back({std::move(*manifest), std::move(resolved)});
  }
  return entries;
}

}  // namespace kelvoran::speech_models
