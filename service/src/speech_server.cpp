/*
 * Serves streaming speech recognition over gRPC, together with the discovery call that tells
 * clients where to find it. Start builds the credentials, registers both services and publishes
 * the bound port to discovery. Each stream is then checked for its token, model and audio format
 * before a recognizer is made for it. From there the handler's thread feeds audio into a queue
 * while a second thread sends results back, and both are finished before the call returns. The
 * streams share one toolkit and its model.
 */
#include "speech_server.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "audio/capture_stream.hpp"
#include "audio/local_recognizer.hpp"
#include "platform/file.hpp"
#include "security.hpp"
#include "speechkit/stt/v3/stt.grpc.pb.h"
#include "yandex/cloud/endpoint/api_endpoint.grpc.pb.h"

namespace kelvoran::service {

namespace stt = speechkit::stt::v3;
namespace endpoint = yandex::cloud::endpoint;

namespace {

// gRPC threads may call List while Start is still storing the port, so the port is atomic and 0
// means not known yet.
class Discovery final : public endpoint::ApiEndpointService::Service {
 public:
  explicit Discovery(std::string host) : host_(std::move(host)) {}
  // Set as soon as the listener is bound (a port 0 is known only then).
  void SetPort(int port) { port_ = port; }
  grpc::Status List(grpc::ServerContext*, const endpoint::ListApiEndpointsRequest*,
                    endpoint::ListApiEndpointsResponse* response) override {
    // Covers the short time between the server's start and SetPort: the client is told to come
    // back instead of getting an address with port 0.
    if (port_.load() == 0) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "starting");
    auto* e = response->add_endpoints();
    e->set_id("ai-stt-v3");
    e->set_address(host_ + ":" + std::to_string(port_.load()));
    return grpc::Status::OK;
  }

 private:
  std::string host_;
  std::atomic<int> port_{0};
};

void Alternatives(const std::string& text, stt::AlternativeUpdate* update) { update->add_alternatives()->set_text(text); }

constexpr const char* kNoModel =
    "На сервере не установлена модель распознавания речи. Администратор устанавливает её командой: "
    "kelvoran-service model install ru-small";

}  // namespace

// One instance serves all streams at once. What belongs to a single stream lives in the local
// variables of RecognizeStreaming; the members are set once in the constructor and shared.
class RecognizerService final : public stt::Recognizer::Service {
 public:
  RecognizerService(std::shared_ptr<Storage> storage, logger::KelvoranLogger& log, audio::LocalToolkit& toolkit,
                    std::function<void(const std::string&)> on_request)
      : storage_(std::move(storage)), log_(log), toolkit_(toolkit), on_request_(std::move(on_request)) {}

  grpc::Status RecognizeStreaming(grpc::ServerContext* context,
                                  grpc::ServerReaderWriter<stt::StreamingResponse, stt::StreamingRequest>* stream) override {
    // The caller: the recognition token of an open session.
    std::string token;
    const auto& metadata = context->client_metadata();
    if (auto it = metadata.find("authorization"); it != metadata.end()) {
      // Metadata values are not NUL-terminated, so the length is passed along. "Bearer abc" gives
      // "abc"; a value without that exact prefix leaves the token empty.
      const std::string value(it->second.data(), it->second.size());
      if (value.starts_with("Bearer ")) token = value.substr(7);
    }
    // An empty token skips the lookup and counts as no session. A storage failure is kept apart
    // from it: the client gets INTERNAL and not a refusal of its token.
    auto session = token.empty() ? Result<std::optional<SessionRow>>(std::optional<SessionRow>())
                                 : storage_->FindSessionByIamToken(HashToken(token));
    if (!session.ok()) return grpc::Status(grpc::StatusCode::INTERNAL, "the sessions cannot be read");
    if (!*session || !(*session)->active) {
      log_.Warning("recognition stream refused: no open session has that token");
      return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "the token does not belong to an open session");
    }
    const std::string session_id = (*session)->id;
    audio::LocalToolkit& toolkit = toolkit_;
    // Once a model has been loaded there is no need to search. Until then each stream looks again.
    if (toolkit.Created() == nullptr && !toolkit.FindModel({})) {
      log_.WithFields({{"session_id", session_id}}).Warning("recognition stream refused: no speech model is installed");
      return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, kNoModel);
    }

    stt::StreamingRequest first;
    if (!stream->Read(&first)) return grpc::Status(grpc::StatusCode::CANCELLED, "the stream ended before its options");
    // The hook sees the message before it is checked, so refused ones are reported too.
    if (on_request_) on_request_(first.SerializeAsString());
    if (!first.has_session_options()) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "the first message must carry the session options");
    }
    const auto& model = first.session_options().recognition_model();
    const auto& raw = model.audio_format().raw_audio();
    // The format is not passed on to the recognizer, which gets only languages and a pause, so
    // audio of another kind must be refused here.
    if (!model.audio_format().has_raw_audio() || raw.audio_encoding() != stt::RawAudio::LINEAR16_PCM ||
        raw.sample_rate_hertz() != 16000 || raw.audio_channel_count() != 1) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                          "only raw LINEAR16_PCM audio at 16000 Hz with one channel is supported");
    }
    nlohmann::json options{{"languages", nlohmann::json::array()}};
    for (const auto& l : model.language_restriction().language_code()) options["languages"].push_back(l);
    if (options["languages"].empty()) options["languages"].push_back("ru-RU");
    // Unset protobuf messages read as their defaults, so a client that sent no classifier gives 0
    // here. The key is then left out and the recognizer's own pause applies.
    const auto pause = first.session_options().eou_classifier().default_classifier().max_pause_between_words_hint_ms();
    if (pause > 0) options["pause"] = pause;

    // Audio travels from this queue through the capture stream to the recognizer. The handler
    // keeps `source` to push chunks and to close it at the end.
    auto source = std::make_shared<audio::AudioQueue>(audio::CaptureStream::kSourceCapacity);
    auto capture = std::make_shared<audio::CaptureStream>(source);
    auto recognizer = audio::LocalRecognizer::New(capture, options, toolkit);
    if (!recognizer.ok()) {
      log_.WithFields({{"session_id", session_id}, {"error", recognizer.error()}}).Error("recognition cannot start");
      return grpc::Status(grpc::StatusCode::UNAVAILABLE,
                          "Модель распознавания речи на сервере не загрузилась: " + recognizer.error().Message());
    }
    log_.WithFields({{"session_id", session_id}}).Info("recognition stream opened");

    // gRPC allows one read and one write at the same time on a stream, but not two writes.
    std::mutex write_mutex;
    auto write = [&](const stt::StreamingResponse& r) {
      std::lock_guard lock(write_mutex);
      return stream->Write(r);
    };
    {
      stt::StreamingResponse working;
      working.mutable_status_code()->set_code_type(stt::WORKING);
      // The recognizer has not been started and no thread exists yet, so leaving here needs no
      // teardown.
      if (!write(working)) return grpc::Status(grpc::StatusCode::CANCELLED, "the client has gone");
    }

    (*recognizer)->Start();
    auto dispose = capture->Connect();
    auto results = (*recognizer)->ResultChan();
    // Sends results while the handler is blocked in Read. It ends when the channel gives no
    // further result or when a write fails because the client has gone.
    std::thread writer([&] {
      std::int64_t finals = 0;
      while (auto result = results->Pop()) {
        stt::StreamingResponse r;
        // One result may carry both a partial and a final text; the partial is then sent first.
        if (!result->partial.text.empty()) {
          Alternatives(result->partial.text, r.mutable_partial());
          if (!write(r)) break;
        }
        // The refined text is preferred, and the plain final stands in when there is none. The
        // same text goes into both messages below.
        const std::string& done = !result->final_refinement.text.empty() ? result->final_refinement.text : result->final.text;
        if (!done.empty()) {
          // As the cloud does: the final, then its normalized text.
          stt::StreamingResponse f;
          Alternatives(done, f.mutable_final());
          stt::StreamingResponse n;
          // The index ties the refinement to its final: the first final sent is 0, the next 1.
          // Results without final text do not use up a number, so the count stays in step with
          // what the client received.
          n.mutable_final_refinement()->set_final_index(finals++);
          Alternatives(done, n.mutable_final_refinement()->mutable_normalized_text());
          if (!write(f) || !write(n)) break;
        }
      }
    });

    stt::StreamingRequest message;
    std::size_t chunks = 0;
    // Read fails when the client has finished sending or the call is cancelled; both lead to the
    // same teardown below.
    while (stream->Read(&message)) {
      if (on_request_) on_request_(message.SerializeAsString());
      // Messages that carry something other than audio are passed over without ending the stream.
      if (!message.has_chunk()) continue;
      const auto& data = message.chunk().data();
      ++chunks;
      // The bytes are copied because `message` is reused by the next Read. A refused push means
      // the queue takes no more audio, so reading stops.
      if (!source->Push(audio::AudioItem::Chunk(std::vector<std::uint8_t>(data.begin(), data.end())))) break;
    }
    // The order matters: the queue is closed first so that no more audio comes, then the
    // recognizer is stopped and the capture disconnected.
    source->Close();
    (*recognizer)->Stop();
    dispose();
    // The writer uses `stream`, the mutex and other locals by reference, so it must end before the
    // call returns. Results still in the channel are sent during this wait.
    writer.join();
    log_.WithFields({{"session_id", session_id}, {"chunks", chunks}}).Info("recognition stream closed");
    return grpc::Status::OK;
  }

 private:
  std::shared_ptr<Storage> storage_;
  logger::KelvoranLogger& log_;
  audio::LocalToolkit& toolkit_;
  std::function<void(const std::string&)> on_request_;
};

// gRPC keeps plain pointers to the two services. `server` is declared last and so destroyed first,
// before the services it calls.
struct SpeechServer::State {
  SpeechServerOptions options;
  std::shared_ptr<Storage> storage;
  logger::KelvoranLogger* log;
  std::unique_ptr<RecognizerService> recognizer;
  std::unique_ptr<Discovery> discovery;
  std::unique_ptr<grpc::Server> server;
};

SpeechServer::SpeechServer(SpeechServerOptions options, std::shared_ptr<Storage> storage, logger::KelvoranLogger& log)
    : state_(std::make_unique<State>()) {
  state_->options = std::move(options);
  state_->storage = std::move(storage);
  state_->log = &log;
}

SpeechServer::~SpeechServer() { Stop(); }

Result<std::uint16_t> SpeechServer::Start() {
  std::shared_ptr<grpc::ServerCredentials> credentials;
  const auto& o = state_->options;
  // Either file name alone selects TLS. A file that cannot be read ends the start with an error,
  // so a half-filled configuration does not fall back to plain text.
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
  audio::LocalToolkit& toolkit = o.toolkit != nullptr ? *o.toolkit : audio::LocalToolkit::Process();
  // Set before the server is built, so the first stream already searches the right folder.
  if (o.model_root) toolkit.SetModelRoot(*o.model_root);
  state_->recognizer = std::make_unique<RecognizerService>(state_->storage, *state_->log, toolkit, o.on_request);
  state_->discovery = std::make_unique<Discovery>(o.host);
  int port = 0;
  grpc::ServerBuilder builder;
  // BuildAndStart writes the bound port into `port`, which may differ from the requested one when
  // that is 0. It stays 0 when the address cannot be bound, and the check below relies on that.
  builder.AddListeningPort(o.host + ":" + std::to_string(o.port), credentials, &port);
  builder.RegisterService(state_->recognizer.get());
  builder.RegisterService(state_->discovery.get());
  state_->server = builder.BuildAndStart();
  if (!state_->server || port == 0) return Error("cannot listen for recognition on " + o.host + ":" + std::to_string(o.port));
  state_->discovery->SetPort(port);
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

void SpeechServer::Stop() {
  if (state_ && state_->server) {
    // Open streams get two seconds to finish; after that gRPC cancels them, their Read fails and
    // each handler goes through its own teardown.
    state_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    state_->server->Wait();
    // Clearing the pointer makes a second Stop, such as the destructor's, do nothing.
    state_->server.reset();
  }
}

}  // namespace kelvoran::service
