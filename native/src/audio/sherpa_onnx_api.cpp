/*
 * Binds the speech toolkit's C functions at run time and prepares the configuration its recognizer
 * is created from. LoadApi has Load open the library, fill one static table of function pointers
 * and compare versions, then keeps the outcome for the whole process. CurrentText calls through
 * that table, so it needs a successful load first, while MakeConfig only fills a struct and needs
 * none.
 */
#include "audio/sherpa_onnx_api.hpp"

#include <cstring>
#include <mutex>
#include <optional>

#include "platform/shared_library.hpp"

namespace kelvoran::audio::sherpa {
namespace {

// A missing symbol is added to `missing` rather than ending the load, so one error can name them
// all: two absent functions give "A, B".
template <typename F>
bool Resolve(const platform::SharedLibrary& lib, const char* name, F& out, std::string& missing) {
  out = reinterpret_cast<F>(lib.Symbol(name));
  if (out == nullptr) {
    if (!missing.empty()) missing += ", ";
    missing += name;
    return false;
  }
  return true;
}

Result<const Api*> Load(const std::string& path) {
  auto lib = platform::SharedLibrary::Open(path);
  if (!lib.ok()) return Error::Wrap("the on-device speech toolkit cannot be loaded: ", lib.error());
  static Api api{};
  std::string missing;
  Resolve(*lib, "SherpaOnnxCreateOnlineRecognizer", api.CreateOnlineRecognizer, missing);
  Resolve(*lib, "SherpaOnnxCreateOnlineStream", api.CreateOnlineStream, missing);
  Resolve(*lib, "SherpaOnnxOnlineStreamAcceptWaveform", api.OnlineStreamAcceptWaveform, missing);
  Resolve(*lib, "SherpaOnnxIsOnlineStreamReady", api.IsOnlineStreamReady, missing);
  Resolve(*lib, "SherpaOnnxDecodeOnlineStream", api.DecodeOnlineStream, missing);
  Resolve(*lib, "SherpaOnnxGetOnlineStreamResult", api.GetOnlineStreamResult, missing);
  Resolve(*lib, "SherpaOnnxDestroyOnlineRecognizerResult", api.DestroyOnlineRecognizerResult, missing);
  Resolve(*lib, "SherpaOnnxOnlineStreamIsEndpoint", api.OnlineStreamIsEndpoint, missing);
  Resolve(*lib, "SherpaOnnxOnlineStreamReset", api.OnlineStreamReset, missing);
  Resolve(*lib, "SherpaOnnxOnlineStreamInputFinished", api.OnlineStreamInputFinished, missing);
  Resolve(*lib, "SherpaOnnxDestroyOnlineRecognizer", api.DestroyOnlineRecognizer, missing);
  Resolve(*lib, "SherpaOnnxDestroyOnlineStream", api.DestroyOnlineStream, missing);
  Resolve(*lib, "SherpaOnnxGetVersionStr", api.GetVersionStr, missing);
  Resolve(*lib, "SherpaOnnxGetOnnxruntimeVersionStr", api.GetOnnxruntimeVersionStr, missing);
  if (!missing.empty()) return Error("the on-device speech toolkit " + path + " lacks " + missing);
  // Called only after the missing check, since the pointer would be null if its symbol were
  // absent. The match is exact: "1.2" does not pass for "1.2.0".
  const char* version = api.GetVersionStr();
  if (version == nullptr || std::strcmp(version, kPinnedVersion) != 0) {
    return Error("the on-device speech toolkit " + path + " is version " + (version ? version : "(unknown)") +
                 ", but this program was built for version " + kPinnedVersion);
  }
  return static_cast<const Api*>(&api);
}

}  // namespace

std::string Api::CurrentText(const Recognizer* recognizer, const Stream* stream) const {
  const RecognizerResult* r = GetOnlineStreamResult(recognizer, stream);
  if (r == nullptr) return {};
  // The text is copied before the result is destroyed, because the pointer belongs to the result.
  // A null result or null text gives an empty string.
  std::string text = r->text != nullptr ? r->text : "";
  DestroyOnlineRecognizerResult(r);
  return text;
}

Result<const Api*> LoadApi(const std::string& library_path) {
  static std::once_flag once;
  static std::optional<Result<const Api*>> loaded;
  // The first call decides for good: a later call with another path gets the first outcome, even a
  // failure, and concurrent callers wait for it.
  std::call_once(once, [&] { loaded.emplace(Load(library_path)); });
  return *loaded;
}

Result<const Api*> LoadApi() {
  auto dir = platform::ProgramDirectory();
  if (!dir.ok()) return Error::Wrap("the on-device speech toolkit cannot be found: ", dir.error());
  return LoadApi((*dir / kLibraryName).string());
}

RecognizerConfig MakeConfig(const ModelSettings& s) {
  RecognizerConfig c;
  // Zeroing leaves each option not set below null or 0 instead of indeterminate.
  std::memset(&c, 0, sizeof c);
  c.feat_config.sample_rate = 16000;
  c.feat_config.feature_dim = 80;
  // These pointers borrow the strings of `s`, so `s` must stay alive and unchanged while the
  // config is in use.
  c.model_config.transducer.encoder = s.encoder.c_str();
  c.model_config.transducer.decoder = s.decoder.c_str();
  c.model_config.transducer.joiner = s.joiner.c_str();
  c.model_config.tokens = s.tokens.c_str();
  c.model_config.num_threads = s.num_threads;
  c.model_config.provider = "cpu";
  c.model_config.debug = s.debug;
  c.model_config.model_type = s.model_type.empty() ? nullptr : s.model_type.c_str();
  c.decoding_method = "modified_beam_search";
  c.max_active_paths = 10;
  c.enable_endpoint = 1;
  // A phrase ends after 5 s of silence even with nothing decoded, after rule2's silence once there
  // is text, or at 60 s long.
  c.rule1_min_trailing_silence = 5.0f;
  c.rule2_min_trailing_silence = s.rule2_min_trailing_silence;
  c.rule3_min_utterance_length = 60.0f;
  return c;
}

}  // namespace kelvoran::audio::sherpa
