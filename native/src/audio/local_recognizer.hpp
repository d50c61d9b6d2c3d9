// LocalRecognizer: on-device streaming recognition with the sherpa-onnx toolkit
// and a streaming transducer: the one under the working folder when it is
// there, else one the program's model store has installed.
//
// The toolkit's recognizer (the loaded model) is created once per process and
// shared by every session; each recognizer decodes its own toolkit stream, taken
// from a pool of idle streams and put back when it stops. A partial result goes
// out whenever the phrase's text changes (ignoring letter case); at the toolkit's
// endpoint the last partial text goes out once more as the finished phrase.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "audio/capture_stream.hpp"
#include "audio/recognition_result.hpp"
#include "audio/sherpa_onnx_api.hpp"
#include "core/result.hpp"
#include "core/worker_group.hpp"
#include "speech_models/model_store.hpp"

namespace kelvoran::audio {

// The model files, relative to the process's working folder.
inline constexpr const char* kLocalModelDir = "audio/models/vosk-model-small-streaming-ru";

// A model the on-device recognizer can load.
struct LocalModel {
  std::string name;  // the store's name of it, or the working folder's model folder name
  std::string encoder, decoder, joiner, tokens;  // paths
  std::string model_type;                        // empty: the model's own metadata decides
  // Tells this model from another found at another time: the folder and the
  // archive it was installed from, or the folder and its files' sizes and times.
  std::string key;
};

// The model for a session in `languages`: the working folder's kLocalModelDir
// when its four files are there, else the store's model for the first
// language, else the store's first model; none when neither has one. Without
// a store root only the working folder is looked at.
std::optional<LocalModel> FindLocalModel(const std::optional<std::filesystem::path>& store_root,
                                         const std::vector<std::string>& languages);

// What every on-device session shares: the toolkit, the recognizer created on
// first use and the pool of idle streams. Neither the recognizer nor a stream
// is ever destroyed. A creation that failed is remembered for the model it
// tried: the same model is refused at once, another one (a fresh install) is
// tried.
class LocalToolkit {
 public:
  using Loader = std::function<Result<const sherpa::Api*>()>;
  // Checks that the toolkit can load and run a model without harm to this
  // process, before the model is loaded here. A failed check counts as a failed
  // creation.
  using ModelCheck = std::function<Status(const sherpa::ModelSettings&)>;

  LocalToolkit(Loader load, ModelCheck check);
  // The process's toolkit: the library beside the program, models checked first
  // by the helper program beside it (kelvoran-model-check).
  static LocalToolkit& Process();

  // The program's model store, looked into at every session; none: only the
  // working folder's model is used.
  void SetModelRoot(std::optional<std::filesystem::path> root);
  std::optional<std::filesystem::path> ModelRoot() const;
  // FindLocalModel in this toolkit's store.
  std::optional<LocalModel> FindModel(const std::vector<std::string>& languages) const;

  // The shared recognizer. Once one has been created it is returned, whatever
  // the settings. Before that, it is created with `settings`; when that fails
  // the failure is kept for `model_key`, and a later call with the same key
  // fails at once (null) without trying again.
  const sherpa::Recognizer* GetRecognizer(const sherpa::ModelSettings& settings, const std::string& model_key = "");
  // The shared recognizer once created, else null.
  const sherpa::Recognizer* Created() const { return recognizer_.load(std::memory_order_acquire); }
  // The toolkit's functions once GetRecognizer has succeeded.
  const sherpa::Api* Api() const { return api_; }

  // An idle stream, or a new one on the shared recognizer; null when none can be made.
  const sherpa::Stream* TakeStream();
  // Puts a reset stream back for the next session.
  void ReturnStream(const sherpa::Stream* stream);
  std::size_t IdleStreams() const;

 private:
  Loader load_;
  ModelCheck check_;
  mutable std::mutex root_mu_;
  std::optional<std::filesystem::path> model_root_;
  std::mutex create_mu_;                   // one creation at a time
  std::optional<std::string> failed_key_;  // the model whose creation failed last
  const sherpa::Api* api_ = nullptr;
  std::atomic<const sherpa::Recognizer*> recognizer_{nullptr};
  mutable std::mutex pool_mu_;
  std::vector<const sherpa::Stream*> idle_;
};

// Runs the model check in the helper program: it creates a recognizer with the
// same settings and decodes a moment of quiet and of noise. Anything but a
// clean exit is a failure, and what the helper printed is logged.
Status CheckModelInHelper(const std::filesystem::path& helper, const std::string& library,
                          const sherpa::ModelSettings& settings);
// CheckModelInHelper with the helper and the toolkit beside the program.
Status CheckModelBesideProgram(const sherpa::ModelSettings& settings);
// An installed (or unpacked, not yet installed) model tried that way, with its
// files and model type as a session loads them.
Status CheckInstalledModel(const speech_models::InstalledModel& model);

// One toolkit stream of the shared recognizer, taken for one session.
struct OnDeviceStream {
  const sherpa::Api* api = nullptr;
  const sherpa::Recognizer* recognizer = nullptr;
  const sherpa::Stream* stream = nullptr;
};

// Reads the options ("pause" in ms, "languages" required, "threads" for the
// toolkit when the recognizer is created), finds the model and checks its
// files, gets the shared recognizer and a stream from its pool.
Result<OnDeviceStream> OpenOnDeviceStream(const nlohmann::json& options, LocalToolkit& toolkit);
// Gives the stream back to the pool, reset; one stopped with audio still to
// decode is destroyed instead (a reset keeps that audio for the next user).
void ReleaseOnDeviceStream(LocalToolkit& toolkit, OnDeviceStream& stream);

// The decoding of one stream, without a thread of its own (the on-device
// recognizer runs it on its worker, the recognition server on a shared pool):
// a partial result whenever the phrase's text changes (ignoring letter case),
// and at the toolkit's endpoint the last partial text once more as the
// finished phrase.
class StreamDecoder {
 public:
  explicit StreamDecoder(OnDeviceStream stream) : s_(stream) {}
  // Feeds one chunk (signed 16-bit little-endian mono, 16 kHz), decodes what
  // is ready and adds the results to `out`. A stop cuts a long backlog short.
  void Feed(const std::vector<std::uint8_t>& chunk, std::vector<RecognitionResult>& out, std::stop_token stop = {});

 private:
  OnDeviceStream s_;
  std::string last_text_;
};

class LocalRecognizer final : public Recognizer {
 public:
  // Reads the options ("pause" in ms, "languages" required), finds the model
  // and checks its files, gets the shared recognizer and a stream.
  static Result<std::unique_ptr<Recognizer>> New(std::shared_ptr<CaptureStream> stream, const nlohmann::json& options,
                                                 LocalToolkit& toolkit = LocalToolkit::Process());
  ~LocalRecognizer() override;

  std::shared_ptr<ResultQueue> ResultChan() override { return result_chan_; }
  void Start() override;
  void Stop() override;

  // The toolkit's thread count for this many logical processors: half of them
  // minus three, at least one.
  static int NumThreads(int logical_processors);
  // The number of logical processors the process may use.
  static int MaxParallelism();
  // Signed 16-bit little-endian mono to floats in [-1, 1); an odd last byte is ignored.
  static std::vector<float> Samples(const std::vector<std::uint8_t>& chunk);
  // The code and number of the language note ("ru-RU" gives ru and 5).
  static std::pair<std::string, int> LanguageNote(const std::vector<std::string>& languages);
  // Equal under Unicode case folding.
  static bool SameTextIgnoringCase(const std::string& a, const std::string& b);
  static std::string ToLower(const std::string& text);

 private:
  LocalRecognizer(std::shared_ptr<CaptureStream> source, LocalToolkit& toolkit, OnDeviceStream stream);
  void SubscribeAudio(std::shared_ptr<AudioQueue> subscription);
  void MainLoop();
  bool Emit(RecognitionResult result);

  std::shared_ptr<CaptureStream> source_;
  LocalToolkit& toolkit_;
  OnDeviceStream stream_;
  StreamDecoder decoder_;
  std::shared_ptr<Channel<AudioChunk>> audio_chan_;
  std::shared_ptr<ResultQueue> result_chan_;
  std::stop_source ctx_;
  WorkerGroup wg_;
  std::atomic<bool> started_{false};
  bool stopped_ = false;
};

}  // namespace kelvoran::audio
