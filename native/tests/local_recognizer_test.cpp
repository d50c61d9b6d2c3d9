// LocalRecognizer: its rules over a scripted toolkit, then the real toolkit
// with the synthetic model (scripts/rig/sherpa-model). The toolkit's recognizer
// is created once per process, so every test needs a process of its own (as
// CTest runs them).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <thread>

#include "audio/local_recognizer.hpp"
#include "audio/recognition_session_manager.hpp"
#include "speech_models/model_store.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"
#include "support/test_model.hpp"

namespace kelvoran::audio {
namespace {

using namespace std::chrono_literals;
using kelvoran::testing::Eventually;
using kelvoran::testing::Join;
using kelvoran::testing::LogCapture;
using kelvoran::testing::ModelWorkdir;
using kelvoran::testing::Noise;
using kelvoran::testing::Quiet;
using kelvoran::testing::TempDir;

const nlohmann::json kRussian = {{"languages", {"ru-RU"}}};
namespace fs = std::filesystem;

// The four files of a model, with `content` (empty files serve a scripted toolkit).
void WriteModelFiles(const fs::path& dir, const std::string& content = "") {
  fs::create_directories(dir);
  for (const char* f : {"encoder.chunk64.onnx", "decoder.chunk64.onnx", "joiner.chunk64.onnx", "tokens.txt"}) {
    std::ofstream(dir / f) << content;
  }
}

// An empty `model_type` leaves the type to the model's own metadata. `sha256` stands for the
// archive the model came from; the tests need its values to differ, not to be real hashes.
speech_models::Manifest SyntheticManifest(const std::string& name, const std::string& language,
                                          const std::string& model_type, const std::string& sha256) {
  speech_models::Manifest m;
  m.name = name;
  m.title = "Synthetic " + name;
  m.language = language;
  m.files = {"encoder.chunk64.onnx", "decoder.chunk64.onnx", "joiner.chunk64.onnx", "tokens.txt"};
  m.model_type = model_type;
  m.origin = "test";
  m.licence = "none";
  m.archive_sha256 = sha256;
  return m;
}

// Installs a model into the store at `root` as the installer leaves it:
// `write` fills the prepared folder, which the store then publishes.
bool Install(const fs::path& root, const speech_models::Manifest& manifest,
             const std::function<bool(const fs::path&)>& write) {
  speech_models::ModelStore store(root);
  const fs::path prepared = store.StagingDir() / ("prepared-" + manifest.name);
  fs::create_directories(prepared);
  // When the folder could not be filled nothing is published, so the store does not gain a
  // half-written model.
  if (!write(prepared)) return false;
  auto published = store.Publish(prepared, manifest);
  EXPECT_TRUE(published.ok()) << published.error().Message();
  return published.ok();
}

bool InstallEmpty(const fs::path& root, const speech_models::Manifest& manifest) {
  return Install(root, manifest, [](const fs::path& dir) {
    WriteModelFiles(dir);
    return true;
  });
}

// The synthetic model, generated with `args`, installed under `manifest`.
bool InstallSynthetic(const fs::path& root, const speech_models::Manifest& manifest, const std::string& args = "") {
  return Install(root, manifest, [&](const fs::path& dir) {
    // The folder is in single quotes so that the shell keeps a path with spaces whole. `args` is
    // left unquoted because it may hold several words, such as an option and its value.
    const std::string cmd = std::string(KELVORAN_SOURCE_DIR) + "/scripts/rig/sherpa-model '" + dir.string() + "' " + args;
    return std::system(cmd.c_str()) == 0;
  });
}

// --- rules that need no toolkit ----------------------------------------------

TEST(LocalRecognizerRules, ThreadCountLeavesHalfThePlusThreeProcessorsFree) {
  // The expected values are half the processors minus three, but at least one: 12 gives 6 - 3 = 3
  // and 32 gives 16 - 3 = 13, while 4 would give -1 and becomes 1.
  const std::pair<int, int> cases[] = {{1, 1}, {2, 1}, {4, 1}, {8, 1}, {12, 3}, {16, 5}, {32, 13}};
  for (const auto& [logical, threads] : cases) EXPECT_EQ(LocalRecognizer::NumThreads(logical), threads) << logical;
  EXPECT_GE(LocalRecognizer::MaxParallelism(), 1);
}

TEST(LocalRecognizerRules, SamplesAreLittleEndianSixteenBitScaledByOneOver32768) {
  // The low byte comes first, so 0x00 0x40 is 0x4000 = 16384, and 16384 / 32768 = 0.5.
  EXPECT_EQ(LocalRecognizer::Samples({0x00, 0x40, 0x7f}), std::vector<float>{0.5f});  // odd last byte ignored
  // The extremes of the range: 0x8000 is -32768 and gives exactly -1, while the largest value,
  // 0x7fff, stays just below 1.
  EXPECT_EQ(LocalRecognizer::Samples({0x00, 0x80, 0xff, 0xff, 0xff, 0x7f, 0x00, 0x00}),
            (std::vector<float>{-1.0f, -1.0f / 32768, 32767.0f / 32768, 0.0f}));
  EXPECT_TRUE(LocalRecognizer::Samples({0x01}).empty());
}

TEST(LocalRecognizerRules, LanguageNote) {
  using Note = std::pair<std::string, int>;
  // The note is the language code in lower case, cut at the dash or underscore, with its number.
  // Codes without a number of their own, such as de and rus, get 5, and so does a list of several
  // languages, whose code becomes "undefined".
  const std::pair<std::vector<std::string>, Note> cases[] = {
      {{"ru-RU"}, {"ru", 5}},     {{"en_US"}, {"en", 3}},   {{"ZH"}, {"zh", 2}},
      {{"ar"}, {"ar", 7}},        {{"id-ID"}, {"id", 9}},   {{"ja"}, {"ja", 6}},
      {{"th_TH"}, {"th", 8}},     {{"vi"}, {"vi", 4}},      {{"de-DE"}, {"de", 5}},
      {{"rus"}, {"rus", 5}},      {{"ru-RU", "en-US"}, {"undefined", 5}},
  };
  for (const auto& [languages, note] : cases) EXPECT_EQ(LocalRecognizer::LanguageNote(languages), note);
}

TEST(LocalRecognizerRules, TextsAreComparedUnderUnicodeCaseFolding) {
  EXPECT_TRUE(LocalRecognizer::SameTextIgnoringCase("ПРИВЕТ Мир", "привет мир"));
  // Full case folding turns ß into ss, so texts of different lengths can be equal. A comparison
  // letter by letter would miss this pair.
  EXPECT_TRUE(LocalRecognizer::SameTextIgnoringCase("STRASSE", "straße"));
  EXPECT_TRUE(LocalRecognizer::SameTextIgnoringCase("ЁЖ", "ёж"));
  // Folding changes case and nothing else: ё and е stay different letters.
  EXPECT_FALSE(LocalRecognizer::SameTextIgnoringCase("ёж", "еж"));
  EXPECT_FALSE(LocalRecognizer::SameTextIgnoringCase("привет", "привет мир"));
  EXPECT_EQ(LocalRecognizer::ToLower("ПРИВЕТ, Мир"), "привет, мир");
}

// --- the toolkit library: only the release these declarations match is used ---

TEST(ToolkitLibrary, AnotherReleaseIsRefusedWithBothVersions) {
  // The first load in a process decides the answer for good, so this test must not share its
  // process with one that needs the real library.
  auto api = sherpa::LoadApi(KELVORAN_OTHER_TOOLKIT);
  ASSERT_FALSE(api.ok());
  EXPECT_EQ(api.error().Message(), std::string("the on-device speech toolkit ") + KELVORAN_OTHER_TOOLKIT +
                                       " is version 1.13.8, but this program was built for version 2.0.3");
  EXPECT_FALSE(sherpa::LoadApi().ok());  // loaded once per process: the answer stays
}

TEST(ToolkitLibrary, AReleaseWithoutAFunctionIsRefused) {
  auto api = sherpa::LoadApi(KELVORAN_INCOMPLETE_TOOLKIT);
  ASSERT_FALSE(api.ok());
  // The message names the missing function, so a library that loads but lacks part of the
  // interface is turned away here and not at the first call.
  EXPECT_EQ(api.error().Message(), std::string("the on-device speech toolkit ") + KELVORAN_INCOMPLETE_TOOLKIT +
                                       " lacks SherpaOnnxGetOnnxruntimeVersionStr");
}

TEST(ToolkitLibrary, AMissingLibraryIsAClearError) {
  auto api = sherpa::LoadApi("/nonexistent/libsherpa-onnx-c-api.so");
  ASSERT_FALSE(api.ok());
  // rfind with position 0 tests for a prefix. The rest of the message is left open, as its wording
  // comes from the system's loader.
  EXPECT_EQ(api.error().Message().rfind("the on-device speech toolkit cannot be loaded: /nonexistent/", 0), 0u)
      << api.error().Message();
}

TEST(ToolkitLibrary, TheOneBesideTheProgramIsThePinnedRelease) {
  auto api = sherpa::LoadApi();
  ASSERT_TRUE(api.ok()) << api.error().Message();
  // The same version stands in the refusal message expected above, so a move to another release
  // changes both places.
  EXPECT_STREQ((*api)->GetVersionStr(), "2.0.3");
}

// --- a scripted toolkit: each chunk fed sets the text and the endpoint flag ---

struct Step {
  // The text is given as the toolkit would report it, in whatever case; lowering it is the
  // recognizer's work.
  std::string text;
  bool endpoint = false;
};

// What the scripted toolkit will answer and how often it was called. Its functions also run on the
// decoding worker, hence the mutex; the tests read the counters without it, before a worker starts
// or after it has ended.
struct Script {
  std::mutex mu;
  std::deque<Step> steps;
  // The answer in force. It stays when the steps have run out, so further chunks repeat the last
  // text and flag.
  Step current;
  int resets = 0;
  int finished = 0;
  int streams = 0;
  int created = 0;
};
// The toolkit's functions are plain function pointers and cannot carry a fixture with them, so
// they reach the running test's script through this pointer. It is null outside a
// ScriptedToolkitTest.
Script* script = nullptr;

const sherpa::Api* ScriptedApi() {
  // The table is built once, but its functions look up `script` when they are called, so it serves
  // whichever fixture has set the pointer.
  static sherpa::Api api = [] {
    // Functions not set below stay null. If the recognizer starts to use another toolkit function,
    // it has to be added here, or the call goes through a null pointer.
    sherpa::Api a{};
    a.CreateOnlineRecognizer = [](const sherpa::RecognizerConfig*) {
      std::lock_guard l(script->mu);
      ++script->created;
      // The handle is just a value that is not null; none of these functions looks behind it.
      return reinterpret_cast<const sherpa::Recognizer*>(script);
    };
    a.CreateOnlineStream = [](const sherpa::Recognizer*) {
      std::lock_guard l(script->mu);
      // The streams get the made-up handles 0x1001, 0x1002 and so on, distinct and not null, and
      // nothing here dereferences them.
      return reinterpret_cast<const sherpa::Stream*>(static_cast<std::uintptr_t>(0x1000 + ++script->streams));
    };
    // The samples are ignored: a call moves the script one step on, so a test gives as many chunks
    // as it has steps.
    a.OnlineStreamAcceptWaveform = [](const sherpa::Stream*, std::int32_t, const float*, std::int32_t) {
      std::lock_guard l(script->mu);
      if (script->steps.empty()) return;
      script->current = script->steps.front();
      script->steps.pop_front();
    };
    // The stream is reported as not ready, so the recognizer has nothing to decode and goes
    // straight on to the result and the endpoint flag.
    a.IsOnlineStreamReady = [](const sherpa::Recognizer*, const sherpa::Stream*) { return 0; };
    a.DecodeOnlineStream = [](const sherpa::Recognizer*, const sherpa::Stream*) {};
    a.GetOnlineStreamResult = [](const sherpa::Recognizer*, const sherpa::Stream*) {
      std::lock_guard l(script->mu);
      // Each result is a fresh allocation that the caller gives back through
      // DestroyOnlineRecognizerResult. The pairs must match: new with delete for the struct,
      // strdup with free for the text.
      auto* r = new sherpa::RecognizerResult{};
      r->text = ::strdup(script->current.text.c_str());
      return static_cast<const sherpa::RecognizerResult*>(r);
    };
    a.DestroyOnlineRecognizerResult = [](const sherpa::RecognizerResult* r) {
      std::free(const_cast<char*>(r->text));
      delete r;
    };
    a.OnlineStreamIsEndpoint = [](const sherpa::Recognizer*, const sherpa::Stream*) {
      std::lock_guard l(script->mu);
      return script->current.endpoint ? 1 : 0;
    };
    a.OnlineStreamReset = [](const sherpa::Recognizer*, const sherpa::Stream*) {
      std::lock_guard l(script->mu);
      ++script->resets;
    };
    a.OnlineStreamInputFinished = [](const sherpa::Stream*) {
      std::lock_guard l(script->mu);
      ++script->finished;
    };
    return a;
  }();
  return &api;
}

// Starts the recognizer and feeds `chunks` through its capture stream, which then ends.
void Feed(Recognizer& r, const std::shared_ptr<AudioQueue>& source, const std::shared_ptr<CaptureStream>& stream,
          const std::vector<std::vector<std::uint8_t>>& chunks) {
  // Closing the source at the end is what lets the decoding worker finish: it takes the chunks
  // already queued and then ends by itself.
  r.Start();
  stream->Connect();
  for (const auto& c : chunks) source->Push(AudioItem::Chunk(c));
  source->Close();
}

// Waits until `n` decoding workers have taken everything and ended.
void WaitForDecodingWorkers(const LogCapture& log, int n) {
  // Workers are counted by the line they log on ending, so the capture must exist before they
  // start. The wait accepts `n` or more, and the exact comparison after it catches a worker too
  // many.
  const auto ended = [&] { return log.Count("MainLoop stopped"); };
  EXPECT_TRUE(Eventually([&] { return ended() >= n; }, 30s));
  EXPECT_EQ(ended(), n);
}

// Stops the recognizer and returns every result it gave.
std::vector<RecognitionResult> Finish(Recognizer& r) {
  // Stop() comes first because the loop below ends when the result channel reports that nothing
  // more will come.
  r.Stop();
  std::vector<RecognitionResult> got;
  while (auto item = r.ResultChan()->Pop()) got.push_back(*item);
  return got;
}

// Runs one whole session: feed, wait, stop, collect. The capture is created before the feed so
// that the worker's last line cannot be missed, and the wait comes before Finish() so that Stop()
// does not cut off audio still in the queue.
std::vector<RecognitionResult> Recognize(Recognizer& r, const std::shared_ptr<AudioQueue>& source,
                                         const std::shared_ptr<CaptureStream>& stream,
                                         const std::vector<std::vector<std::uint8_t>>& chunks) {
  LogCapture log;
  Feed(r, source, stream, chunks);
  WaitForDecodingWorkers(log, 1);
  return Finish(r);
}

// Twenty-millisecond chunks of `audio`.
std::vector<std::vector<std::uint8_t>> Chunks(const std::vector<std::uint8_t>& audio) {
  std::vector<std::vector<std::uint8_t>> out;
  // At 16000 samples a second and two bytes a sample, 20 ms is 320 samples or 640 bytes. The last
  // chunk takes what is left: 1500 bytes become 640, 640 and 220.
  for (std::size_t at = 0; at < audio.size(); at += 640) {
    out.emplace_back(audio.begin() + static_cast<std::ptrdiff_t>(at),
                     audio.begin() + static_cast<std::ptrdiff_t>(std::min(audio.size(), at + 640)));
  }
  return out;
}

// Gives a test a scripted toolkit, empty model files and a capture stream. A recognizer made here
// goes through the real model search, then the check that records its settings, then the scripted
// functions, so tests can look at `checked_` and `script_` to see what reached the toolkit.
class ScriptedToolkitTest : public ::testing::Test {
 protected:
  // The working folder's model is there (the scripted toolkit reads no file).
  void SetUp() override {
    script = &script_;
    WriteModelFiles(work_.ModelDir());
  }
  void TearDown() override { script = nullptr; }

  // Each call makes a toolkit with no recognizer yet, so the next session runs the check again.
  // The records still go to the one fixture, and the check accepts whatever settings it gets.
  LocalToolkit Toolkit() {
    return LocalToolkit([] { return Result<const sherpa::Api*>(ScriptedApi()); },
                        [this](const sherpa::ModelSettings& s) -> Status {
                          checked_.push_back(s);
                          return {};
                        });
  }
  // The source must be declared before `stream_`, whose initializer uses it.
  std::shared_ptr<AudioQueue> source_ = std::make_shared<AudioQueue>(CaptureStream::kSourceCapacity);
  std::shared_ptr<CaptureStream> stream_ = std::make_shared<CaptureStream>(source_);
  Script script_;
  std::vector<sherpa::ModelSettings> checked_;
  ModelWorkdir work_;
};

TEST_F(ScriptedToolkitTest, PartialsOnChangeOnlyAndTheLastPartialEndsThePhrase) {
  // Declared before the recognizer and so destroyed after it, since the recognizer's stream goes
  // back to this toolkit's pool.
  LocalToolkit toolkit = Toolkit();
  auto r = LocalRecognizer::New(stream_, kRussian, toolkit);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  script_.steps = {
      {""},                   // nothing heard yet
      {"ПРИВЕТ"},             // partial, in lower case
      {"привет"},             // the same text in another case: not sent again
      {"Привет мир"},         // partial
      {"привет МИР", true},   // endpoint: the last partial is the phrase
      {"", true},             // endpoint without speech: nothing
      {"Straße"},             // a new phrase
      {"STRASSE"},            // the same under full case folding
      {"", true},             // the phrase is the last partial sent, not the toolkit's empty text
  };
  // Nine chunks for nine steps. What they contain does not matter here, because the scripted
  // toolkit ignores the samples.
  const auto got = Recognize(**r, source_, stream_, std::vector<std::vector<std::uint8_t>>(9, Quiet(0.02)));
  // The fifth step differs from the fourth in case alone, so it adds no partial, only the final
  // text. The last step ends its phrase with an empty text, and the result is still "straße", as
  // sent at step seven, not the "strasse" of step eight.
  EXPECT_EQ(got, (std::vector<RecognitionResult>{
                     RecognitionResult::MakePartial("привет"), RecognitionResult::MakePartial("привет мир"),
                     RecognitionResult::MakeFinalRefinement("привет мир"), RecognitionResult::MakePartial("straße"),
                     RecognitionResult::MakeFinalRefinement("straße")}));
  // Three endpoints, then the reset of the stream that goes back to the pool.
  EXPECT_EQ(script_.resets, 4);
  // The end of the source does not declare the stream's input finished; the stream is reset and
  // kept for another session.
  EXPECT_EQ(script_.finished, 0);
  EXPECT_EQ(toolkit.IdleStreams(), 1u);
}

TEST_F(ScriptedToolkitTest, OptionsAndTheirLogLines) {
  LocalToolkit toolkit = Toolkit();
  LogCapture log;
  // Missing, empty, without a string, not a list, and null: these all count as no language and get
  // the same message. The options are judged before the toolkit is asked for a recognizer, as the
  // zero count after the loop shows.
  const nlohmann::json bad[] = {
      nlohmann::json::object(),
      {{"languages", nlohmann::json::array()}},
      {{"languages", {1, 2}}},
      {{"languages", "ru-RU"}},
      {{"languages", nullptr}},
  };
  for (const auto& options : bad) {
    auto r = LocalRecognizer::New(stream_, options, toolkit);
    ASSERT_FALSE(r.ok()) << options;
    EXPECT_EQ(r.error().Message(), "languages обязателен");
  }
  EXPECT_EQ(script_.created, 0);

  // The pause is cut to whole milliseconds, so 1500.9 becomes 1500 and then 1.5 s. The number in
  // the language list is skipped, which leaves en_US as the one language.
  auto first = LocalRecognizer::New(stream_, {{"pause", 1500.9}, {"languages", {1, "en_US"}}}, toolkit);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  // The shared recognizer exists by now, so this pause of 300 has no effect. The session still
  // gets a stream of its own, because `first` holds the other one.
  auto second = LocalRecognizer::New(stream_, {{"pause", 300}, {"languages", {"ru", "en"}}}, toolkit);
  ASSERT_TRUE(second.ok()) << second.error().Message();
  // One recognizer, made with the first session's settings; two streams.
  ASSERT_EQ(checked_.size(), 1u);
  EXPECT_EQ(script_.created, 1);
  EXPECT_EQ(script_.streams, 2);
  const auto& s = checked_.front();
  EXPECT_FLOAT_EQ(s.rule2_min_trailing_silence, 1.5f);
  EXPECT_EQ(s.encoder, "audio/models/vosk-model-small-streaming-ru/encoder.chunk64.onnx");
  EXPECT_EQ(s.decoder, "audio/models/vosk-model-small-streaming-ru/decoder.chunk64.onnx");
  EXPECT_EQ(s.joiner, "audio/models/vosk-model-small-streaming-ru/joiner.chunk64.onnx");
  EXPECT_EQ(s.tokens, "audio/models/vosk-model-small-streaming-ru/tokens.txt");
  EXPECT_EQ(s.num_threads, LocalRecognizer::NumThreads(LocalRecognizer::MaxParallelism()));
  EXPECT_TRUE(log.Contains("Language: en, langId: 3")) << log.All();
  EXPECT_TRUE(log.Contains("Language: undefined, langId: 5")) << log.All();
  EXPECT_TRUE(log.Contains("NumThreads is " + std::to_string(s.num_threads))) << log.All();

  // The configuration the toolkit gets.
  const auto c = sherpa::MakeConfig(s);
  EXPECT_EQ(c.feat_config.sample_rate, 16000);
  EXPECT_EQ(c.feat_config.feature_dim, 80);
  EXPECT_STREQ(c.model_config.provider, "cpu");
  EXPECT_EQ(c.model_config.debug, 1);
  EXPECT_STREQ(c.decoding_method, "modified_beam_search");
  EXPECT_EQ(c.max_active_paths, 10);
  EXPECT_EQ(c.enable_endpoint, 1);
  EXPECT_FLOAT_EQ(c.rule1_min_trailing_silence, 5.0f);
  EXPECT_FLOAT_EQ(c.rule2_min_trailing_silence, 1.5f);
  EXPECT_FLOAT_EQ(c.rule3_min_utterance_length, 60.0f);
  // The model in the working folder has no type set. The toolkit gets a null pointer for that, not
  // an empty string, and reads the type from the model's metadata.
  EXPECT_EQ(c.model_config.model_type, nullptr);
  EXPECT_EQ(c.hotwords_file, nullptr);
  EXPECT_EQ(c.blank_penalty, 0.0f);
}

// A missing pause and one given as a string both fall back to 500 ms, the same as the number 500
// given outright. The string "1500" is not converted.
TEST_F(ScriptedToolkitTest, PauseDefaultsToHalfASecond) {
  for (const nlohmann::json& options : {nlohmann::json{{"languages", {"ru"}}},
                                        nlohmann::json{{"pause", "1500"}, {"languages", {"ru"}}},
                                        nlohmann::json{{"pause", 500}, {"languages", {"ru"}}}}) {
    // Each round has a new toolkit that runs its own check, so the record of the round before must
    // go for the count of one to hold.
    checked_.clear();
    LocalToolkit toolkit = Toolkit();
    ASSERT_TRUE(LocalRecognizer::New(stream_, options, toolkit).ok());
    ASSERT_EQ(checked_.size(), 1u);
    EXPECT_FLOAT_EQ(checked_.front().rule2_min_trailing_silence, 0.5f) << options;
  }
}

// The failure is remembered: the second session gets the same error without another check, and the
// toolkit is never asked for a recognizer.
TEST_F(ScriptedToolkitTest, AFailedCheckFailsThisAndEveryLaterCreation) {
  int checks = 0;
  LocalToolkit toolkit([] { return Result<const sherpa::Api*>(ScriptedApi()); },
                       [&](const sherpa::ModelSettings&) -> Status {
                         ++checks;
                         return Error("bad model");
                       });
  for (int i = 0; i < 2; ++i) {
    auto r = LocalRecognizer::New(stream_, kRussian, toolkit);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "не удалось инициализировать sherpa-onnx recognizer");
  }
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(script_.created, 0);
}

// Follows `checks` through the life of one toolkit: 1 after two refusals of the same files, still
// 1 when there is no model, 2 when other files appear, and still 2 once a recognizer exists.
TEST_F(ScriptedToolkitTest, AFailureIsKeptForTheModelItTriedAndAnotherModelIsTried) {
  int checks = 0;
  bool refuse = true;
  LocalToolkit toolkit([] { return Result<const sherpa::Api*>(ScriptedApi()); },
                       [&](const sherpa::ModelSettings&) -> Status {
                         ++checks;
                         return refuse ? Status(Error("bad model")) : Status();
                       });
  const auto session = [&] { return LocalRecognizer::New(stream_, kRussian, toolkit); };
  EXPECT_FALSE(session().ok());
  EXPECT_FALSE(session().ok());
  EXPECT_EQ(checks, 1) << "the same files: not tried again";

  // With the files gone there is no model to try, which is a failure of its own kind: the session
  // gets the same message, and the log names the missing file.
  fs::remove_all(work_.ModelDir());
  {
    LogCapture log;
    auto none = session();
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().Message(), "не удалось инициализировать sherpa-onnx recognizer");
    EXPECT_TRUE(log.Contains("Файл audio/models/vosk-model-small-streaming-ru/tokens.txt не найден")) << log.All();
  }
  EXPECT_EQ(checks, 1) << "no model: nothing to try";

  // The paths are the same as before, but the content differs from the empty files that were
  // refused, so the earlier failure does not apply to them.
  WriteModelFiles(work_.ModelDir(), "other files");
  refuse = false;
  ASSERT_TRUE(session().ok());
  EXPECT_EQ(checks, 2);

  // Once created, the recognizer serves whatever is (or is not) found later.
  fs::remove_all(work_.ModelDir());
  ASSERT_TRUE(session().ok());
  EXPECT_EQ(checks, 2);
  EXPECT_EQ(script_.created, 1);
}

// Works on FindLocalModel() directly. The working folder's model is removed first, since it would
// win over whatever the store holds.
TEST_F(ScriptedToolkitTest, TheStoresModelForTheSessionsLanguage) {
  TempDir store;
  fs::remove_all(work_.ModelDir());
  ASSERT_TRUE(InstallEmpty(store.Path(), SyntheticManifest("en-small", "en", "", "aa")));
  ASSERT_TRUE(InstallEmpty(store.Path(), SyntheticManifest("ru-small", "ru", "zipformer2", "bb")));
  const auto folder = [&](const std::string& name) { return (store.Path() / name).string(); };

  struct Case {
    std::vector<std::string> languages;
    bool with_store;
    // No value means that no model is to be found.
    std::optional<std::string> found;
  };
  // For German neither model fits, and en-small comes before ru-small by name. For several
  // languages the search uses the first, unlike the language note, which becomes "undefined".
  const Case cases[] = {
      {{"ru-RU"}, true, "ru-small"},
      {{"en_US", "ru-RU"}, true, "en-small"},  // the first language decides
      {{"de-DE"}, true, "en-small"},           // none for it: the store's first by name
      {{"ru-RU"}, false, std::nullopt},        // no store: only the working folder
  };
  for (const auto& c : cases) {
    const auto model = FindLocalModel(c.with_store ? std::optional<fs::path>(store.Path()) : std::nullopt, c.languages);
    // Checked with ASSERT and before the name is read, so a row that should find a model cannot
    // pass by finding none.
    ASSERT_EQ(model.has_value(), c.found.has_value()) << c.languages.front();
    if (model) {
      EXPECT_EQ(model->name, *c.found) << c.languages.front();
    }
  }

  // Kept to the end of the test, where its key is compared with that of the reinstalled model.
  const auto ru = FindLocalModel(store.Path(), {"ru"});
  ASSERT_TRUE(ru);
  EXPECT_EQ(ru->encoder, folder("ru-small") + "/encoder.chunk64.onnx");
  EXPECT_EQ(ru->tokens, folder("ru-small") + "/tokens.txt");
  EXPECT_EQ(ru->model_type, "zipformer2");
  // The key tells models apart, so two installed models must not share one.
  EXPECT_NE(ru->key, FindLocalModel(store.Path(), {"en"})->key);

  // The working folder's model comes first, with the model type its metadata names.
  WriteModelFiles(work_.ModelDir());
  const auto here = FindLocalModel(store.Path(), {"ru"});
  ASSERT_TRUE(here);
  EXPECT_EQ(here->name, "vosk-model-small-streaming-ru");
  EXPECT_EQ(here->encoder, "audio/models/vosk-model-small-streaming-ru/encoder.chunk64.onnx");
  EXPECT_EQ(here->model_type, "");

  // A reinstall from another archive is another model.
  fs::remove_all(work_.ModelDir());
  // Name, language, type and files are as before; the archive hash alone goes from "bb" to "cc",
  // and that is enough for a new key.
  ASSERT_TRUE(InstallEmpty(store.Path(), SyntheticManifest("ru-small", "ru", "zipformer2", "cc")));
  EXPECT_NE(FindLocalModel(store.Path(), {"ru"})->key, ru->key);
}

// Follows the type from the manifest in the store, through the settings given to the check, to the
// configuration made for the toolkit.
TEST_F(ScriptedToolkitTest, TheStoresModelAndItsTypeReachTheCheckAndTheToolkit) {
  TempDir store;
  fs::remove_all(work_.ModelDir());
  ASSERT_TRUE(InstallEmpty(store.Path(), SyntheticManifest("ru-small", "ru", "zipformer2", "aa")));
  LocalToolkit toolkit = Toolkit();
  // The store has to be known before the first session, because the model is looked up when the
  // recognizer is created.
  toolkit.SetModelRoot(store.Path());
  LogCapture log;
  ASSERT_TRUE(LocalRecognizer::New(stream_, kRussian, toolkit).ok());
  ASSERT_EQ(checked_.size(), 1u);
  const std::string dir = (store.Path() / "ru-small").string();
  EXPECT_EQ(checked_.front().encoder, dir + "/encoder.chunk64.onnx");
  EXPECT_EQ(checked_.front().model_type, "zipformer2");
  EXPECT_STREQ(sherpa::MakeConfig(checked_.front()).model_config.model_type, "zipformer2");
  EXPECT_TRUE(log.Contains("Проверяем существование файлов моделей: " + dir + "/encoder.chunk64.onnx, " + dir +
                           "/decoder.chunk64.onnx, " + dir + "/joiner.chunk64.onnx, " + dir + "/tokens.txt"))
      << log.All();
  EXPECT_FALSE(log.Contains("не найден")) << log.All();
}

// --- the real toolkit and the synthetic model --------------------------------

class ToolkitTest : public ::testing::Test {
 protected:
  // Tests on this fixture pass no toolkit, so their sessions share LocalToolkit::Process() and its
  // one recognizer. The working folder starts without a model; a test writes one or sets up a
  // store before it expects a session to work.
  std::shared_ptr<AudioQueue> source_ = std::make_shared<AudioQueue>(CaptureStream::kSourceCapacity);
  std::shared_ptr<CaptureStream> stream_ = std::make_shared<CaptureStream>(source_);
  ModelWorkdir work_;
};

// Two bursts of noise, each followed by a pause longer than the end of a phrase.
std::vector<std::uint8_t> TwoPhrases() {
  // The pauses of 1.5 s are well over the default end of phrase of 0.5 s. The whole is 3.9 s long,
  // which Chunks() cuts into 195 pieces.
  return Join({Quiet(0.3), Noise(0.3, 1), Quiet(1.5), Noise(0.3, 2), Quiet(1.5)});
}

// One partial and one final text for each burst. The silence before, between and after them must
// add nothing.
const std::vector<RecognitionResult> kTwoBeeps = {
    RecognitionResult::MakePartial("beep"), RecognitionResult::MakeFinalRefinement("beep"),
    RecognitionResult::MakePartial("beep"), RecognitionResult::MakeFinalRefinement("beep")};

TEST_F(ToolkitTest, EachBurstIsOnePhrase) {
  // The model's token is in capitals and the expected texts are not, so this also shows that real
  // results are lowered.
  ASSERT_TRUE(work_.WriteModel("--token BEEP"));
  auto r = LocalRecognizer::New(stream_, kRussian);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(Recognize(**r, source_, stream_, Chunks(TwoPhrases())), kTwoBeeps);
}

TEST_F(ToolkitTest, WithoutAModelASessionFailsAndTheNextUsesTheFilesThatAppeared) {
  LogCapture log;
  auto first = LocalRecognizer::New(stream_, kRussian);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().Message(), "не удалось инициализировать sherpa-onnx recognizer");
  const std::string dir = "audio/models/vosk-model-small-streaming-ru/";
  std::vector<std::string> expected = {"Проверяем существование файлов моделей: " + dir + "encoder.chunk64.onnx, " + dir +
                                           "decoder.chunk64.onnx, " + dir + "joiner.chunk64.onnx, " + dir + "tokens.txt"};
  for (const char* f : {"encoder.chunk64.onnx", "decoder.chunk64.onnx", "joiner.chunk64.onnx", "tokens.txt"}) {
    expected.push_back("Файл " + dir + f + " не найден");
  }
  // Looks for the expected lines in their order while letting other lines stand between them: `at`
  // moves on when the next expected text is found and reaches the full count only if none is
  // missing or out of place.
  std::size_t at = 0;
  for (const auto& line : log.Lines()) {
    if (at < expected.size() && line.find(expected[at]) != std::string::npos) ++at;
  }
  EXPECT_EQ(at, expected.size()) << log.All();

  // The failure above was for want of files, so it does not stick, and the same process can create
  // the recognizer now.
  ASSERT_TRUE(work_.WriteModel());
  auto second = LocalRecognizer::New(stream_, kRussian);
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_EQ(Recognize(**second, source_, stream_, Chunks(TwoPhrases())), kTwoBeeps);
}

TEST_F(ToolkitTest, AModelInstalledIntoTheStoreServesTheNextSession) {
  TempDir store;
  // Set on the process's own toolkit, as the sessions below do not name another. The store is
  // still empty, so the first session must fail.
  LocalToolkit::Process().SetModelRoot(store.Path());
  auto first = LocalRecognizer::New(stream_, kRussian);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().Message(), "не удалось инициализировать sherpa-onnx recognizer");

  ASSERT_TRUE(InstallSynthetic(store.Path(), SyntheticManifest("ru-small", "ru", "lstm", "aa")));
  auto second = LocalRecognizer::New(stream_, kRussian);
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_EQ(Recognize(**second, source_, stream_, Chunks(TwoPhrases())), kTwoBeeps);
}

// The toolkit does not survive this model unless it is told the model's type:
// the manifest's type reaches the check and the recognizer.
TEST_F(ToolkitTest, TheManifestsModelTypeStandsInForTheModelsOwn) {
  TempDir store;
  LocalToolkit::Process().SetModelRoot(store.Path());
  // The same break without a manifest is one of the cases of BrokenModelTest, where the loading
  // process dies from signal 11. Here the type "lstm" from the manifest takes the place of the
  // missing one.
  ASSERT_TRUE(InstallSynthetic(store.Path(), SyntheticManifest("ru-small", "ru", "lstm", "aa"), "--break no-model-type"));
  auto r = LocalRecognizer::New(stream_, kRussian);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(Recognize(**r, source_, stream_, Chunks(TwoPhrases())), kTwoBeeps);
}

// A model that parses but does not fit ends the process that loads it; the
// helper takes that blow, and this process goes on.
class BrokenModelTest : public ToolkitTest, public ::testing::WithParamInterface<std::pair<const char*, const char*>> {};

// The parameter is the kind of break and how the helper process ends because of it.
TEST_P(BrokenModelTest, IsRefusedAndTheProgramGoesOn) {
  const auto [how, outcome] = GetParam();
  ASSERT_TRUE(work_.WriteModel(std::string("--break ") + how));
  LogCapture log;
  // The second round shows that the refusal holds for later sessions too, and that this process is
  // still there to give it.
  for (int i = 0; i < 2; ++i) {
    auto r = LocalRecognizer::New(stream_, kRussian);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "не удалось инициализировать sherpa-onnx recognizer");
  }
  EXPECT_TRUE(log.Contains(std::string("sherpa-onnx model check failed: ") + outcome)) << log.All();
}

// The suffix of a test's name is chosen by its index, with two names for two cases. A third case
// needs a name of its own here, as gtest requires them to be unique.
INSTANTIATE_TEST_SUITE_P(Models, BrokenModelTest,
                         ::testing::Values(std::make_pair("no-chunk-shift", "exit status 255"),
                                           std::make_pair("no-model-type", "killed by signal 11")),
                         [](const auto& info) { return info.index == 0 ? "Exits" : "Crashes"; });

TEST_F(ToolkitTest, AStoppedStreamGoesBackToThePoolAndServesTheNextSession) {
  ASSERT_TRUE(work_.WriteModel());
  LocalToolkit& toolkit = LocalToolkit::Process();
  auto first = LocalRecognizer::New(stream_, kRussian);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(Recognize(**first, source_, stream_, Chunks(TwoPhrases())), kTwoBeeps);
  // `first` still exists at this point: the stream goes back when the recognizer is stopped, not
  // when it is destroyed.
  EXPECT_EQ(toolkit.IdleStreams(), 1u);

  // A new source and stream are needed because the fixture's source was closed at the end of the
  // first feed.
  auto source = std::make_shared<AudioQueue>(CaptureStream::kSourceCapacity);
  auto stream = std::make_shared<CaptureStream>(source);
  auto next = LocalRecognizer::New(stream, kRussian);
  ASSERT_TRUE(next.ok()) << next.error().Message();
  EXPECT_EQ(toolkit.IdleStreams(), 0u);  // the pooled stream was taken
  EXPECT_EQ(Recognize(**next, source, stream, Chunks(TwoPhrases())), kTwoBeeps);
  EXPECT_EQ(toolkit.IdleStreams(), 1u);
}

TEST_F(ToolkitTest, AStopDuringABacklogReturnsAndNoOldAudioReachesTheNextSession) {
  ASSERT_TRUE(work_.WriteModel());
  LocalToolkit& toolkit = LocalToolkit::Process();
  {
    auto busy = LocalRecognizer::New(stream_, kRussian);
    ASSERT_TRUE(busy.ok()) << busy.error().Message();
    LogCapture log;
    (*busy)->Start();
    stream_->Connect();
    // Five minutes of bursts in one chunk keep the decoding worker busy; stop meanwhile.
    std::vector<std::uint8_t> backlog;
    // A round is 0.3 s of noise and 2.7 s of quiet, so a hundred of them make 300 s. In a single
    // chunk the worker has the whole backlog in hand when the stop comes.
    for (int i = 0; i < 100; ++i) backlog = Join({std::move(backlog), Noise(0.3, i), Quiet(2.7)});
    source_->Push(AudioItem::Chunk(std::move(backlog)));
    // The first result needs the backlog converted and its start decoded: slow under sanitizers and load.
    EXPECT_TRUE(Eventually([&] { return (*busy)->ResultChan()->Size() > 0; }, std::chrono::seconds(60)));
    (*busy)->Stop();
    // The backlog is not waited for or counted; what matters is that Stop() came back and that the
    // session below hears none of it.
    EXPECT_TRUE(log.Contains("Stop recognition"));
  }
  auto source = std::make_shared<AudioQueue>(CaptureStream::kSourceCapacity);
  auto stream = std::make_shared<CaptureStream>(source);
  auto next = LocalRecognizer::New(stream, kRussian);
  ASSERT_TRUE(next.ok()) << next.error().Message();
  EXPECT_EQ(Recognize(**next, source, stream, Chunks(TwoPhrases())), kTwoBeeps);
  // One stream in the pool means that the interrupted one was returned and used again; a second
  // one would make the count two.
  EXPECT_EQ(toolkit.IdleStreams(), 1u);
}

TEST_F(ToolkitTest, SessionsShareOneRecognizerAndDecodeAtTheSameTime) {
  ASSERT_TRUE(work_.WriteModel());
  LogCapture log;
  constexpr int kSessions = 3;
  // The source comes before the stream that is built on it. The recognizer starts out as an error,
  // so a creator that did not set it would fail the check below.
  struct Session {
    std::shared_ptr<AudioQueue> source = std::make_shared<AudioQueue>(CaptureStream::kSourceCapacity);
    std::shared_ptr<CaptureStream> stream = std::make_shared<CaptureStream>(source);
    Result<std::unique_ptr<Recognizer>> recognizer = Error("not created");
  };
  // Sized once and not changed after that, because the threads below hold references to its
  // elements.
  std::vector<Session> sessions(kSessions);
  {
    // The first sessions of the process all ask for the shared recognizer at once.
    std::vector<std::jthread> creators;
    // Each thread writes to its own session alone. The jthreads join at the end of the block, so
    // the results are complete when they are checked.
    for (auto& s : sessions) creators.emplace_back([&s] { s.recognizer = LocalRecognizer::New(s.stream, kRussian); });
  }
  for (auto& s : sessions) ASSERT_TRUE(s.recognizer.ok()) << s.recognizer.error().Message();
  {
    std::vector<std::jthread> feeders;
    // Joining the feeders means that the audio has been queued, not decoded, so the test still has
    // to wait for three workers to end.
    for (auto& s : sessions) feeders.emplace_back([&s] { Feed(**s.recognizer, s.source, s.stream, Chunks(TwoPhrases())); });
  }
  WaitForDecodingWorkers(log, kSessions);
  for (auto& s : sessions) EXPECT_EQ(Finish(**s.recognizer), kTwoBeeps);
  // Sessions that run together cannot share a stream, so three were made, and all of them are back
  // after the stops.
  EXPECT_EQ(LocalToolkit::Process().IdleStreams(), static_cast<std::size_t>(kSessions));
  int checks = 0;
  for (const auto& line : log.Lines()) checks += line.find("sherpa-onnx model check") != std::string::npos;
  EXPECT_EQ(checks, 0);  // a check that passes says nothing; one that fails would be logged
}

TEST_F(ToolkitTest, TheSessionManagerMakesItForEveryTypeButTheCloudOne) {
  ASSERT_TRUE(work_.WriteModel());
  const auto factory = DefaultRecognizerFactory();
  auto local = factory("local", stream_, kRussian);
  ASSERT_TRUE(local.ok()) << local.error().Message();
  // The cast shows which class stands behind the interface; a successful result alone would not.
  EXPECT_NE(dynamic_cast<LocalRecognizer*>(local->get()), nullptr);
  auto other = factory("anything", stream_, kRussian);
  ASSERT_TRUE(other.ok());
  // The options and the model are the same as for the types above, so the error shows that this
  // type does not fall back to the local recognizer.
  auto cloud = factory("yandex", stream_, kRussian);
  EXPECT_FALSE(cloud.ok());
}

}  // namespace
}  // namespace kelvoran::audio
