#include "audio/yandex_recognizer.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "audio/speech_client.hpp"
#include "logger/kelvoran_logger.hpp"
#include "speechkit/stt/v3/stt.grpc.pb.h"

namespace kelvoran::audio {

namespace stt = speechkit::stt::v3;
using logger::Log;

namespace {

constexpr std::size_t kQueueCapacity = 100;
// The unfinished phrase kept for a stream that breaks off: at most 30 s of
// 16 kHz 16-bit audio; after a finished phrase, its last 400 ms (the pause
// that ended the phrase, and whatever of the next one came meanwhile).
constexpr std::size_t kMaxUnfinishedBytes = 30 * 16000 * 2;
constexpr std::size_t kTailAfterPhrase = 16000 * 2 * 400 / 1000;

// The first message of every stream.
stt::StreamingRequest SessionOptions(const std::vector<std::string>& languages, std::int64_t pause) {
  stt::StreamingRequest request;
  auto* model = request.mutable_session_options()->mutable_recognition_model();
  auto* raw = model->mutable_audio_format()->mutable_raw_audio();
  // Raw audio has no header, so these three fields are all the server knows of the format. Chunks
  // must therefore hold 16-bit mono samples at 16 kHz, which is 16000 * 2 = 32000 bytes for a
  // second of sound.
  raw->set_audio_encoding(stt::RawAudio::LINEAR16_PCM);
  raw->set_sample_rate_hertz(16000);
  raw->set_audio_channel_count(1);
  auto* normalization = model->mutable_text_normalization();
  normalization->set_text_normalization(stt::TextNormalizationOptions::TEXT_NORMALIZATION_ENABLED);
  normalization->set_profanity_filter(false);
  normalization->set_literature_text(true);
  auto* restriction = model->mutable_language_restriction();
  restriction->set_restriction_type(stt::LanguageRestrictionOptions::WHITELIST);
  for (const auto& language : languages) restriction->add_language_code(language);
  model->set_audio_processing_type(stt::RecognitionModelOptions::REAL_TIME);
  auto* eou = request.mutable_session_options()->mutable_eou_classifier()->mutable_default_classifier();
  eou->set_type(stt::DefaultEouClassifier::DEFAULT);
  eou->set_max_pause_between_words_hint_ms(pause);
  return request;
}

// Takes the first alternative of each event and leaves the other fields of the result at their
// defaults. The receiver in ConnectionLoop tests the same conditions before calling it, so a new
// kind of event must be added in both places.
RecognitionResult Convert(const stt::StreamingResponse& response) {
  RecognitionResult result;
  if (response.has_partial() && response.partial().alternatives_size() > 0) {
    result.partial.text = response.partial().alternatives(0).text();
  }
  if (response.has_final() && response.final().alternatives_size() > 0) {
    result.final.text = response.final().alternatives(0).text();
  }
  if (response.has_final_refinement() && response.final_refinement().normalized_text().alternatives_size() > 0) {
    result.final_refinement.text = response.final_refinement().normalized_text().alternatives(0).text();
  }
  return result;
}

// Waits `pause` or until `stop` is requested; false when stopped.
bool Pause(std::stop_token stop, std::chrono::milliseconds pause) {
  // Nobody else knows this mutex or condition variable, and the predicate stays false, so only the
  // timeout or the stop token ends the wait. wait_for returns false in both cases, which is why
  // the token is asked once more.
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  return !cv.wait_for(lock, stop, pause, [] { return false; }) && !stop.stop_requested();
}

}  // namespace

Result<std::unique_ptr<Recognizer>> YandexRecognizer::New(std::shared_ptr<CaptureStream> stream,
                                                          const nlohmann::json& options) {
  auto endpoint = ConfiguredSpeechEndpoint();
  if (!endpoint.ok()) return endpoint.error();
  // The TLS flag travels as the scheme of the address, so the configured endpoint passes through
  // the same parser as one given by hand.
  return New(std::move(stream), options, (endpoint->tls ? "grpcs://" : "grpc://") + endpoint->Address(), Timing{});
}

Result<std::unique_ptr<Recognizer>> YandexRecognizer::New(std::shared_ptr<CaptureStream> stream,
                                                          const nlohmann::json& options, const std::string& endpoint,
                                                          Timing timing) {
  const auto token = options.is_object() ? options.find("token") : options.end();
  // The object test comes first, so for options of another kind the iterator is never
  // dereferenced.
  if (!options.is_object() || token == options.end() || !token->is_string() || token->get<std::string>().empty()) {
    return Error("token обязателен");
  }
  std::vector<std::string> languages;
  if (const auto it = options.find("languages"); it != options.end() && it->is_array()) {
    // Entries that are not strings are skipped: ["ru-RU", 5] leaves one language. A list that ends
    // up empty is refused below, just like a missing one.
    for (const auto& l : *it) {
      if (l.is_string()) languages.push_back(l.get<std::string>());
    }
  }
  if (languages.empty()) return Error("languages обязателен");
  std::int64_t pause = 500;
  if (const auto it = options.find("pause"); it != options.end() && it->is_number()) {
    // A fraction is cut off, so 750.9 becomes 750. A missing value or one that is not a number
    // keeps the 500 above.
    pause = it->is_number_float() ? static_cast<std::int64_t>(it->get<double>()) : it->get<std::int64_t>();
  }

  RedirectGrpcLog();
  auto parsed = ParseSpeechEndpoint(endpoint);
  if (!parsed.ok()) return parsed.error();
  auto client = SpeechClient::Create(*parsed, timing.connect_limit);
  if (!client.ok()) return client.error();

  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<YandexRecognizer> r(new YandexRecognizer());
  r->languages_ = std::move(languages);
  r->eou_pause_ms_ = pause;
  r->source_ = std::move(stream);
  r->token_ = token->get<std::string>();
  r->timing_ = timing;
  r->sdk_ = std::move(*client);
  // Both queues exist before Start, so a caller may fetch ResultChan() and begin waiting on it
  // first.
  r->audio_chan_ = std::make_shared<Channel<AudioChunk>>(kQueueCapacity);
  r->result_chan_ = std::make_shared<ResultQueue>(kQueueCapacity);
  return std::unique_ptr<Recognizer>(std::move(r));
}

// The workers use `this`, so they must have finished before any member is destroyed. The stop
// request comes first, or the wait could last as long as the capture stream.
YandexRecognizer::~YandexRecognizer() {
  ctx_.request_stop();
  wg_.Wait();
}

void YandexRecognizer::Start() {
  // A second call does nothing, also after Stop: ctx_ cannot be reset, so a stopped recognizer
  // stays stopped. The flag is a plain bool, so calls must not overlap.
  if (started_) return;
  started_ = true;
  auto subscription = source_->Subscribe();
  // The workers ignore the token their group passes in; ctx_ is what ends them.
  wg_.Go([this, subscription](std::stop_token) { SubscribeAudio(subscription); });
  wg_.Go([this](std::stop_token) { ConnectionLoop(); });
}

// Only asks for the end and returns at once; the destructor is what waits for the workers.
void YandexRecognizer::Stop() { ctx_.request_stop(); }

void YandexRecognizer::SubscribeAudio(std::shared_ptr<AudioQueue> subscription) {
  // Ends with the subscription, or when the recognizer stops (its destructor never waits on a capture stream).
  const auto token = ctx_.get_token();
  while (auto item = subscription->Pop(token)) {
    if (item->IsError()) {
      Log().Error("Ошибка получения аудио: " + item->error->Message());
      continue;
    }
    if (!item->chunk) {
      Log().Error("Неверный тип аудио данных: <nil>");
      continue;
    }
    // Never waits: while no stream takes the audio, the oldest waiting chunk makes room.
    std::optional<AudioChunk> dropped;
    if (!audio_chan_->PushDroppingOldest(item->chunk, &dropped)) break;
    // This worker adds to the counter while the connection worker reads it, hence the atomic.
    // Relaxed order is enough because no other data depends on the value.
    if (dropped && *dropped) discarded_bytes_.fetch_add((*dropped)->size(), std::memory_order_relaxed);
  }
  // The sender still drains the chunks already queued, then gets an empty Pop and ends.
  audio_chan_->Close();
}

void YandexRecognizer::ReportFailing(const std::string& reason) {
  // A stop makes calls fail too, and those failures are no news for the user. Failures with
  // reasons A, A, B call the listener twice. The connection worker alone touches
  // reported_failure_, so it needs no lock, and the listener runs on that worker's thread.
  if (ctx_.stop_requested() || reported_failure_ == reason) return;
  reported_failure_ = reason;
  if (health_) health_(Error(reason));
}

void YandexRecognizer::ReportWorking() {
  // Without an earlier failure report there is nothing to take back, so a first connection that
  // succeeds at once is not announced.
  if (!reported_failure_) return;
  reported_failure_.reset();
  if (health_) health_(std::nullopt);
}

void YandexRecognizer::LogDiscarded() {
  // Reading and zeroing are one step, so bytes dropped at this very moment are counted for the
  // next log line instead of being lost.
  if (const auto n = discarded_bytes_.exchange(0, std::memory_order_relaxed); n > 0) {
    Log()
        .WithFields({{"bytes", n}})
        .Warning("No recognition stream: discarded " + std::to_string(n) + " bytes of audio");
  }
}

void YandexRecognizer::Remember(const AudioChunk& chunk) {
  if (!chunk) return;
  std::lock_guard lock(unfinished_mu_);
  unfinished_.push_back(chunk);
  unfinished_bytes_ += chunk->size();
  while (unfinished_bytes_ > kMaxUnfinishedBytes && !unfinished_.empty()) {
    unfinished_bytes_ -= unfinished_.front()->size();
    unfinished_.pop_front();
  }
}

void YandexRecognizer::PhraseFinished() {
  std::lock_guard lock(unfinished_mu_);
  while (!unfinished_.empty() && unfinished_bytes_ - unfinished_.front()->size() >= kTailAfterPhrase) {
    unfinished_bytes_ -= unfinished_.front()->size();
    unfinished_.pop_front();
  }
}

void YandexRecognizer::ConnectionLoop() {
  const auto ctx = ctx_.get_token();
  auto retry = timing_.first_retry;
  const auto options = SessionOptions(languages_, eou_pause_ms_);
  // After a failed attempt: wait, then try again, each wait twice the last.
  auto wait_before_retry = [&] {
    const bool go_on = Pause(ctx, retry);
    retry = std::min(retry * 2, timing_.max_retry);
    return go_on;
  };

  while (!ctx.stop_requested()) {
    // The stream token ends this stream's workers; cancelling the call itself
    // is separate, so that a stream the server ended still reports its status.
    std::stop_source stream_stop;
    grpc::ClientContext context;
    context.AddMetadata("authorization", "Bearer " + token_);
    std::stop_callback follow(ctx, [&] {
      stream_stop.request_stop();
      context.TryCancel();
    });

    grpc::Status discovery;
    auto channel = sdk_->RecognizerChannel(&discovery);
    if (!channel.ok()) {
      Log().Info("Ошибка создания потока распознавания: " + channel.error().Message());
      ReportFailing(discovery.ok() ? "Ошибка распознавания: " + channel.error().Message()
                                   : RecognitionFailureReason(discovery));
      if (!wait_before_retry()) break;
      continue;
    }
    auto stub = stt::Recognizer::NewStub(*channel);
    auto stream = stub->RecognizeStreaming(&context);
    if (!stream->Write(options)) {
      const auto status = stream->Finish();
      Log().Info("Ошибка отправки session options: " + StatusText(status));
      ReportFailing(RecognitionFailureReason(status));
      if (!wait_before_retry()) break;
      continue;
    }
    stt::StreamingResponse first;
    if (!stream->Read(&first)) {
      const auto status = stream->Finish();
      Log().Info("Ошибка получения результата распознавания: " + StatusText(status));
      ReportFailing(RecognitionFailureReason(status));
      if (!wait_before_retry()) break;
      continue;
    }
    Log().Info("Подключено к серверу распознавания");
    retry = timing_.first_retry;
    ReportWorking();
    LogDiscarded();

    // The workers of this stream; `ended` counts those that have finished.
    std::mutex m;
    std::condition_variable_any changed;
    int ended = 0;
    bool silent_end = false;
    bool receive_failed = false;
    bool send_failed = false;
    auto finish_worker = [&] {
      std::lock_guard lock(m);
      ++ended;
      changed.notify_all();
    };
    const auto stream_token = stream_stop.get_token();
    std::thread sender([&] {
      // The phrase a stream that broke off left unfinished goes first.
      while (!replay_.empty() && !stream_token.stop_requested()) {
        stt::StreamingRequest message;
        message.mutable_chunk()->set_data(replay_.front()->data(), replay_.front()->size());
        if (!stream->Write(message)) {
          if (!stream_token.stop_requested()) {
            std::lock_guard lock(m);
            send_failed = true;
          }
          stream_stop.request_stop();
          return finish_worker();
        }
        Remember(replay_.front());
        replay_.pop_front();
      }
      while (!stream_token.stop_requested()) {
        std::optional<AudioChunk> chunk = std::move(carried_);
        carried_.reset();
        if (!chunk) chunk = audio_chan_->Pop(stream_token);
        if (!chunk) break;
        stt::StreamingRequest message;
        message.mutable_chunk()->set_data((*chunk)->data(), (*chunk)->size());
        if (!stream->Write(message)) {
          carried_ = std::move(chunk);  // not sent: the next stream starts with it
          if (!stream_token.stop_requested()) {
            std::lock_guard lock(m);
            send_failed = true;
          }
          stream_stop.request_stop();
          break;
        }
        Remember(*chunk);
      }
      finish_worker();
    });
    std::atomic<bool> receiver_done{false};
    std::thread receiver([&] {
      stt::StreamingResponse response;
      while (stream->Read(&response)) {
        if (response.has_status_code() && response.status_code().code_type() == stt::CLOSED) {
          std::lock_guard lock(m);
          silent_end = true;
          break;
        }
        const bool has_result =
            (response.has_partial() && response.partial().alternatives_size() > 0) ||
            (response.has_final() && response.final().alternatives_size() > 0) ||
            (response.has_final_refinement() && response.final_refinement().normalized_text().alternatives_size() > 0);
        if (has_result && !result_chan_->Push(Convert(response), ctx)) break;
        if (response.has_final() || response.has_final_refinement()) PhraseFinished();
      }
      {
        std::lock_guard lock(m);
        if (!silent_end) receive_failed = true;
      }
      receiver_done = true;
      stream_stop.request_stop();
      finish_worker();
    });

    // The stream lives for its period, unless the recognizer stops or the
    // stream ends early (then the next one follows after the retry pause).
    {
      std::unique_lock lock(m);
      changed.wait_for(lock, ctx, timing_.period, [&] { return ended > 0; });
    }
    const bool ended_early = !ctx.stop_requested() && [&] {
      std::lock_guard lock(m);
      return ended > 0;
    }();
    // Our own end of the stream (its period, a stop, or the server's CLOSED) cancels the call.
    stream_stop.request_stop();
    bool closed = false;
    {
      std::lock_guard lock(m);
      closed = silent_end;
    }
    if (!ended_early || closed) context.TryCancel();
    sender.join();
    // A sender that failed means the call is over; a receiver still reading is not waited for long.
    if (!receiver_done) context.TryCancel();
    receiver.join();
    const auto status = stream->Finish();
    if (receive_failed) Log().Info("Ошибка получения результата распознавания: " + StatusText(status));
    if (send_failed) Log().Info("Ошибка отправки аудио чанка: " + StatusText(status));
    // A stream the server broke off is a failure; one the server closed, or that we
    // cancelled ourselves (its period, a stop, the end of the audio), is not. A stream
    // that ended before we cancelled anything was broken off, whatever its status says:
    // behind a load balancer a dead instance's streams end as CANCELLED.
    const bool broken_off = ended_early && !closed && !status.ok();
    if (broken_off) ReportFailing(RecognitionFailureReason(status));
    {
      // A stream broken off hands its unfinished phrase to the next (before
      // what it had still to replay itself); one that ended as planned does not.
      std::lock_guard lock(unfinished_mu_);
      if (broken_off) replay_.insert(replay_.begin(), unfinished_.begin(), unfinished_.end());
      unfinished_.clear();
      unfinished_bytes_ = 0;
    }
    if (ended_early && !wait_before_retry()) break;
  }
  LogDiscarded();
  result_chan_->Close();
  sdk_.reset();  // the client and its connection are released once the recognizer has stopped
}

}  // namespace kelvoran::audio
