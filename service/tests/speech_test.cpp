// The cloud recognizer against the service's recognition server over real
// gRPC (plain text on loopback and TLS with a CA made here), and against a
// scripted server where the test is about how responses are read.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "audio/capture_feed.hpp"
#include "audio/capture_stream.hpp"
#include "audio/local_recognizer.hpp"
#include "audio/yandex_recognizer.hpp"
#include "security.hpp"
#include "speech_models/model_installer.hpp"
#include "speech_server.hpp"
#include "speechkit/stt/v3/stt.grpc.pb.h"
#include "yandex/cloud/endpoint/api_endpoint.grpc.pb.h"
#include "storage.hpp"
#include "support/collector.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/model_archive.hpp"
#include "support/temp_home.hpp"
#include "support/test_model.hpp"

namespace kelvoran::service {
namespace {

namespace stt = speechkit::stt::v3;
using audio::YandexRecognizer;
using testing::Eventually;

// Short retry pauses let a test see several failed attempts within a second or so. Timing fields
// not set here keep their defaults, and a test that needs another limit changes its own copy, as
// the period and connect_limit tests do.
YandexRecognizer::Timing Fast() {
  YandexRecognizer::Timing t;
  t.first_retry = std::chrono::milliseconds(50);
  t.max_retry = std::chrono::milliseconds(200);
  t.connect_limit = std::chrono::seconds(5);
  return t;
}

// A capture stream the test feeds by hand.
struct Feed {
  // The stream is built on this queue, so source has to stay declared before stream: members are
  // initialised in the order they are declared.
  std::shared_ptr<audio::AudioQueue> source = std::make_shared<audio::AudioQueue>(audio::CaptureStream::kSourceCapacity);
  std::shared_ptr<audio::CaptureStream> stream = std::make_shared<audio::CaptureStream>(source);
  // Empty until Connect is called. Tests in which creation fails never connect, which is why the
  // destructor checks it before calling.
  std::function<void()> dispose;
  void Connect() { dispose = stream->Connect(); }
  void Push(std::vector<std::uint8_t> bytes) { source->Push(audio::AudioItem::Chunk(std::move(bytes))); }
  // The source is closed first so that no more audio can enter, and only then is the stream
  // disconnected. A test declares its Feed before the recognizer, so the recognizer is destroyed
  // while the queue and stream still exist.
  ~Feed() {
    source->Close();
    if (dispose) dispose();
  }
};

// Makes a chunk whose content tells its number. 640 bytes are 20 ms of 16 kHz 16-bit mono, and
// byte i is (n * 7 + i) modulo 256, so chunk 1 starts 7, 8, 9. Two chunks are equal only when
// their numbers differ by a multiple of 256; the largest number used here is 149, so a lost,
// repeated or swapped chunk always shows.
std::vector<std::uint8_t> Numbered(int n) {
  std::vector<std::uint8_t> bytes(640);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(n * 7 + i);
  return bytes;
}

// A refusal in the server's own (Russian) words.
constexpr const char* kNoModel = "На сервере не установлена модель распознавания речи";

// What a recognizer said of its health: its reason while failing, none when working again.
using HealthReports = testing::Collector<std::optional<std::string>>;

// Copies the message out of the error, which is only passed by reference for the call. The
// callback keeps a reference to the collector, so the collector has to live as long as reports can
// come. Tests register it before Start, so that the first failure is not missed.
void ListenToHealth(audio::Recognizer& r, HealthReports& reports) {
  r.OnHealth([&reports](const std::optional<Error>& failing) {
    reports.Add(failing ? std::optional<std::string>(failing->Message()) : std::nullopt);
  });
}

// The service's recognition server on a free port, with one open session.
class SpeechServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(InitSecurity().ok());
    ASSERT_TRUE(work_.WriteModel());
    auto opened = OpenStorage("sqlite:" + (dir_.Path() / "service.db").string());
    ASSERT_TRUE(opened.ok());
    storage_ = std::move(*opened);
    auto id = storage_->CreateUser({"anna", "Anna", "a@e.org", "x", 60});
    ASSERT_TRUE(id.ok() && *id);
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    ASSERT_TRUE(storage_->CreateSession({"s1", **id, "remote", now, 0, true, now}, HashToken(kToken)).ok());
  }
  void TearDown() override {
    if (server_) server_->Stop();
  }

  // The program's cloud recognizer on the server at `port`, with the session's token.
  static auto CloudRecognizer(Feed& feed, std::uint16_t port, const YandexRecognizer::Timing& timing = Fast()) {
    return YandexRecognizer::New(feed.stream, {{"token", kToken}, {"languages", {"ru-RU"}}},
                                 "grpc://127.0.0.1:" + std::to_string(port), timing);
  }

  std::uint16_t StartServer(SpeechServerOptions o = {}, std::uint16_t port = 0) {
    o.port = port;
    o.on_request = [this](const std::string& bytes) {
      stt::StreamingRequest r;
      r.ParseFromString(bytes);
      std::lock_guard lock(mu_);
      received_.push_back(r);
    };
    server_ = std::make_unique<SpeechServer>(o, storage_, logger::Log());
    auto bound = server_->Start();
    EXPECT_TRUE(bound.ok()) << bound.error().Message();
    return bound.ok() ? *bound : 0;
  }
  std::vector<stt::StreamingRequest> Received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  // The chunks received so far, by their number (see Numbered), in order.
  std::vector<int> ReceivedChunks() {
    std::vector<int> numbers;
    for (const auto& m : Received()) {
      if (!m.has_chunk() || m.chunk().data().size() != 640) continue;
      for (int n = 0; n < 100; ++n) {
        const auto want = Numbered(n);
        if (m.chunk().data() == std::string(want.begin(), want.end())) numbers.push_back(n);
      }
    }
    return numbers;
  }
  void ForgetReceived() {
    std::lock_guard lock(mu_);
    received_.clear();
  }

  static constexpr const char* kToken = "iam-token-secret-42";
  testing::TempDir dir_;
  testing::ModelWorkdir work_;
  std::shared_ptr<Storage> storage_;
  std::unique_ptr<SpeechServer> server_;
  std::mutex mu_;
  std::vector<stt::StreamingRequest> received_;
};

TEST(YandexRecognizerOptions, RefusesMissingTokenOrLanguagesBeforeConnecting) {
  Feed feed;
  struct Case {
    nlohmann::json options;
    std::string error;
  };
  // A token that is empty, absent or not a string gives one and the same message, and so does a
  // language list that is empty, holds non-strings or is a bare string. The empty list is written
  // as array() because empty braces would make a JSON null instead.
  const std::vector<Case> cases = {
      {{{"token", ""}, {"languages", {"ru-RU"}}}, "token обязателен"},
      {{{"languages", {"ru-RU"}}}, "token обязателен"},
      {{{"token", 5}, {"languages", {"ru-RU"}}}, "token обязателен"},
      {{{"token", "t"}, {"languages", nlohmann::json::array()}}, "languages обязателен"},
      {{{"token", "t"}, {"languages", {1, 2}}}, "languages обязателен"},
      {{{"token", "t"}, {"languages", "ru-RU"}}, "languages обязателен"},
  };
  for (const auto& c : cases) {
    // Nobody is expected to listen on this port. If the options were checked after connecting, the
    // error would speak of the connection and the exact comparison below would fail.
    auto r = YandexRecognizer::New(feed.stream, c.options, "grpc://127.0.0.1:1", Fast());
    ASSERT_FALSE(r.ok()) << c.options.dump();
    EXPECT_EQ(r.error().Message(), c.error) << c.options.dump();
  }
}

TEST(YandexRecognizerOptions, NoServerAtCreationFailsAfterTheConnectLimit) {
  Feed feed;
  auto timing = Fast();
  // Creation waits for a connection up to this limit, so a short one keeps the expected failure
  // quick: 300 ms instead of the 5 s of Fast().
  timing.connect_limit = std::chrono::milliseconds(300);
  auto r = YandexRecognizer::New(feed.stream, {{"token", "t"}, {"languages", {"ru-RU"}}}, "grpc://127.0.0.1:1", timing);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("no connection to the recognizer's endpoint 127.0.0.1:1"), std::string::npos);
  // Plain text away from loopback is refused before anything is sent.
  auto far = YandexRecognizer::New(feed.stream, {{"token", "t"}, {"languages", {"ru-RU"}}}, "grpc://example.org:443", timing);
  ASSERT_FALSE(far.ok());
  EXPECT_NE(far.error().Message().find("loopback"), std::string::npos);
}

TEST_F(SpeechServerTest, FirstMessageCarriesTheOptionsAndLaterOnesTheChunksInOrder) {
  const auto port = StartServer();
  struct Case {
    nlohmann::json pause;
    std::int64_t expected;
  };
  // A fractional pause is cut, not rounded: 750.9 is sent as 750. The null case leaves the option
  // out altogether and expects the default of 500.
  for (const auto& c : std::vector<Case>{{800, 800}, {750.9, 750}, {nullptr, 500}}) {
    {
      // One server serves all three cases and its list only grows. Emptying it makes index 0 the
      // options message of this case's stream and lets the count below start from zero.
      std::lock_guard lock(mu_);
      received_.clear();
    }
    Feed feed;
    nlohmann::json options{{"token", kToken}, {"languages", {"ru-RU", "en-US"}}};
    if (!c.pause.is_null()) options["pause"] = c.pause;
    auto r = YandexRecognizer::New(feed.stream, options, "grpc://127.0.0.1:" + std::to_string(port), Fast());
    ASSERT_TRUE(r.ok()) << r.error().Message();
    (*r)->Start();
    feed.Connect();
    for (int i = 0; i < 20; ++i) feed.Push(Numbered(i));
    // 21 is one options message plus 20 chunks. The wait comes before Stop, so stopping cannot cut
    // off chunks that are still on their way.
    ASSERT_TRUE(Eventually([&] { return Received().size() == 21; })) << Received().size();
    (*r)->Stop();
    // Pop gives nothing once the stopped recognizer has closed its result queue. Emptying the
    // queue first makes sure this recognizer has finished before the messages are examined and the
    // next case begins.
    while ((*r)->ResultChan()->Pop()) {
    }

    const auto got = Received();
    ASSERT_TRUE(got[0].has_session_options());
    const auto& m = got[0].session_options().recognition_model();
    EXPECT_EQ(m.model(), "");
    EXPECT_EQ(m.audio_format().raw_audio().audio_encoding(), stt::RawAudio::LINEAR16_PCM);
    EXPECT_EQ(m.audio_format().raw_audio().sample_rate_hertz(), 16000);
    EXPECT_EQ(m.audio_format().raw_audio().audio_channel_count(), 1);
    EXPECT_EQ(m.text_normalization().text_normalization(), stt::TextNormalizationOptions::TEXT_NORMALIZATION_ENABLED);
    EXPECT_FALSE(m.text_normalization().profanity_filter());
    EXPECT_TRUE(m.text_normalization().literature_text());
    EXPECT_EQ(m.text_normalization().phone_formatting_mode(), 0);
    EXPECT_EQ(m.language_restriction().restriction_type(), stt::LanguageRestrictionOptions::WHITELIST);
    ASSERT_EQ(m.language_restriction().language_code_size(), 2);
    EXPECT_EQ(m.language_restriction().language_code(0), "ru-RU");
    EXPECT_EQ(m.language_restriction().language_code(1), "en-US");
    EXPECT_EQ(m.audio_processing_type(), stt::RecognitionModelOptions::REAL_TIME);
    const auto& eou = got[0].session_options().eou_classifier().default_classifier();
    EXPECT_EQ(eou.type(), stt::DefaultEouClassifier::DEFAULT);
    EXPECT_EQ(eou.max_pause_between_words_hint_ms(), c.expected);
    for (int i = 0; i < 20; ++i) {
      // The options take index 0, so chunk i is found at i + 1.
      ASSERT_TRUE(got[i + 1].has_chunk()) << i;
      const auto want = Numbered(i);
      EXPECT_EQ(got[i + 1].chunk().data(), std::string(want.begin(), want.end())) << i;
    }
  }
}

TEST_F(SpeechServerTest, APeriodEndReplacesTheStreamAndLosesNoChunk) {
  const auto port = StartServer();
  Feed feed;
  auto timing = Fast();
  timing.period = std::chrono::milliseconds(300);
  auto r = CloudRecognizer(feed, port, timing);
  ASSERT_TRUE(r.ok());
  (*r)->Start();
  feed.Connect();
  auto options_seen = [&] {
    int n = 0;
    for (const auto& m : Received()) n += m.has_session_options();
    return n;
  };
  auto chunks_seen = [&] { return Received().size() - static_cast<std::size_t>(options_seen()); };
  // Three phases of 20 chunks; after each, the period ends the stream and a
  // new one opens (a new options message) before the next phase is captured.
  ASSERT_TRUE(Eventually([&] { return options_seen() >= 1; }));  // the first stream
  for (int phase = 0; phase < 3; ++phase) {
    const int streams = options_seen();
    for (int i = 0; i < 20; ++i) feed.Push(Numbered(phase * 20 + i));
    ASSERT_TRUE(Eventually([&] { return chunks_seen() == static_cast<std::size_t>(20 * (phase + 1)); }));
    ASSERT_TRUE(Eventually([&] { return options_seen() > streams; }));
  }
  (*r)->Stop();
  while ((*r)->ResultChan()->Pop()) {
  }
  const auto got = Received();
  EXPECT_GE(options_seen(), 4) << "a new stream after each phase";
  int next = 0;
  for (const auto& m : got) {
    if (m.has_session_options()) {
      EXPECT_EQ(m.session_options().recognition_model().language_restriction().language_code(0), "ru-RU");
      continue;
    }
    const auto want = Numbered(next++);
    EXPECT_EQ(m.chunk().data(), std::string(want.begin(), want.end())) << next - 1;
  }
  EXPECT_EQ(next, 60);
}

// A server that goes away in the middle of a phrase (an instance killed behind
// a load balancer): the next stream hears the phrase from its start, then the
// audio that followed.
TEST_F(SpeechServerTest, AStreamBrokenOffMidPhraseIsFollowedByOneThatSendsThePhraseAgain) {
  const auto port = StartServer();
  Feed feed;
  auto r = CloudRecognizer(feed, port);
  ASSERT_TRUE(r.ok());
  (*r)->Start();
  feed.Connect();
  for (int i = 0; i < 10; ++i) feed.Push(Numbered(i));
  ASSERT_TRUE(Eventually([&] { return ReceivedChunks().size() == 10; }));
  server_->Stop();  // the stream breaks off with its phrase unfinished
  ForgetReceived();
  ASSERT_EQ(StartServer({}, port), port);
  for (int i = 10; i < 15; ++i) feed.Push(Numbered(i));
  ASSERT_TRUE(Eventually([&] { return ReceivedChunks().size() == 15; }, std::chrono::seconds(10)));
  (*r)->Stop();
  std::vector<int> want(15);
  for (int i = 0; i < 15; ++i) want[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(ReceivedChunks(), want);
}

TEST_F(SpeechServerTest, RecognizesSpeechFromTheSharedModel) {
  const auto port = StartServer();
  Feed feed;
  auto r = CloudRecognizer(feed, port);
  ASSERT_TRUE(r.ok());
  (*r)->Start();
  feed.Connect();
  const auto audio = testing::Join({testing::Quiet(0.5), testing::Noise(0.6), testing::Quiet(1.5)});
  for (std::size_t at = 0; at < audio.size(); at += 3200) {
    feed.Push(std::vector<std::uint8_t>(audio.begin() + at, audio.begin() + std::min(audio.size(), at + 3200)));
  }
  bool partial = false, final = false, refined = false;
  while (!(partial && final && refined)) {
    auto result = (*r)->ResultChan()->Pop();
    ASSERT_TRUE(result.has_value());
    const int filled = !result->partial.text.empty() + !result->final.text.empty() + !result->final_refinement.text.empty();
    EXPECT_EQ(filled, 1) << "one slot per result";
    partial |= !result->partial.text.empty();
    final |= !result->final.text.empty();
    refined |= !result->final_refinement.text.empty();
  }
  (*r)->Stop();
}

// The first message of a stream as the program sends it: 16 kHz mono LINEAR16, Russian.
stt::StreamingRequest SessionOptions() {
  stt::StreamingRequest first;
  auto* model = first.mutable_session_options()->mutable_recognition_model();
  auto* raw = model->mutable_audio_format()->mutable_raw_audio();
  raw->set_audio_encoding(stt::RawAudio::LINEAR16_PCM);
  raw->set_sample_rate_hertz(16000);
  raw->set_audio_channel_count(1);
  model->mutable_language_restriction()->add_language_code("ru-RU");
  return first;
}

// A raw stream for tests of what the server does to it: opened with a token,
// its options sent; audio on request; the status the server ends it with.
class RawStream {
 public:
  RawStream(std::uint16_t port, const std::string& token)
      : stub_(stt::Recognizer::NewStub(
            grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()))) {
    context_.AddMetadata("authorization", "Bearer " + token);
    context_.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    stream_ = stub_->RecognizeStreaming(&context_);
    stream_->Write(SessionOptions());
  }
  // The first answer (the server's "working"), or false when the stream ended first.
  bool Working() {
    stt::StreamingResponse r;
    return stream_->Read(&r) && r.has_status_code();
  }
  bool Send(double seconds) {
    const auto audio = testing::Quiet(seconds);
    stt::StreamingRequest chunk;
    chunk.mutable_chunk()->set_data(std::string(audio.begin(), audio.end()));
    return stream_->Write(chunk);
  }
  // Reads to the end and answers the status.
  grpc::Status End() {
    stt::StreamingResponse r;
    while (stream_->Read(&r)) {
    }
    return stream_->Finish();
  }

 private:
  std::unique_ptr<stt::Recognizer::Stub> stub_;
  grpc::ClientContext context_;
  std::unique_ptr<grpc::ClientReaderWriter<stt::StreamingRequest, stt::StreamingResponse>> stream_;
};

// The server keeps checking the sessions of running streams: a stream ends
// within a few checks of its session's end or of its minutes running out; a
// local session's token opens none; a stream that sends nothing is ended; a
// session holds a few streams at most.
TEST_F(SpeechServerTest, StreamsEndWithTheirSessionOrItsMinutesAndNeverServeALocalOne) {
  SpeechServerOptions o;
  o.check_interval = std::chrono::milliseconds(100);
  o.idle_limit = std::chrono::seconds(1);
  o.max_streams_per_session = 2;
  const auto port = StartServer(o);
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto user = storage_->FindUserByLogin("anna");
  const std::int64_t anna = (*user)->id;
  auto open_session = [&](const std::string& id, const std::string& type, const std::string& token) {
    ASSERT_TRUE(storage_->CreateSession({id, anna, type, now, 0, true, now}, HashToken(token)).ok());
  };
  struct Case {
    std::string name;
    std::function<void(const std::string& session)> then;  // what happens while the stream runs
    grpc::StatusCode code;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"closed by its owner", [&](const std::string& id) { ASSERT_TRUE(storage_->ChargeSession(id, 1, true).ok()); },
       grpc::StatusCode::FAILED_PRECONDITION, "Сессия завершена"},
      {"minutes run out", [&](const std::string&) { ASSERT_TRUE(storage_->SetBalance("anna", 0).ok()); },
       grpc::StatusCode::RESOURCE_EXHAUSTED, "Недостаточно средств"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(storage_->SetBalance("anna", 60).ok());
    const std::string id = "run-" + std::to_string(n), token = "token-" + std::to_string(n++);
    open_session(id, "remote", token);
    RawStream stream(port, token);
    ASSERT_TRUE(stream.Working());
    EXPECT_TRUE(stream.Send(0.2));
    c.then(id);
    for (int i = 0; i < 30 && stream.Send(0.1); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto status = stream.End();
    EXPECT_EQ(status.error_code(), c.code) << status.error_message();
    EXPECT_EQ(status.error_message(), c.says);
  }
  ASSERT_TRUE(storage_->SetBalance("anna", 60).ok());

  // A local session's token: refused before anything is read.
  open_session("local-1", "local", "local-token");
  RawStream local(port, "local-token");
  EXPECT_FALSE(local.Working());
  EXPECT_EQ(local.End().error_code(), grpc::StatusCode::PERMISSION_DENIED);

  // A stream that goes silent after its options is ended after the idle limit.
  open_session("quiet", "remote", "quiet-token");
  RawStream quiet(port, "quiet-token");
  ASSERT_TRUE(quiet.Working());
  const auto silent = quiet.End();
  EXPECT_EQ(silent.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << silent.error_message();

  // Two streams for one session at most; the third is refused while they run.
  open_session("busy", "remote", "busy-token");
  RawStream a(port, "busy-token"), b(port, "busy-token");
  ASSERT_TRUE(a.Working());
  ASSERT_TRUE(b.Working());
  RawStream c(port, "busy-token");
  EXPECT_FALSE(c.Working());
  EXPECT_EQ(c.End().error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(server_->Streams(), 2u);
}

TEST_F(SpeechServerTest, ARefusedTokenIsRetriedWithAPauseAndStopEndsEverything) {
  const auto port = StartServer();
  testing::LogCapture log;
  Feed feed;
  // Creation succeeds even with a bad token: it is the stream that gets refused, later. That is
  // why the refusal is looked for in the log and the health reports, not in the result of New.
  auto r = YandexRecognizer::New(feed.stream, {{"token", "not-a-session-token"}, {"languages", {"ru-RU"}}},
                                 "grpc://127.0.0.1:" + std::to_string(port), Fast());
  ASSERT_TRUE(r.ok());
  HealthReports health;
  ListenToHealth(**r, health);
  (*r)->Start();
  feed.Connect();
  ASSERT_TRUE(Eventually([&] {
    int refusals = 0;
    for (const auto& l : log.Lines()) {
      refusals += l.find("Ошибка получения результата распознавания: rpc error: code = Unauthenticated") != std::string::npos;
    }
    // Three logged refusals prove that the recognizer goes on trying. The health report below must
    // still be a single one, since its reason did not change.
    return refusals >= 3;
  }));
  // Told once, not at each retry.
  EXPECT_EQ(health.WaitFor(0), (std::vector<std::optional<std::string>>{"Сервер распознавания не принял ключ сессии"}));
  (*r)->Stop();
  // The result queue closes promptly once stopped.
  EXPECT_FALSE((*r)->ResultChan()->Pop().has_value());
  // Tokens must not reach the log, neither the one the client sent nor the valid one of the open
  // session.
  EXPECT_FALSE(log.Contains("not-a-session-token"));
  EXPECT_FALSE(log.Contains(kToken));
}

TEST_F(SpeechServerTest, TlsWithACaMadeHere) {
  const auto dir = dir_.Path();
  // The shared part of both CA commands. It ends with its output redirections and a space, and the
  // remaining arguments are appended after them, which the shell accepts.
  const std::string make_ca =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -addext "
      "basicConstraints=critical,CA:TRUE >/dev/null 2>&1 ";
  const std::string cmd =
      "cd '" + dir.string() + "' && " + make_ca + "-subj /CN=test-ca -keyout ca.key -out ca.pem && " + make_ca +
      "-subj /CN=other-ca -keyout other.key -out other.pem && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost -keyout server.key "
      "-out server.csr >/dev/null 2>&1 && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\nextendedKeyUsage=serverAuth\\n' "
      "> ext.cnf && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 -extfile ext.cnf "
      "-out server.pem >/dev/null 2>&1 && cp other.pem roots.pem";
  // The steps are joined with &&, so a failure of any of them, or a machine without openssl, ends
  // the test here and not later as a puzzling TLS error.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // The variable is set once, before any gRPC thread runs (setenv beside a
  // reading thread is a race); the file it names changes between the checks,
  // and the plain-text servers of the other tests never read it.
  setenv("KELVORAN_SPEECH_ROOTS", (dir / "roots.pem").c_str(), 1);
  SpeechServerOptions o;
  o.tls_cert_file = (dir / "server.pem").string();
  o.tls_key_file = (dir / "server.key").string();
  const auto port = StartServer(o);

  Feed feed;
  const std::string endpoint = "grpcs://127.0.0.1:" + std::to_string(port);
  // With only an unrelated extra CA the server is not trusted: creation fails.
  {
    auto timing = Fast();
    // The creation below is meant to fail, so it gets half a second and not the 5 s of Fast().
    timing.connect_limit = std::chrono::milliseconds(500);
    EXPECT_FALSE(YandexRecognizer::New(feed.stream, {{"token", kToken}, {"languages", {"ru-RU"}}}, endpoint, timing).ok());
  }
  // The file already exists, so the copy has to be told to overwrite it. The same endpoint and
  // environment variable are used again; the second creation can succeed only if the roots are
  // read anew from the file.
  std::filesystem::copy_file(dir / "ca.pem", dir / "roots.pem", std::filesystem::copy_options::overwrite_existing);
  auto r = YandexRecognizer::New(feed.stream, {{"token", kToken}, {"languages", {"ru-RU"}}}, endpoint, Fast());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  (*r)->Start();
  feed.Connect();
  feed.Push(Numbered(1));
  auto has_chunk = [&] {
    const auto got = Received();
    return std::any_of(got.begin(), got.end(), [](const auto& m) { return m.has_chunk(); });
  };
  ASSERT_TRUE(Eventually(has_chunk));
  const auto got = Received();
  EXPECT_TRUE(got.front().has_session_options());
  // One chunk was pushed and one must arrive. The failed creation above shares the same feed and
  // must not have sent a copy of its own.
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const auto& m) { return m.has_chunk(); }), 1);
  (*r)->Stop();
}

// The server's own model store: none installed, then a model that does not
// load, then one that does, all while the server runs.
class SpeechServerStoreTest : public SpeechServerTest {
 protected:
  void SetUp() override {
    SpeechServerTest::SetUp();
    std::filesystem::remove_all(work_.ModelDir());  // no model under the working folder
  }
  std::filesystem::path Store() const { return dir_.Path() / "models"; }
  // Installs the synthetic model (made with `args`) as "ru-small", as the service's command does.
  void Install(const std::string& args, const std::string& top) {
    auto archive = testing::PackSyntheticModel(dir_.Path(), top, args);
    ASSERT_TRUE(archive.has_value());
    speech_models::ModelStore store(Store());
    speech_models::ModelInstaller installer(store, [](const speech_models::InstalledModel&) { return Status(); },
                                            {.keep_archive = true});
    speech_models::InstallSource source{archive->path.string(), archive->sha256, {}};
    source.manifest.name = "ru-small";
    source.manifest.language = "ru";
    const auto outcome = installer.Install(source, nullptr, {});
    ASSERT_TRUE(outcome.ok()) << outcome.message;
  }
  // One stream straight over gRPC: the options, a burst of noise; the first
  // final text (if any) and the status the server ends with.
  grpc::Status Stream(std::uint16_t port, std::string* final_text) {
    auto stub = stt::Recognizer::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
    grpc::ClientContext context;
    context.AddMetadata("authorization", std::string("Bearer ") + kToken);
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    auto stream = stub->RecognizeStreaming(&context);
    bool open = stream->Write(SessionOptions());
    const auto audio = testing::Join({testing::Quiet(0.5), testing::Noise(0.6), testing::Quiet(1.5)});
    for (std::size_t at = 0; open && at < audio.size(); at += 3200) {
      stt::StreamingRequest chunk;
      chunk.mutable_chunk()->set_data(std::string(audio.begin() + at, audio.begin() + std::min(audio.size(), at + 3200)));
      open = stream->Write(chunk);
    }
    stt::StreamingResponse response;
    while (stream->Read(&response)) {
      if (response.has_final() && response.final().alternatives_size() > 0) {
        *final_text = response.final().alternatives(0).text();
        break;
      }
    }
    stream->WritesDone();
    while (stream->Read(&response)) {
    }
    return stream->Finish();
  }
};

TEST_F(SpeechServerStoreTest, NoModelIsRefusedAtOnceAndAModelInstalledMeanwhileServesTheNextStream) {
  SpeechServerOptions o;
  o.model_root = Store();
  // A toolkit as fresh as a new service process has: the process's own may
  // already hold the model of an earlier test. Never destroyed, like that one.
  static auto* fresh = new audio::LocalToolkit([] { return audio::sherpa::LoadApi(); }, audio::CheckModelBesideProgram);
  o.toolkit = fresh;
  const auto port = StartServer(o);
  // The same server runs through all three stages without a restart, so each new answer shows that
  // the store is looked at again for every stream.
  EXPECT_EQ(server_->ModelToUse(), "none");
  std::string text;
  auto none = Stream(port, &text);
  EXPECT_EQ(none.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(none.error_message(),
            "На сервере не установлена модель распознавания речи. Администратор устанавливает её командой: "
            "kelvoran-service model install ru-small");
  EXPECT_TRUE(Received().empty()) << "refused before the options were read";

  // This model installs without complaint but cannot be loaded. The status differs from the one
  // for a missing model: UNAVAILABLE here, FAILED_PRECONDITION there.
  Install("--break no-chunk-shift", "broken");
  auto broken = Stream(port, &text);
  EXPECT_EQ(broken.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(broken.error_message(),
            "Модель распознавания речи на сервере не загрузилась: не удалось инициализировать sherpa-onnx recognizer");

  Install("", "working");
  EXPECT_EQ(server_->ModelToUse(), "ru-small");
  auto working = Stream(port, &text);
  EXPECT_TRUE(working.ok()) << working.error_message();
  EXPECT_EQ(text, "beep");
}

// A scripted recognizer: answers each stream with the given responses, for
// tests about how the client reads them.
class ScriptedRecognizer final : public stt::Recognizer::Service {
 public:
  explicit ScriptedRecognizer(std::vector<stt::StreamingResponse> script) : script_(std::move(script)) {}
  // Reads the options first, so streams counts only those that really began, then sends the whole
  // script. After that it stays open, dropping what it reads, until the client finishes or
  // cancels. The client therefore has to act on the scripted events and is not helped by the
  // server hanging up.
  grpc::Status RecognizeStreaming(grpc::ServerContext* context,
                                  grpc::ServerReaderWriter<stt::StreamingResponse, stt::StreamingRequest>* stream) override {
    stt::StreamingRequest first;
    if (!stream->Read(&first)) return grpc::Status::CANCELLED;
    ++streams;
    for (const auto& r : script_) stream->Write(r);
    while (!context->IsCancelled() && stream->Read(&first)) {
    }
    return grpc::Status::OK;
  }
  std::atomic<int> streams{0};

 private:
  std::vector<stt::StreamingResponse> script_;
};

// Discovery that answers with the test server's own address.
class OwnDiscovery final : public yandex::cloud::endpoint::ApiEndpointService::Service {
 public:
  grpc::Status List(grpc::ServerContext*, const yandex::cloud::endpoint::ListApiEndpointsRequest*,
                    yandex::cloud::endpoint::ListApiEndpointsResponse* response) override {
    auto* e = response->add_endpoints();
    e->set_id("ai-stt-v3");
    e->set_address("127.0.0.1:" + std::to_string(port.load()));
    return grpc::Status::OK;
  }
  // Atomic because gRPC threads read it while the test sets it. The port is known only after the
  // server has started, so it is filled in then, before a recognizer is created.
  std::atomic<int> port{0};
};

TEST(YandexRecognizerEvents, EachEventFillsItsSlotAndOthersAreIgnored) {
  auto text = [](stt::AlternativeUpdate* u, const std::string& t) { u->add_alternatives()->set_text(t); };
  std::vector<stt::StreamingResponse> script(8);
  script[0].mutable_status_code()->set_code_type(stt::WORKING);  // the first: taken as the sign of establishment
  text(script[1].mutable_partial(), "част");
  script[2].mutable_partial();  // no alternatives: nothing
  text(script[3].mutable_final(), "итог");
  text(script[4].mutable_final_refinement()->mutable_normalized_text(), "Итог.");
  script[5].mutable_eou_update()->set_time_ms(5);
  // Puts an event on the wire as an unknown field, as a server with a newer protocol would. The
  // client must pass over it.
  script[6].GetReflection()->MutableUnknownFields(&script[6])->AddLengthDelimited(11, "speaker analysis");
  script[7].mutable_status_code()->set_code_type(stt::CLOSED);
  ScriptedRecognizer service(script);
  OwnDiscovery discovery;
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  // Discovery and recognition share one port, so the address that discovery hands out leads back
  // to this same server.
  builder.RegisterService(&discovery);
  auto server = builder.BuildAndStart();
  discovery.port = port;

  testing::LogCapture log;
  Feed feed;
  auto r = YandexRecognizer::New(feed.stream, {{"token", "t"}, {"languages", {"ru-RU"}}},
                                 "grpc://127.0.0.1:" + std::to_string(port), Fast());
  ASSERT_TRUE(r.ok());
  (*r)->Start();
  feed.Connect();
  std::vector<audio::RecognitionResult> results;
  // Of the eight responses only numbers 1, 3 and 4 give results. If the partial without
  // alternatives or one of the other events produced an empty result, the three entries checked
  // below would shift.
  for (int i = 0; i < 3; ++i) {
    auto result = (*r)->ResultChan()->Pop();
    ASSERT_TRUE(result.has_value());
    results.push_back(*result);
  }
  EXPECT_EQ(results[0].partial.text, "част");
  EXPECT_EQ(results[0].final.text, "");
  EXPECT_EQ(results[1].final.text, "итог");
  EXPECT_EQ(results[1].partial.text, "");
  EXPECT_EQ(results[2].final_refinement.text, "Итог.");
  EXPECT_EQ(results[2].final.text, "");
  // CLOSED ends the stream without a line; the next stream follows after the pause.
  ASSERT_TRUE(Eventually([&] { return service.streams.load() >= 2; }));
  EXPECT_FALSE(log.Contains("Ошибка получения результата распознавания"));
  (*r)->Stop();
  // Each new stream is given the same script again, so the leftovers can be any of the three known
  // texts, but nothing else.
  while (auto more = (*r)->ResultChan()->Pop()) {
    EXPECT_TRUE(more->partial.text == "част" || more->final.text == "итог" || more->final_refinement.text == "Итог.");
  }
  server->Shutdown();
}

TEST_F(SpeechServerTest, AServerThatGoesAwayIsToldOnceAsUnavailable) {
  const auto port = StartServer();
  testing::LogCapture log;
  Feed feed;
  auto r = CloudRecognizer(feed, port);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  HealthReports health;
  ListenToHealth(**r, health);
  (*r)->Start();
  feed.Connect();
  ASSERT_TRUE(log.WaitFor("Подключено к серверу распознавания"));
  server_->Stop();  // the stream breaks off; every attempt after it finds nobody
  server_.reset();
  const auto attempts = [&] {
    return log.Count("Ошибка отправки session options") + log.Count("Ошибка получения результата");
  };
  ASSERT_TRUE(Eventually([&] { return attempts() >= 4; })) << log.All();
  EXPECT_EQ(health.WaitFor(0), (std::vector<std::optional<std::string>>{"Сервер распознавания недоступен"}));
  (*r)->Stop();
}

// A recognition server that refuses every stream with the status the test
// sets, or accepts it (its first answer a WORKING status) and keeps the chunks.
class Gatekeeper final : public stt::Recognizer::Service {
 public:
  using Stream = grpc::ServerReaderWriter<stt::StreamingResponse, stt::StreamingRequest>;
  // The attempt is counted before the refusal is decided, so a count of n means that n streams got
  // as far as sending their options. Those options are read first and never land in chunks_, which
  // holds audio only.
  grpc::Status RecognizeStreaming(grpc::ServerContext* context, Stream* stream) override {
    stt::StreamingRequest request;
    if (!stream->Read(&request)) return grpc::Status::CANCELLED;
    ++attempts;
    if (const auto refusal = Refusal()) return *refusal;
    stt::StreamingResponse working;
    working.mutable_status_code()->set_code_type(stt::WORKING);
    stream->Write(working);
    while (!context->IsCancelled() && stream->Read(&request)) {
      std::lock_guard lock(mu_);
      chunks_.push_back(request.chunk().data());
    }
    return grpc::Status::OK;
  }
  // Takes effect for streams that begin after it; one already accepted is not cut off. No value
  // means accept.
  void Refuse(std::optional<grpc::Status> status) {
    std::lock_guard lock(mu_);
    refusal_ = std::move(status);
  }
  std::vector<std::string> Chunks() {
    std::lock_guard lock(mu_);
    return chunks_;
  }
  std::atomic<int> attempts{0};

 private:
  std::optional<grpc::Status> Refusal() {
    std::lock_guard lock(mu_);
    return refusal_;
  }
  std::mutex mu_;
  std::optional<grpc::Status> refusal_;
  std::vector<std::string> chunks_;
};

// A Gatekeeper and its discovery on a free loopback port.
struct GatekeeperServer {
  // The services are declared before the server so that they outlive it: it holds plain pointers
  // to them.
  Gatekeeper gate;
  OwnDiscovery discovery;
  std::unique_ptr<grpc::Server> server;
  int port = 0;
  explicit GatekeeperServer(std::optional<grpc::Status> refusal) {
    gate.Refuse(std::move(refusal));
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&gate);
    builder.RegisterService(&discovery);
    server = builder.BuildAndStart();
    discovery.port = port;
  }
  // The deadline makes gRPC cancel calls still open after a second. Without it, Shutdown would
  // wait until every handler had returned by itself.
  ~GatekeeperServer() { server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1)); }
  std::string Endpoint() const { return "grpc://127.0.0.1:" + std::to_string(port); }
  // Waits until `n` more streams were refused than so far.
  bool MoreAttempts(int n) {
    // Counts from now, not from the start: with 3 attempts made and n = 3 it waits for the sixth.
    // So a changed refusal is known to have met new streams.
    const int target = gate.attempts.load() + n;
    return Eventually([&] { return gate.attempts.load() >= target; });
  }
};

TEST(YandexRecognizerHealth, ARefusalIsToldOnceInTheUsersWordsWhileTheRecognizerKeepsTrying) {
  // The code and the text together decide the words. A Russian message is passed on as it is,
  // while an English one with the same code gets a Russian introduction. A bad token, an
  // unavailable server and an exceeded deadline have fixed words that leave the server's text out,
  // and INTERNAL is told with its code name.
  const struct {
    grpc::Status refusal;
    std::string told;
  } cases[] = {
      {{grpc::StatusCode::FAILED_PRECONDITION, kNoModel}, kNoModel},
      {{grpc::StatusCode::FAILED_PRECONDITION, "no speech model installed"},
       "Сервер распознавания отказал: no speech model installed"},
      {{grpc::StatusCode::PERMISSION_DENIED, "Доступ запрещён"}, "Доступ запрещён"},
      {{grpc::StatusCode::RESOURCE_EXHAUSTED, "minutes are over"}, "Сервер распознавания отказал: minutes are over"},
      {{grpc::StatusCode::UNAUTHENTICATED, "bad token"}, "Сервер распознавания не принял ключ сессии"},
      {{grpc::StatusCode::UNAVAILABLE, "restarting"}, "Сервер распознавания недоступен"},
      {{grpc::StatusCode::DEADLINE_EXCEEDED, "too slow"}, "Сервер распознавания недоступен"},
      {{grpc::StatusCode::INTERNAL, "decoder crashed"}, "Ошибка распознавания: Internal: decoder crashed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.told);
    // A new server for each case, so that attempts of an earlier recognizer cannot count towards
    // this one's five.
    GatekeeperServer server(c.refusal);
    Feed feed;
    auto r = YandexRecognizer::New(feed.stream, {{"token", "t"}, {"languages", {"ru-RU"}}}, server.Endpoint(), Fast());
    ASSERT_TRUE(r.ok()) << r.error().Message();
    HealthReports health;
    ListenToHealth(**r, health);
    (*r)->Start();
    feed.Connect();
    // Five refused attempts: the fifth begins after the fourth was dealt with.
    ASSERT_TRUE(server.MoreAttempts(5));
    EXPECT_EQ(health.WaitFor(0), (std::vector<std::optional<std::string>>{c.told}));
    (*r)->Stop();
    while ((*r)->ResultChan()->Pop()) {
    }
  }
}

TEST(YandexRecognizerHealth, ANewReasonIsToldAgainAndAnEstablishedStreamIsToldAsWorking) {
  testing::LogCapture log;
  GatekeeperServer server(grpc::Status(grpc::StatusCode::UNAVAILABLE, "restarting"));
  Feed feed;
  auto r = YandexRecognizer::New(feed.stream, {{"token", "t"}, {"languages", {"ru-RU"}}}, server.Endpoint(), Fast());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  HealthReports health;
  ListenToHealth(**r, health);
  (*r)->Start();
  feed.Connect();
  ASSERT_TRUE(server.MoreAttempts(3));

  // Meanwhile the capture goes on: nobody holds it back, the oldest audio makes room.
  constexpr int kChunks = 150;
  for (int i = 0; i < kChunks; ++i) {
    // TryPush does not wait when the queue is full, so it is repeated until there is room. If the
    // recognizer held its audio back while it has no stream, the room would never come and this
    // would fail at that chunk.
    ASSERT_TRUE(Eventually([&] { return feed.source->TryPush(audio::AudioItem::Chunk(Numbered(i))); }))
        << "the capture stream was held back at chunk " << i;
  }
  server.gate.Refuse(grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, kNoModel));
  ASSERT_TRUE(server.MoreAttempts(3));
  server.gate.Refuse(std::nullopt);
  // The three reports in order: the first reason, the new one, and none once a stream is
  // established. Repeated refusals for an unchanged reason must add nothing in between.
  const auto told = health.WaitFor(3);
  EXPECT_EQ(told, (std::vector<std::optional<std::string>>{"Сервер распознавания недоступен", kNoModel, std::nullopt}));

  // The established stream gets the newest audio, in order; what made room is logged once, with its size.
  ASSERT_TRUE(log.WaitFor("No recognition stream: discarded"));
  std::smatch m;
  // The match keeps iterators into the text it searched, so the log needs a named string that
  // lives as long as m.
  const std::string all = log.All();
  ASSERT_TRUE(std::regex_search(all, m, std::regex("No recognition stream: discarded ([0-9]+) bytes of audio")));
  // Turns the logged bytes into chunks of 640. If 32000 bytes were discarded, that is 50 chunks,
  // and the server must get the other 100, numbered 50 to 149.
  const std::size_t discarded = std::stoul(m[1]) / 640;
  EXPECT_GT(discarded, 0u);
  ASSERT_TRUE(Eventually([&] { return server.gate.Chunks().size() == kChunks - discarded; }))
      << server.gate.Chunks().size() << " sent, " << discarded << " discarded";
  const auto sent = server.gate.Chunks();
  for (std::size_t i = 0; i < sent.size(); ++i) {
    // Only the oldest audio may go, so the first chunk sent has the number of chunks discarded,
    // and the rest follow without a gap.
    const auto want = Numbered(static_cast<int>(discarded + i));
    EXPECT_EQ(sent[i], std::string(want.begin(), want.end())) << i;
  }
  (*r)->Stop();
  while ((*r)->ResultChan()->Pop()) {
  }
  EXPECT_EQ(health.WaitFor(0).size(), 3u) << "nothing more once stopped";
  EXPECT_EQ(log.Count("No recognition stream: discarded"), 1);
}

TEST(YandexRecognizerHealth, AMinuteOfCaptureThatNoStreamTakesIsDroppedQuietly) {
  testing::LogCapture log;
  GatekeeperServer server(grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, kNoModel));
  auto source = std::make_shared<audio::AudioQueue>(audio::CaptureStream::kSourceCapacity);
  auto stream = std::make_shared<audio::CaptureStream>(source);
  auto r = YandexRecognizer::New(stream, {{"token", "t"}, {"languages", {"ru-RU"}}}, server.Endpoint(), Fast());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  HealthReports health;
  ListenToHealth(**r, health);
  (*r)->Start();
  // Another consumer of the stream (as a recording would be) counts what passes.
  std::atomic<std::size_t> passed{0};
  // The subscription is made in the capture list, on the test's own thread and before Connect, so
  // the tap misses nothing. Made inside the thread, it could come after the first audio.
  std::jthread tap([queue = stream->Subscribe(), &passed](std::stop_token stop) {
    while (auto item = queue->Pop(stop)) {
      if (item->chunk) passed += item->chunk->size();
    }
  });
  auto dispose = stream->Connect();
  {
    // A device that delivers 100 ms at a time, a minute in all, as fast as the stream takes it.
    audio::CaptureFeed feed(source, audio::kSessionFormat);
    const std::vector<std::uint8_t> piece(3200, 7);
    // Counting from 1 makes i * 3200 the total expected after each piece; 600 pieces are 1,920,000
    // bytes, which is 60 s. Each piece has to reach the tap before the next is written, so a
    // recognizer that blocked the stream would be caught at the piece where it did.
    for (std::size_t i = 1; i <= 600; ++i) {
      feed.Write(piece.data(), piece.size());
      ASSERT_TRUE(Eventually([&] { return passed.load() == i * piece.size(); })) << "the stream stopped at " << i;
    }
    feed.Finish();
    // The feed's own account: it neither had audio refused nor threw any out, so whatever was
    // dropped was dropped on the recognizer's side.
    EXPECT_EQ(feed.Dropped().refused_bytes + feed.Dropped().evicted_bytes, 0u);
  }
  (*r)->Stop();
  while ((*r)->ResultChan()->Pop()) {
  }
  // The order matters: closing the source and disconnecting the stream end the tap's queue, so its
  // Pop returns nothing and the thread leaves its loop. join itself asks for no stop, so called
  // earlier it would wait for good.
  source->Close();
  dispose();
  tap.join();
  EXPECT_EQ(log.Count("Capture overrun"), 0) << log.All();
  // A minute of discarded audio must leave one line in the log, not one for each chunk or attempt.
  EXPECT_EQ(log.Count("No recognition stream: discarded"), 1) << log.All();
  EXPECT_EQ(health.WaitFor(0), (std::vector<std::optional<std::string>>{kNoModel}));
}

}  // namespace
}  // namespace kelvoran::service
