/*
 * Recognizes speech on this machine with sherpa-onnx. Opening a session reads its options, finds a
 * model, obtains the one recognizer that a toolkit shares between sessions, and takes a decoding
 * stream from that toolkit's pool. While it runs, one worker moves captured audio into a bounded
 * channel and another decodes it and queues partial and final texts. Stopping has to end both
 * workers before the stream goes back to the pool, since the decoding worker uses it without a
 * lock.
 */
#include "audio/local_recognizer.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "audio/capture_format.hpp"
#include "logger/kelvoran_logger.hpp"
#include "platform/helper_process.hpp"
#include "platform/shared_library.hpp"

namespace kelvoran::audio {
using logger::Log;

namespace {

constexpr std::int32_t kSampleRate = 16000;
constexpr std::size_t kAudioCapacity = 100;
constexpr auto kModelCheckLimit = std::chrono::seconds(120);
constexpr const char* kModelCheckHelper = "kelvoran-model-check";
// How much of what the model check printed goes into the log.
constexpr std::size_t kCheckOutputLogged = 4000;

// The result can be a little shorter than n. With n = 4, the six bytes of "aяbcd" would be cut
// inside the two-byte letter, so the start moves on one byte and "bcd" is left.
std::string Tail(const std::string& text, std::size_t n) {
  if (text.size() <= n) return text;
  std::size_t from = text.size() - n;
  while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;  // whole characters
  return text.substr(from);
}

// The working folder's model: its four files, relative to the working folder.
LocalModel WorkingFolderModel() {
  const std::string dir = kLocalModelDir;
  LocalModel m;
  m.name = std::filesystem::path(dir).filename().string();
  m.encoder = dir + "/encoder.chunk64.onnx";
  m.decoder = dir + "/decoder.chunk64.onnx";
  m.joiner = dir + "/joiner.chunk64.onnx";
  m.tokens = dir + "/tokens.txt";
  return m;
}

// The sizes and modification times of the files, or nothing when one of them
// is not a regular file.
std::optional<std::string> FilesStamp(std::initializer_list<const std::string*> paths) {
  // The stamp becomes part of the model's key, so replacing a file changes the key and lets
  // GetRecognizer try again after a failure. The error_code overloads turn a file that vanishes
  // between the calls into an empty result instead of an exception.
  std::string stamp;
  for (const std::string* path : paths) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(*path, ec)) return std::nullopt;
    const auto size = std::filesystem::file_size(*path, ec);
    if (ec) return std::nullopt;
    const auto time = std::filesystem::last_write_time(*path, ec);
    if (ec) return std::nullopt;
    stamp += *path + ":" + std::to_string(size) + ":" + std::to_string(time.time_since_epoch().count()) + ";";
  }
  return stamp;
}

}  // namespace

// The working folder wins whenever all four files are there, whatever the languages. Next comes
// the store's model for the first language; the other languages are not consulted.
std::optional<LocalModel> FindLocalModel(const std::optional<std::filesystem::path>& store_root,
                                         const std::vector<std::string>& languages) {
  LocalModel here = WorkingFolderModel();
  if (auto stamp = FilesStamp({&here.encoder, &here.decoder, &here.joiner, &here.tokens})) {
    here.key = "working folder " + *stamp;
    return here;
  }
  if (!store_root) return std::nullopt;
  const speech_models::ModelStore store(*store_root);
  std::optional<speech_models::InstalledModel> installed;
  if (!languages.empty()) installed = store.ForLanguage(languages.front());
  // With no model for that language the first one listed is taken, so the result may be meant for
  // another language.
  if (!installed) {
    auto all = store.List();
    if (!all.empty()) installed = std::move(all.front());
  }
  if (!installed) return std::nullopt;
  const auto& manifest = installed->manifest;
  LocalModel m;
  m.name = manifest.name;
  m.encoder = installed->File(manifest.files.encoder).string();
  m.decoder = installed->File(manifest.files.decoder).string();
  m.joiner = installed->File(manifest.files.joiner).string();
  m.tokens = installed->File(manifest.files.tokens).string();
  m.model_type = manifest.model_type;
  m.key = "store " + installed->folder.string() + " " + manifest.archive_sha256;
  return m;
}

// --- the shared toolkit -----------------------------------------------------

LocalToolkit::LocalToolkit(Loader load, ModelCheck check) : load_(std::move(load)), check_(std::move(check)) {}

LocalToolkit& LocalToolkit::Process() {
  // Never destroyed: the toolkit's recognizer and pooled streams live until the process ends.
  static LocalToolkit* toolkit = new LocalToolkit(
      [] { return sherpa::LoadApi(); },
      CheckModelBesideProgram);
  return *toolkit;
}

void LocalToolkit::SetModelRoot(std::optional<std::filesystem::path> root) {
  std::lock_guard lock(root_mu_);
  model_root_ = std::move(root);
}

// Returns a copy, so FindModel searches the disk without holding the lock.
std::optional<std::filesystem::path> LocalToolkit::ModelRoot() const {
  std::lock_guard lock(root_mu_);
  return model_root_;
}

std::optional<LocalModel> LocalToolkit::FindModel(const std::vector<std::string>& languages) const {
  return FindLocalModel(ModelRoot(), languages);
}

// The first recognizer made serves every later call, whatever settings or key that call brings:
// another model, pause or thread count has no effect once one exists. The calls that arrive during
// creation wait on create_mu_, through the model check too, and then find the result by asking
// Created() again.
const sherpa::Recognizer* LocalToolkit::GetRecognizer(const sherpa::ModelSettings& settings,
                                                      const std::string& model_key) {
  if (const auto* created = Created()) return created;
  std::lock_guard lock(create_mu_);
  if (const auto* created = Created()) return created;  // made while this call waited
  // Only the latest failed key is remembered. A model that failed is not tried again until its key
  // changes or another model has failed after it.
  if (failed_key_ == model_key) return nullptr;
  // Set before the work, so each early return below leaves the failure recorded without doing so
  // itself.
  failed_key_ = model_key;  // until it succeeds
  auto api = load_();
  if (!api.ok()) {
    Log().Error("sherpa-onnx: " + api.error().Message());
    return nullptr;
  }
  // An empty check_ skips this step. CheckModelInHelper loads the model in a separate process, so
  // a crash there ends the helper and comes back as an error here.
  if (check_) {
    if (auto checked = check_(settings); !checked.ok()) {
      Log().Error("sherpa-onnx: the model was not loaded: " + checked.error().Message());
      return nullptr;
    }
  }
  const sherpa::RecognizerConfig config = sherpa::MakeConfig(settings);
  const sherpa::Recognizer* recognizer = (*api)->CreateOnlineRecognizer(&config);
  if (recognizer == nullptr) return nullptr;
  failed_key_.reset();
  api_ = *api;
  // api_ is written before this release store, so a thread that reads recognizer_ with acquire
  // order also sees api_. TakeStream relies on that, as it uses api_ without create_mu_.
  recognizer_.store(recognizer, std::memory_order_release);
  return recognizer;
}

// Hands out the stream returned last, or creates one when the pool is empty. Creation happens
// outside pool_mu_, so it does not hold up sessions that are returning streams. Null means there
// is no recognizer yet or the toolkit could not create a stream.
const sherpa::Stream* LocalToolkit::TakeStream() {
  const sherpa::Recognizer* recognizer = Created();
  if (recognizer == nullptr) return nullptr;
  {
    std::lock_guard lock(pool_mu_);
    if (!idle_.empty()) {
      const sherpa::Stream* s = idle_.back();
      idle_.pop_back();
      return s;
    }
  }
  return api_->CreateOnlineStream(recognizer);
}

// The stream has to be reset already, as ReleaseOnDeviceStream does; nothing here or in TakeStream
// clears it for the next session.
void LocalToolkit::ReturnStream(const sherpa::Stream* stream) {
  if (stream == nullptr) return;
  std::lock_guard lock(pool_mu_);
  idle_.push_back(stream);
}

std::size_t LocalToolkit::IdleStreams() const {
  std::lock_guard lock(pool_mu_);
  return idle_.size();
}

Status CheckModelInHelper(const std::filesystem::path& helper, const std::string& library,
                          const sherpa::ModelSettings& s) {
  // The helper reads its arguments by position. The model type goes last and only when set, so
  // there are seven arguments or eight.
  std::vector<std::string> args = {library,   s.encoder, s.decoder, s.joiner, s.tokens, std::to_string(s.num_threads),
                                   logger::FieldValue::FormatFloat(s.rule2_min_trailing_silence)};
  if (!s.model_type.empty()) args.push_back(s.model_type);
  auto ran = platform::RunHelper(helper, args, kModelCheckLimit);
  if (!ran.ok()) return Error::Wrap("the model check could not run: ", ran.error());
  if (ran->Succeeded()) return {};
  // What the helper printed goes only into the log; the returned error carries just the
  // description of how it ended.
  Log()
      .WithFields({{"output", Tail(ran->output, kCheckOutputLogged)}})
      .Error("sherpa-onnx model check failed: " + ran->Describe());
  return Error("the model check failed (" + ran->Describe() + ")");
}

Status CheckModelBesideProgram(const sherpa::ModelSettings& settings) {
  auto dir = platform::ProgramDirectory();
  if (!dir.ok()) return dir.error();
  return CheckModelInHelper(*dir / kModelCheckHelper, (*dir / sherpa::kLibraryName).string(), settings);
}

// The thread count and trailing silence keep the defaults of ModelSettings, since no session's
// options apply here.
Status CheckInstalledModel(const speech_models::InstalledModel& model) {
  sherpa::ModelSettings settings;
  settings.encoder = model.File(model.manifest.files.encoder).string();
  settings.decoder = model.File(model.manifest.files.decoder).string();
  settings.joiner = model.File(model.manifest.files.joiner).string();
  settings.tokens = model.File(model.manifest.files.tokens).string();
  settings.model_type = model.manifest.model_type;
  return CheckModelBesideProgram(settings);
}

// --- the recognizer ---------------------------------------------------------

int LocalRecognizer::NumThreads(int logical_processors) { return std::max(1, logical_processors / 2 - 3); }

int LocalRecognizer::MaxParallelism() { return platform::AvailableProcessors(); }

// The factor is 1/32768, so -32768 becomes -1.0, 16384 becomes 0.5 and 32767 stays just below 1.
// An odd last byte is ignored.
std::vector<float> LocalRecognizer::Samples(const std::vector<std::uint8_t>& chunk) {
  const std::size_t n = chunk.size() / 2;
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = static_cast<float>(S16Sample(&chunk[2 * i])) * 0.000030517578125f;
  }
  return out;
}

// "en_US" becomes "en-us", is cut to "en" and gives 3. A code missing from the table keeps its
// name with 5, the same number as "ru", and anything but exactly one language gives "undefined"
// with 5. OpenOnDeviceStream only logs the pair; the model is chosen from the language list
// itself.
std::pair<std::string, int> LocalRecognizer::LanguageNote(const std::vector<std::string>& languages) {
  if (languages.size() != 1) return {"undefined", 5};
  std::string code = ToLower(languages.front());
  std::replace(code.begin(), code.end(), '_', '-');
  if (const auto dash = code.find('-'); dash != std::string::npos) code.resize(dash);
  int id = 5;
  if (code.size() == 2) {
    static const std::pair<const char*, int> kIds[] = {{"ar", 7}, {"en", 3}, {"id", 9}, {"ja", 6},
                                                       {"ru", 5}, {"th", 8}, {"vi", 4}, {"zh", 2}};
    for (const auto& [name, number] : kIds) {
      if (code == name) id = number;
    }
  }
  return {code, id};
}

bool LocalRecognizer::SameTextIgnoringCase(const std::string& a, const std::string& b) {
  return icu::UnicodeString::fromUTF8(a).caseCompare(icu::UnicodeString::fromUTF8(b), U_FOLD_CASE_DEFAULT) == 0;
}

// The root locale keeps the result independent of the system's language: under Turkish rules "I"
// would not become "i".
std::string LocalRecognizer::ToLower(const std::string& text) {
  std::string out;
  icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

// Fails when no language is given, or when no recognizer or stream can be had. On success the
// caller holds the stream and has to give it back through ReleaseOnDeviceStream.
Result<OnDeviceStream> OpenOnDeviceStream(const nlohmann::json& options, LocalToolkit& toolkit) {
  int pause = 500;
  // A missing or non-numeric pause leaves 500 ms; 750.9 becomes 750.
  if (auto it = options.find("pause"); it != options.end() && it->is_number()) {
    const double ms = it->get<double>();
    // Truncated toward zero; a value past what an int holds is clamped, not undefined.
    pause = std::isfinite(ms) ? static_cast<int>(std::clamp(std::trunc(ms), -2147483648.0, 2147483647.0)) : 500;
  }

  std::vector<std::string> languages;
  if (auto it = options.find("languages"); it != options.end() && it->is_array()) {
    for (const auto& l : *it) {
      if (l.is_string()) languages.push_back(l.get<std::string>());
    }
  }
  if (languages.empty()) return Error("languages обязателен");
  const auto [code, id] = LocalRecognizer::LanguageNote(languages);
  Log().Info("Language: " + code + ", langId: " + std::to_string(id));

  // Looked for at every session: a model installed since the last one is found.
  const std::optional<LocalModel> found = toolkit.FindModel(languages);
  // Without a model these paths serve only the log lines below, which then name the files that
  // were looked for.
  const LocalModel model = found ? *found : WorkingFolderModel();
  if (found) Log().WithFields({{"model", model.name}, {"encoder", model.encoder}}).Info("On-device recognition model");
  sherpa::ModelSettings settings;
  settings.encoder = model.encoder;
  settings.decoder = model.decoder;
  settings.joiner = model.joiner;
  settings.tokens = model.tokens;
  settings.model_type = model.model_type;
  Log().Info("Проверяем существование файлов моделей: " + settings.encoder + ", " + settings.decoder + ", " +
             settings.joiner + ", " + settings.tokens);
  // A missing file is only logged here; the session goes on and may still be served by a
  // recognizer made earlier.
  for (const std::string* path : {&settings.encoder, &settings.decoder, &settings.joiner, &settings.tokens}) {
    std::error_code ec;
    if (!std::filesystem::exists(*path, ec)) Log().Info("Файл " + *path + " не найден");
  }

  // Half the processors less three, but at least one: 16 give 5, while 8 and 4 both give 1.
  settings.num_threads = LocalRecognizer::NumThreads(LocalRecognizer::MaxParallelism());
  // A server that decodes many streams at once asks for one thread each.
  if (auto it = options.find("threads"); it != options.end() && it->is_number_integer() && it->get<int>() > 0) {
    settings.num_threads = it->get<int>();
  }
  Log().Info("NumThreads is " + std::to_string(settings.num_threads));
  // 500 ms becomes 0.5 s. The pause and the thread count matter only in the session that creates
  // the shared recognizer, and neither is part of the model's key.
  settings.rule2_min_trailing_silence = static_cast<float>(pause) / 1000.0f;
  settings.debug = 1;

  // Without a model only a recognizer created before can serve.
  const sherpa::Recognizer* recognizer = found ? toolkit.GetRecognizer(settings, model.key) : toolkit.Created();
  if (recognizer == nullptr) return Error("не удалось инициализировать sherpa-onnx recognizer");
  const sherpa::Stream* s = toolkit.TakeStream();
  if (s == nullptr) return Error("не удалось создать sherpa-onnx stream");
  return OnDeviceStream{toolkit.Api(), recognizer, s};
}

// Nothing may still be decoding on the stream; LocalRecognizer::Stop waits for its workers first.
// The pointer is cleared at the end, so a second call with the same object does nothing.
void ReleaseOnDeviceStream(LocalToolkit& toolkit, OnDeviceStream& s) {
  // The stream is not told that its input is finished: the toolkit refuses any
  // audio on such a stream for good (and throws out of the next session's
  // first chunk), so a finished stream could never go back to the pool.
  if (s.recognizer == nullptr || s.stream == nullptr) return;
  if (s.api->IsOnlineStreamReady(s.recognizer, s.stream) != 0) {
    // The stop cut a backlog short. A reset keeps the toolkit's buffered
    // audio, which the next session would hear: this stream is not reused.
    Log().Debug("sherpa-onnx: a stream stopped with undecoded audio is released, not pooled");
    s.api->DestroyOnlineStream(s.stream);
  } else {
    s.api->OnlineStreamReset(s.recognizer, s.stream);
    toolkit.ReturnStream(s.stream);
  }
  s.stream = nullptr;
}

// Appends at most one partial and one final result to out and does not clear it. If the toolkit's
// text is "HELLO", the first chunk gives the partial "hello", the next chunk with the same text
// gives nothing, and the endpoint gives the final "hello". After a stop the text decoded so far is
// still reported.
void StreamDecoder::Feed(const std::vector<std::uint8_t>& chunk, std::vector<RecognitionResult>& out,
                         std::stop_token stop) {
  const std::vector<float> samples = LocalRecognizer::Samples(chunk);
  s_.api->OnlineStreamAcceptWaveform(s_.stream, kSampleRate, samples.data(), static_cast<std::int32_t>(samples.size()));
  // A stop does not wait for the rest of a long backlog to be decoded.
  while (!stop.stop_requested() && s_.api->IsOnlineStreamReady(s_.recognizer, s_.stream) != 0) {
    s_.api->DecodeOnlineStream(s_.recognizer, s_.stream);
  }
  const std::string text = s_.api->CurrentText(s_.recognizer, s_.stream);
  // last_text_ is kept in lower case while the toolkit's text may not be, so an exact comparison
  // would repeat the same partial with every chunk.
  if (!text.empty() && !LocalRecognizer::SameTextIgnoringCase(text, last_text_)) {
    last_text_ = LocalRecognizer::ToLower(text);
    out.push_back(RecognitionResult::MakePartial(last_text_));
  }
  if (s_.api->OnlineStreamIsEndpoint(s_.recognizer, s_.stream) != 0) {
    // An endpoint after silence alone has no text to send, but the stream is still reset.
    if (!last_text_.empty()) out.push_back(RecognitionResult::MakeFinalRefinement(last_text_));
    s_.api->OnlineStreamReset(s_.recognizer, s_.stream);
    // Without this, an utterance with the same words as the one before would give no partial.
    last_text_.clear();
  }
}

// The stream is opened before the object is built, so a failure returns an error and leaves
// nothing to stop. The toolkit is kept by reference and has to outlive the recognizer.
Result<std::unique_ptr<Recognizer>> LocalRecognizer::New(std::shared_ptr<CaptureStream> stream,
                                                         const nlohmann::json& options, LocalToolkit& toolkit) {
  auto opened = OpenOnDeviceStream(options, toolkit);
  if (!opened.ok()) return opened.error();
  return std::unique_ptr<Recognizer>(new LocalRecognizer(std::move(stream), toolkit, *opened));
}

LocalRecognizer::LocalRecognizer(std::shared_ptr<CaptureStream> source, LocalToolkit& toolkit, OnDeviceStream stream)
    : source_(std::move(source)),
      toolkit_(toolkit),
      stream_(stream),
      decoder_(stream),
      audio_chan_(std::make_shared<Channel<AudioChunk>>(kAudioCapacity)),
      result_chan_(std::make_shared<ResultQueue>(kResultCapacity)) {}

LocalRecognizer::~LocalRecognizer() {
  // A recognizer that was created but never stopped still owes the pool its stream.
  if (!stopped_) Stop();
}

void LocalRecognizer::Start() {
  // The exchange lets just one caller through, even if several call at once; a second pair of
  // workers would decode on the same stream.
  if (started_.exchange(true)) return;
  // Subscribe here rather than on the worker, so no chunk forwarded after Start is missed.
  auto subscription = source_->Subscribe();
  wg_.Go([this, subscription](std::stop_token) { SubscribeAudio(subscription); });
  wg_.Go([this](std::stop_token) { MainLoop(); });
}

// Errors and items without audio are logged and skipped, so one bad delivery does not end the
// session. The loop ends on a stop, when the subscription gives no more items, or when the channel
// refuses a chunk.
void LocalRecognizer::SubscribeAudio(std::shared_ptr<AudioQueue> subscription) {
  const std::stop_token token = ctx_.get_token();
  while (auto item = subscription->Pop(token)) {
    if (item->IsError()) {
      Log().Error("Ошибка получения аудио: " + item->error->Message());
      continue;
    }
    if (!item->chunk) {
      Log().Warning("Неверный тип аудио данных: <nil>");
      continue;
    }
    if (!audio_chan_->Push(item->chunk, token)) break;
  }
  Log().Info("SubscribeAudio about to stop");
  // Tells MainLoop that no more audio will come, so it can end without a stop when the source
  // ends.
  audio_chan_->Close();
  Log().Info("SubscribeAudio stopped");
}

bool LocalRecognizer::Emit(RecognitionResult result) { return result_chan_->Push(std::move(result), ctx_.get_token()); }

void LocalRecognizer::MainLoop() {
  const std::stop_token token = ctx_.get_token();
  std::vector<RecognitionResult> results;
  bool emitting = true;
  while (emitting) {
    auto chunk = audio_chan_->Pop(token);
    if (!chunk) break;
    // Feed only appends, so results left from the previous chunk would be sent again.
    results.clear();
    decoder_.Feed(**chunk, results, token);
    for (auto& r : results) {
      // The assignment ends both loops: when the queue takes no more, the remaining results are
      // dropped and no further chunk is decoded.
      if (!(emitting = Emit(std::move(r)))) break;
    }
  }
  Log().Info("MainLoop stopped");
}

// The order matters. The stop request releases workers that are waiting on the token, and Wait
// makes sure that nobody is decoding when the stream is reset or destroyed. The result queue
// closes last, after the final Emit; MainLoop does not close it, so readers see its end only
// through Stop. It must not be called from a worker, which would then wait for itself.
void LocalRecognizer::Stop() {
  if (stopped_) return;
  stopped_ = true;
  Log().Info("About to stop recognition");
  ctx_.request_stop();
  wg_.Wait();
  Log().Info("Stop recognition");
  ReleaseOnDeviceStream(toolkit_, stream_);
  result_chan_->Close();
}

}  // namespace kelvoran::audio
