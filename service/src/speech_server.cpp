#include "speech_server.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "audio/local_recognizer.hpp"
#include "platform/file.hpp"
#include "platform/shared_library.hpp"
#include "request_pool.hpp"
#include "security.hpp"
#include "session_use.hpp"
#include "speechkit/stt/v3/stt.grpc.pb.h"
#include "yandex/cloud/endpoint/api_endpoint.grpc.pb.h"

namespace kelvoran::service {

namespace stt = speechkit::stt::v3;
namespace endpoint = yandex::cloud::endpoint;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kNoModel =
    "На сервере не установлена модель распознавания речи. Администратор устанавливает её командой: "
    "kelvoran-service model install ru-small";
// Audio received but not decoded yet, beyond which the stream is read no
// further until the decoder catches up (5 s of 16 kHz 16-bit audio).
constexpr std::size_t kMaxPendingBytes = 5 * 16000 * 2;

class Discovery final : public endpoint::ApiEndpointService::Service {
 public:
  explicit Discovery(std::string advertise) : advertise_(std::move(advertise)) {}
  // Set as soon as the listener is bound (a port 0 is known only then).
  void SetAddress(std::string address) {
    std::lock_guard lock(mu_);
    if (advertise_.empty()) advertise_ = std::move(address);
    ready_ = true;
  }
  grpc::Status List(grpc::ServerContext*, const endpoint::ListApiEndpointsRequest*,
                    endpoint::ListApiEndpointsResponse* response) override {
    std::lock_guard lock(mu_);
    if (!ready_) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "starting");
    auto* e = response->add_endpoints();
    e->set_id("ai-stt-v3");
    e->set_address(advertise_);
    return grpc::Status::OK;
  }

 private:
  std::mutex mu_;
  std::string advertise_;
  bool ready_ = false;
};

void Alternatives(const std::string& text, stt::AlternativeUpdate* update) { update->add_alternatives()->set_text(text); }

// Why a session's stream may not go on, as a status its client understands.
grpc::Status Refusal(SessionVerdict verdict) {
  const std::string text(SessionRefusalText(verdict));
  switch (verdict) {
    case SessionVerdict::kUnknown: return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, text);
    case SessionVerdict::kClosed: return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, text);
    case SessionVerdict::kLocal: return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, text);
    case SessionVerdict::kNoMinutes: return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, text);
    case SessionVerdict::kAllowed: break;
  }
  return grpc::Status::OK;
}

}  // namespace

class SpeechCall;

struct SpeechServer::State : std::enable_shared_from_this<SpeechServer::State> {
  SpeechServerOptions options;
  std::shared_ptr<Storage> storage;
  logger::KelvoranLogger* log = nullptr;
  audio::LocalToolkit* toolkit = nullptr;
  // Admissions, stream set-ups and session checks (database and model work).
  std::unique_ptr<RequestPool> work;
  // Decoding: a stream with audio waiting is queued here once.
  std::unique_ptr<RequestPool> decode;

  std::mutex mu;  // the registry and the watcher's stop
  std::map<std::string, std::set<std::shared_ptr<SpeechCall>>> calls;  // by session id
  std::size_t count = 0;
  std::condition_variable wake;
  bool stopping = false;
  std::thread watcher;

  std::unique_ptr<grpc::Service> recognizer;
  std::unique_ptr<Discovery> discovery;
  std::unique_ptr<grpc::Server> server;

  std::int64_t Now() const {
    if (options.clock) return options.clock();
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  // Takes a place for a stream of `session`, or says why there is none.
  std::optional<grpc::Status> Register(const std::string& session, const std::shared_ptr<SpeechCall>& call);
  void Unregister(const std::string& session, const std::shared_ptr<SpeechCall>& call);
  void Watch();
};

// One recognition stream. gRPC calls its reactions on its own threads; the
// decoder runs on the decode pool; the watcher may end it at any moment. All
// of it is guarded by one mutex, under which the stream's operations are
// started (gRPC runs a reaction on its own thread, never inside the start).
class SpeechCall final : public grpc::ServerBidiReactor<stt::StreamingRequest, stt::StreamingResponse>,
                         public std::enable_shared_from_this<SpeechCall> {
 public:
  SpeechCall(std::shared_ptr<SpeechServer::State> server, grpc::CallbackServerContext* context)
      : server_(std::move(server)), context_(context) {}

  // Right after creation: the stream keeps itself until gRPC is done with it.
  void Begin() {
    self_ = shared_from_this();
    std::string token;
    const auto& metadata = context_->client_metadata();
    if (auto it = metadata.find("authorization"); it != metadata.end()) {
      const std::string value(it->second.data(), it->second.size());
      if (value.starts_with("Bearer ")) token = value.substr(7);
    }
    auto self = shared_from_this();
    if (!server_->work->TryPost([self, token] { self->Admit(token); })) {
      End(grpc::Status(grpc::StatusCode::UNAVAILABLE, "Сервер распознавания перегружен. Попробуйте позже."));
    }
  }

  // Ends the stream with `status` as soon as no write is in flight; the audio
  // not yet decoded is dropped.
  void End(grpc::Status status) {
    std::lock_guard lock(mu_);
    pending_.clear();
    pending_bytes_ = 0;
    FinishWhenIdleLocked(std::move(status));
  }

  // Waiting on the client, which has sent nothing since before `cutoff`.
  bool SilentSince(Clock::time_point cutoff) {
    std::lock_guard lock(mu_);
    return !finished_ && reading_ && (phase_ == Phase::kOptions || phase_ == Phase::kStreaming) &&
           last_message_ < cutoff;
  }

  void OnReadDone(bool ok) override {
    std::lock_guard lock(mu_);
    reading_ = false;
    if (finished_) return;
    last_message_ = Clock::now();
    if (!ok) {  // the client has sent everything (or has gone)
      input_done_ = true;
      if (phase_ == Phase::kOptions) {
        return FinishWhenIdleLocked(grpc::Status(grpc::StatusCode::CANCELLED, "the stream ended before its options"));
      }
      return FinishWhenIdleLocked(grpc::Status::OK);
    }
    if (server_->options.on_request) server_->options.on_request(message_.SerializeAsString());
    if (phase_ == Phase::kOptions) return TakeOptionsLocked();
    if (!message_.has_chunk()) return ReadLocked();
    const auto& data = message_.chunk().data();
    ++chunks_;
    pending_bytes_ += data.size();
    pending_.emplace_back(data.begin(), data.end());
    ScheduleDecodeLocked();
    if (pending_bytes_ <= kMaxPendingBytes) ReadLocked();
  }

  void OnWriteDone(bool ok) override {
    std::lock_guard lock(mu_);
    writing_ = false;
    writes_.pop_front();
    if (!ok) {  // the client has gone
      writes_.clear();
      pending_.clear();
      pending_bytes_ = 0;
      return FinishWhenIdleLocked(grpc::Status(grpc::StatusCode::CANCELLED, "the client has gone"));
    }
    WriteNextLocked();
  }

  void OnCancel() override { End(grpc::Status(grpc::StatusCode::CANCELLED, "the client has gone")); }

  void OnDone() override {
    auto self = std::move(self_);  // the last thing this method lets go of
    std::string session;
    {
      std::lock_guard lock(mu_);
      done_ = true;
      if (stream_.stream != nullptr) audio::ReleaseOnDeviceStream(*server_->toolkit, stream_);
      decoder_.reset();
      session = session_id_;
    }
    if (!session.empty()) {
      server_->log->WithFields({{"session_id", session}, {"chunks", chunks_}}).Info("recognition stream closed");
      server_->Unregister(session, self);
    }
  }

 private:
  enum class Phase { kAdmitting, kOptions, kSettingUp, kStreaming };

  // On the work pool: the token must be an open remote session's with minutes left.
  void Admit(const std::string& token) {
    auto& server = *server_;
    auto session = token.empty() ? Result<std::optional<SessionRow>>(std::optional<SessionRow>())
                                 : server.storage->FindSessionByIamToken(HashToken(token));
    if (!session.ok()) return End(grpc::Status(grpc::StatusCode::INTERNAL, "the sessions cannot be read"));
    if (!*session || !(*session)->active) {
      server.log->Warning("recognition stream refused: no open session has that token");
      return End(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "the token does not belong to an open session"));
    }
    const SessionRow& row = **session;
    auto use = UseSession(*server.storage, row, std::nullopt, server.Now());
    if (!use.ok()) return End(grpc::Status(grpc::StatusCode::INTERNAL, "the sessions cannot be read"));
    if (use->verdict != SessionVerdict::kAllowed) {
      server.log->WithFields({{"session_id", row.id}, {"reason", SessionRefusalText(use->verdict)}})
          .Warning("recognition stream refused");
      return End(Refusal(use->verdict));
    }
    if (server.toolkit->Created() == nullptr && !server.toolkit->FindModel({})) {
      server.log->WithFields({{"session_id", row.id}}).Warning("recognition stream refused: no speech model is installed");
      return End(grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, kNoModel));
    }
    const auto self = shared_from_this();
    if (auto refused = server.Register(row.id, self)) {
      server.log->WithFields({{"session_id", row.id}, {"reason", refused->error_message()}})
          .Warning("recognition stream refused");
      return End(*refused);
    }
    std::unique_lock lock(mu_);
    if (finished_) {  // ended meanwhile (the client went): the place goes back at once
      lock.unlock();
      return server.Unregister(row.id, self);
    }
    session_id_ = row.id;
    phase_ = Phase::kOptions;
    ReadLocked();
  }

  // The first message: the session options.
  void TakeOptionsLocked() {
    if (!message_.has_session_options()) {
      return FinishWhenIdleLocked(
          grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "the first message must carry the session options"));
    }
    const auto& model = message_.session_options().recognition_model();
    const auto& raw = model.audio_format().raw_audio();
    if (!model.audio_format().has_raw_audio() || raw.audio_encoding() != stt::RawAudio::LINEAR16_PCM ||
        raw.sample_rate_hertz() != 16000 || raw.audio_channel_count() != 1) {
      return FinishWhenIdleLocked(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                                               "only raw LINEAR16_PCM audio at 16000 Hz with one channel is supported"));
    }
    // The server's parallelism is its streams: the toolkit decodes each on one thread.
    nlohmann::json options{{"languages", nlohmann::json::array()}, {"threads", 1}};
    for (const auto& l : model.language_restriction().language_code()) options["languages"].push_back(l);
    if (options["languages"].empty()) options["languages"].push_back("ru-RU");
    const auto pause = message_.session_options().eou_classifier().default_classifier().max_pause_between_words_hint_ms();
    if (pause > 0) options["pause"] = pause;
    phase_ = Phase::kSettingUp;
    // Loading the model the first time takes a while: not on gRPC's threads.
    auto self = shared_from_this();
    if (!server_->work->TryPost([self, options] { self->SetUp(options); })) {
      FinishWhenIdleLocked(grpc::Status(grpc::StatusCode::UNAVAILABLE, "Сервер распознавания перегружен. Попробуйте позже."));
    }
  }

  // On the work pool: the toolkit stream, then the first answer and the audio.
  void SetUp(const nlohmann::json& options) {
    auto opened = audio::OpenOnDeviceStream(options, *server_->toolkit);
    std::lock_guard lock(mu_);
    if (!opened.ok()) {
      server_->log->WithFields({{"session_id", session_id_}, {"error", opened.error()}}).Error("recognition cannot start");
      return FinishWhenIdleLocked(grpc::Status(grpc::StatusCode::UNAVAILABLE,
                                               "Модель распознавания речи на сервере не загрузилась: " +
                                                   opened.error().Message()));
    }
    stream_ = *opened;
    if (finished_ || done_) {
      audio::ReleaseOnDeviceStream(*server_->toolkit, stream_);
      return;
    }
    decoder_ = std::make_unique<audio::StreamDecoder>(stream_);
    server_->log->WithFields({{"session_id", session_id_}}).Info("recognition stream opened");
    stt::StreamingResponse working;
    working.mutable_status_code()->set_code_type(stt::WORKING);
    QueueWriteLocked(std::move(working));
    phase_ = Phase::kStreaming;
    ReadLocked();
  }

  // On the decode pool: everything received so far, then the results.
  void Decode() {
    std::vector<audio::RecognitionResult> results;
    for (;;) {
      std::deque<std::vector<std::uint8_t>> chunks;
      {
        std::lock_guard lock(mu_);
        if (finished_ || !decoder_ || pending_.empty()) {
          decoding_ = false;
          if (finish_status_) FinishWhenIdleLocked(*finish_status_);
          return;
        }
        chunks.swap(pending_);
        pending_bytes_ = 0;
        if (!reading_ && !input_done_) ReadLocked();  // reading had paused for the decoder
      }
      results.clear();
      for (const auto& chunk : chunks) decoder_->Feed(chunk, results);
      std::lock_guard lock(mu_);
      for (const auto& result : results) {
        if (!result.partial.text.empty()) {
          stt::StreamingResponse r;
          Alternatives(result.partial.text, r.mutable_partial());
          QueueWriteLocked(std::move(r));
        }
        const std::string& done =
            !result.final_refinement.text.empty() ? result.final_refinement.text : result.final.text;
        if (!done.empty()) {
          // As the cloud does: the final, then its normalized text.
          stt::StreamingResponse f;
          Alternatives(done, f.mutable_final());
          QueueWriteLocked(std::move(f));
          stt::StreamingResponse n;
          n.mutable_final_refinement()->set_final_index(finals_++);
          Alternatives(done, n.mutable_final_refinement()->mutable_normalized_text());
          QueueWriteLocked(std::move(n));
        }
      }
    }
  }

  void ScheduleDecodeLocked() {
    if (decoding_ || !decoder_) return;
    decoding_ = true;
    auto self = shared_from_this();
    if (!server_->decode->TryPost([self] { self->Decode(); })) {
      decoding_ = false;
      FinishWhenIdleLocked(grpc::Status(grpc::StatusCode::UNAVAILABLE, "Сервер распознавания перегружен. Попробуйте позже."));
    }
  }

  void ReadLocked() {
    if (reading_ || finished_ || input_done_) return;
    reading_ = true;
    last_message_ = Clock::now();  // the client's silence counts from here
    StartRead(&message_);
  }

  // Results go out unless the stream is being ended for a fault or a refusal.
  void QueueWriteLocked(stt::StreamingResponse r) {
    if (finished_ || (finish_status_ && !finish_status_->ok())) return;
    writes_.push_back(std::move(r));
    WriteNextLocked();
  }

  void WriteNextLocked() {
    if (writing_ || finished_) return;
    if (writes_.empty()) {
      if (finish_status_) FinishWhenIdleLocked(*finish_status_);
      return;
    }
    writing_ = true;
    StartWrite(&writes_.front());  // a deque keeps the front where it is while more are added
  }

  // Finishes once nothing is being written or decoded; the first status wins.
  void FinishWhenIdleLocked(grpc::Status status) {
    if (finished_) return;
    if (!finish_status_) finish_status_ = std::move(status);
    if (writing_ || decoding_) return;
    if (!writes_.empty() && finish_status_->ok()) return WriteNextLocked();  // what was recognized goes out first
    finished_ = true;
    Finish(*finish_status_);
  }

  std::shared_ptr<SpeechServer::State> server_;
  grpc::CallbackServerContext* context_;
  std::shared_ptr<SpeechCall> self_;  // until OnDone

  std::mutex mu_;
  Phase phase_ = Phase::kAdmitting;
  std::string session_id_;
  stt::StreamingRequest message_;
  std::deque<stt::StreamingResponse> writes_;
  std::deque<std::vector<std::uint8_t>> pending_;  // audio not yet decoded
  std::size_t pending_bytes_ = 0;
  audio::OnDeviceStream stream_;
  std::unique_ptr<audio::StreamDecoder> decoder_;
  std::optional<grpc::Status> finish_status_;
  Clock::time_point last_message_ = Clock::now();
  std::int64_t finals_ = 0;
  std::size_t chunks_ = 0;
  bool reading_ = false;
  bool writing_ = false;
  bool decoding_ = false;
  bool input_done_ = false;
  bool finished_ = false;
  bool done_ = false;
};

namespace {

class RecognizerService final : public stt::Recognizer::CallbackService {
 public:
  explicit RecognizerService(std::shared_ptr<SpeechServer::State> state) : state_(std::move(state)) {}

  grpc::ServerBidiReactor<stt::StreamingRequest, stt::StreamingResponse>* RecognizeStreaming(
      grpc::CallbackServerContext* context) override {
    auto call = std::make_shared<SpeechCall>(state_, context);
    call->Begin();
    return call.get();
  }

 private:
  std::shared_ptr<SpeechServer::State> state_;
};

}  // namespace

std::optional<grpc::Status> SpeechServer::State::Register(const std::string& session,
                                                          const std::shared_ptr<SpeechCall>& call) {
  std::lock_guard lock(mu);
  if (stopping) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "the server is stopping");
  auto& mine = calls[session];
  if (mine.size() >= options.max_streams_per_session) {
    if (mine.empty()) calls.erase(session);
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                        "Слишком много одновременных потоков распознавания для одной сессии");
  }
  if (count >= options.max_streams) {
    if (mine.empty()) calls.erase(session);
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "Сервер распознавания перегружен. Попробуйте позже.");
  }
  mine.insert(call);
  ++count;
  return std::nullopt;
}

void SpeechServer::State::Unregister(const std::string& session, const std::shared_ptr<SpeechCall>& call) {
  std::lock_guard lock(mu);
  auto it = calls.find(session);
  if (it == calls.end() || it->second.erase(call) == 0) return;
  --count;
  if (it->second.empty()) calls.erase(it);
}

void SpeechServer::State::Watch() {
  std::unique_lock lock(mu);
  while (!wake.wait_for(lock, options.check_interval, [this] { return stopping; })) {
    auto snapshot = calls;
    lock.unlock();
    const auto silent_before = Clock::now() - options.idle_limit;
    for (auto& [session, streams] : snapshot) {
      for (const auto& call : streams) {
        if (call->SilentSince(silent_before)) {
          log->WithFields({{"session_id", session}}).Warning("recognition stream ended: nothing received for too long");
          call->End(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED,
                                 "Поток распознавания закрыт: от клиента давно ничего не приходило"));
        }
      }
      // Each session is charged and checked once, whatever the number of its
      // streams; the check is the session's sign of life.
      auto check = [self = shared_from_this(), session, streams] {
        auto use = UseSession(*self->storage, session, self->Now());
        if (!use.ok()) {
          self->log->WithFields({{"session_id", session}, {"error", use.error()}}).Warning("cannot check a session");
          return;
        }
        if (use->verdict == SessionVerdict::kAllowed) return;
        self->log->WithFields({{"session_id", session}, {"reason", SessionRefusalText(use->verdict)}})
            .Info("recognition streams ended with their session");
        for (const auto& call : streams) call->End(Refusal(use->verdict));
      };
      work->TryPost(std::move(check));  // a full pool: checked next round
    }
    lock.lock();
  }
}

SpeechServer::SpeechServer(SpeechServerOptions options, std::shared_ptr<Storage> storage, logger::KelvoranLogger& log)
    : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  state_->storage = std::move(storage);
  state_->log = &log;
}

SpeechServer::~SpeechServer() { Stop(); }

Result<std::uint16_t> SpeechServer::Start() {
  std::shared_ptr<grpc::ServerCredentials> credentials;
  auto& st = *state_;
  const auto& o = st.options;
  if (!o.tls_cert_file.empty() || !o.tls_key_file.empty()) {
    auto cert = platform::ReadFile(o.tls_cert_file);
    auto key = platform::ReadFile(o.tls_key_file);
    if (!cert.ok()) return Error::Wrap("cannot read the recognition server's certificate: ", cert.error());
    if (!key.ok()) return Error::Wrap("cannot read the recognition server's key: ", key.error());
    grpc::SslServerCredentialsOptions ssl;
    ssl.pem_key_cert_pairs.push_back({*key, *cert});
    credentials = grpc::SslServerCredentials(ssl);
  } else {
    credentials = grpc::InsecureServerCredentials();
  }
  st.toolkit = o.toolkit != nullptr ? o.toolkit : &audio::LocalToolkit::Process();
  if (o.model_root) st.toolkit->SetModelRoot(*o.model_root);
  const unsigned processors = std::max(1u, static_cast<unsigned>(platform::AvailableProcessors()));
  st.work = std::make_unique<RequestPool>(4, 8192);
  st.decode = std::make_unique<RequestPool>(o.decode_threads > 0 ? o.decode_threads : processors, 1u << 20);
  st.recognizer = std::make_unique<RecognizerService>(state_);
  st.discovery = std::make_unique<Discovery>(o.advertise);
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort(o.host + ":" + std::to_string(o.port), credentials, &port);
  builder.RegisterService(st.recognizer.get());
  builder.RegisterService(st.discovery.get());
  // A connection with no call for ten minutes is closed (a desktop opens a new one when it needs it).
  builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS, 10 * 60 * 1000);
  st.server = builder.BuildAndStart();
  if (!st.server || port == 0) return Error("cannot listen for recognition on " + o.host + ":" + std::to_string(o.port));
  st.discovery->SetAddress(o.host + ":" + std::to_string(port));
  st.watcher = std::thread([state = state_] { state->Watch(); });
  return static_cast<std::uint16_t>(port);
}

// Looks the model up at each call, so the answer can change while the service runs. The model root
// from the options reaches the toolkit only in Start.
std::string SpeechServer::ModelToUse() const {
  const SpeechServerOptions& o = state_->options;
  audio::LocalToolkit& toolkit = o.toolkit != nullptr ? *o.toolkit : audio::LocalToolkit::Process();
  const auto model = toolkit.FindModel({"ru-RU"});
  return model ? model->name : "none";
}

std::size_t SpeechServer::Streams() const {
  std::lock_guard lock(state_->mu);
  return state_->count;
}

void SpeechServer::Stop() {
  auto& st = *state_;
  {
    std::lock_guard lock(st.mu);
    st.stopping = true;
  }
  st.wake.notify_all();
  if (st.watcher.joinable()) st.watcher.join();
  if (st.server) {
    // Every stream is ended (its client hears so) before the server goes.
    std::vector<std::shared_ptr<SpeechCall>> all;
    {
      std::lock_guard lock(st.mu);
      for (auto& [session, streams] : st.calls) all.insert(all.end(), streams.begin(), streams.end());
    }
    for (auto& call : all) call->End(grpc::Status(grpc::StatusCode::UNAVAILABLE, "the recognition server is stopping"));
    st.server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    st.server->Wait();
    st.server.reset();
  }
  if (st.work) st.work->Stop();
  if (st.decode) st.decode->Stop();
  // The service object holds the state its calls are made with: let go of it.
  st.recognizer.reset();
  st.discovery.reset();
}

}  // namespace kelvoran::service
