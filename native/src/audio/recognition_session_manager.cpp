#include "audio/recognition_session_manager.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <random>
#include <utility>

#include "audio/capture_format.hpp"
#include "audio/echo_cancelling_stream.hpp"
#include "audio/local_recognizer.hpp"
#include "audio/quiet_detector.hpp"
#include "logger/kelvoran_logger.hpp"

namespace kelvoran::audio {

namespace {

std::string InitErrorPrefix(const std::string& type) {
  return type == kCloudRecognizerType ? "ошибка инициализации YandexRecognizer: " : "ошибка инициализации LocalRecognizer: ";
}

// What a session's recognizer said of its health, waiting for the session's
// pump: the pump delivers it among the results, so that the callbacks of one
// session never overlap and none comes after the session stopped.
class HealthNews {
 public:
  void Add(std::optional<Error> news) {
    std::lock_guard lock(mu_);
    pending_.push_back(std::move(news));
    wake_.request_stop();
  }
  // The news so far; news that comes later cancels `wait`.
  std::deque<std::optional<Error>> Take(std::stop_source wait) {
    std::lock_guard lock(mu_);
    wake_ = std::move(wait);
    return std::exchange(pending_, {});
  }

 private:
  std::mutex mu_;
  std::deque<std::optional<Error>> pending_;
  std::stop_source wake_{std::nostopstate};
};

bool Flag(const nlohmann::json& options, const char* key) {
  if (!options.is_object()) return false;
  const auto it = options.find(key);
  return it != options.end() && it->is_boolean() && it->get<bool>();
}

// The loudness of a stream, a window at a time, and each moment it goes quiet
// or sound begins, until it ends or `stop`.
void MeasureLevel(std::shared_ptr<AudioQueue> in, std::stop_token stop, const std::string& id, const LevelFunc& level) {
  constexpr std::size_t kWindow = 16000 / 5;  // 200 ms
  constexpr std::size_t kFrame = QuietDetector::kFrameSamples;
  QuietDetector quiet;
  std::int16_t frame[kFrame];
  std::size_t in_frame = 0;
  double sum = 0;
  std::size_t n = 0;
  while (auto item = in->Pop(stop)) {
    if (!item->chunk) continue;
    const auto& b = *item->chunk;
    for (std::size_t i = 0; i + 1 < b.size(); i += 2) {
      const auto v = S16Sample(&b[i]);
      sum += static_cast<double>(v) * v;
      ++n;
      frame[in_frame++] = v;
      if (in_frame == kFrame) {
        in_frame = 0;
        if (quiet.Add(frame)) level(id, Dbfs(sum, n), quiet.Quiet());  // told at once
      }
      if (n < kWindow) continue;
      level(id, Dbfs(sum, n), quiet.Quiet());
      sum = 0;
      n = 0;
    }
  }
}

}  // namespace

RecognizerFactory DefaultRecognizerFactory() {
  return [](const std::string& type, std::shared_ptr<CaptureStream> stream,
            const nlohmann::json& options) -> Result<std::unique_ptr<Recognizer>> {
    if (type == kCloudRecognizerType) return Error("the cloud recognizer is not part of this factory");
    return LocalRecognizer::New(std::move(stream), options);
  };
}

std::string RecognitionSessionManager::NewSessionId() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::uint64_t r;
  {
    std::lock_guard lock(mu);
    r = rng() & 0x7fffffffffffffffULL;
  }
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%lld-%016llx", static_cast<long long>(ns), static_cast<unsigned long long>(r));
  return buf;
}

RecognitionSessionManager::RecognitionSessionManager(std::shared_ptr<AudioProvider> provider, RecognizerFactory factory,
                                                     CaptureFormat format)
    : provider_(std::move(provider)), factory_(std::move(factory)), format_(format) {}

RecognitionSessionManager::~RecognitionSessionManager() { StopAllSessions(); }

Result<RecognitionSessionManager::Started> RecognitionSessionManager::StartSession(const std::string& recognizer_type,
                                                                                   const std::string& device_id,
                                                                                   CallbackFunc callback,
                                                                                   const nlohmann::json& options,
                                                                                   LevelFunc level) {
  std::string file;
  if (options.is_object()) {
    if (const auto it = options.find("file"); it != options.end() && it->is_string()) file = it->get<std::string>();
  }

  auto session = std::make_shared<Session>();
  session->callback_ = std::move(callback);
  session->device_ = provider_->GetAudioObservable(session->ctx_.get_token(), device_id, format_,
                                                   CaptureOptions{Flag(options, "followDefault")});
  session->stream_ = session->device_;
  // Echo suppression: what the speakers play is taken out of the microphone.
  std::string reference;
  if (options.is_object()) {
    if (const auto it = options.find("echoReference"); it != options.end() && it->is_string()) reference = *it;
  }
  if (!reference.empty()) {
    auto suppressor = NewWebRtcEchoSuppressor();
    if (!suppressor.ok()) {
      logger::Log().WithFields({{"error", suppressor.error()}}).Warning("Echo suppression is off for this session");
    } else {
      session->reference_ = provider_->GetAudioObservable(session->ctx_.get_token(), reference, format_,
                                                          CaptureOptions{Flag(options, "echoReferenceFollowsDefault")});
      // Told when something changed: the delay found (or moved by 20 ms), the reference cut back or late.
      session->stream_ = CancelEcho(session->device_, session->reference_, std::move(*suppressor),
                                    [told = EchoStats{}](const EchoStats& s) mutable {
                                      if (s.delay_found == told.delay_found && std::abs(s.delay_ms - told.delay_ms) < 20 &&
                                          s.trimmed == told.trimmed && s.ran_dry == told.ran_dry) {
                                        return;
                                      }
                                      told = s;
                                      logger::Log()
                                          .WithFields({{"delay_ms", s.delay_ms}, {"delay_found", s.delay_found},
                                                       {"trimmed", s.trimmed}, {"ran_dry", s.ran_dry}})
                                          .Info("Echo suppression");
                                    });
    }
  }

  auto recognizer = factory_(recognizer_type, session->stream_, options);
  if (!recognizer.ok()) {
    session->ctx_.request_stop();
    return Error::Wrap(InitErrorPrefix(recognizer_type), recognizer.error());
  }
  session->recognizer_ = std::move(*recognizer);

  if (!file.empty()) {
    auto recorder = AudioRecorder::New(format_, session->stream_, file);
    if (!recorder.ok()) {
      session->recognizer_->Stop();
      session->ctx_.request_stop();
      return Error::Wrap("ошибка инициализации AudioRecorder: ", recorder.error());
    }
    session->recorder_ = std::move(*recorder);
    session->recorder_->Start();
  }

  auto news = std::make_shared<HealthNews>();
  session->recognizer_->OnHealth([news](const std::optional<Error>& failing) { news->Add(failing); });
  // The device's going and coming reach the callback as the recognizer's health does.
  session->device_->OnDevicePresence([news](const DevicePresence& p) {
    news->Add(p.present ? std::nullopt : std::optional<Error>(Error(p.reason)));
  });
  session->recognizer_->Start();
  session->id_ = NewSessionId();
  if (level) {
    session->level_ = std::jthread([in = session->stream_->Subscribe(), id = session->id_, level](std::stop_token stop) {
      MeasureLevel(in, stop, id, level);
    });
  }
  // A device that cannot be opened or goes away ends the session: the pump
  // reports the error and the reaper stops the session.
  struct Failure {
    std::mutex mu;
    std::optional<Error> error;
    std::stop_source wake;
  };
  auto failure = std::make_shared<Failure>();
  session->stream_->OnFailure([failure](const Error& e) {
    {
      std::lock_guard lock(failure->mu);
      if (!failure->error) failure->error = e;
    }
    failure->wake.request_stop();
  });
  session->observable_cancel_ = session->stream_->Connect();
  // The inputs of echo suppression run once what hears them is in place.
  if (session->stream_ != session->device_) {
    session->input_cancels_.push_back(session->device_->Connect());
    session->input_cancels_.push_back(session->reference_->Connect());
  }

  // The result pump: results reach the callback one at a time, in order. It is
  // started under the lock that registers the session, so whoever takes the
  // session out of the registry (a stop, the reaper) sees its pump.
  auto results = session->recognizer_->ResultChan();
  std::lock_guard lock(mu_);
  sessions_[session->id_] = session;
  session->pump_ = std::thread([this, results, failure, news, ctx = session->ctx_.get_token(), cb = session->callback_,
                                id = session->id_] {
    const auto ended = [&] { return ctx.stop_requested() || failure->wake.stop_requested(); };
    // Each round waits for a result, the recognizer's news, a stop or a failed device.
    while (true) {
      std::stop_source round;
      std::stop_callback on_ctx(ctx, [&] { round.request_stop(); });
      std::stop_callback on_failure(failure->wake.get_token(), [&] { round.request_stop(); });
      const auto told = news->Take(round);
      if (ended()) break;
      for (const auto& failing : told) {
        if (cb) cb(id, std::nullopt, failing);
      }
      if (auto r = results->Pop(round.get_token())) {
        if (cb) cb(id, *r, std::nullopt);
        continue;
      }
      if (ended() || !round.stop_requested()) break;  // stopped, or the recognizer closed its results
    }
    std::optional<Error> error;
    {
      std::lock_guard lock(failure->mu);
      error = failure->error;
    }
    if (!error || ctx.stop_requested()) return;
    if (cb) cb(id, std::nullopt, *error);
    reaper_.Stop(id);
  });

  const std::string id = session->id_;
  return Started{id, [this, id] { StopSession(id); }};
}

void RecognitionSessionManager::StopSession(const std::string& id) {
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(mu_);
    const auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    session = std::move(it->second);
    sessions_.erase(it);
  }
  session->Stop();
}

void RecognitionSessionManager::StopAllSessions() {
  std::map<std::string, std::shared_ptr<Session>> all;
  {
    std::lock_guard lock(mu_);
    all.swap(sessions_);
  }
  for (auto& [id, s] : all) s->Stop();
}

std::size_t RecognitionSessionManager::SessionCount() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

SessionReaper::SessionReaper(std::function<void(const std::string&)> stop)
    : stop_(std::move(stop)), worker_([this](std::stop_token token) {
        std::unique_lock lock(mu_);
        while (cv_.wait(lock, token, [&] { return !ids_.empty(); })) {
          const std::string id = std::move(ids_.front());
          ids_.pop_front();
          lock.unlock();
          stop_(id);
          lock.lock();
        }
      }) {}

SessionReaper::~SessionReaper() {
  worker_.request_stop();
  worker_.join();
}

void SessionReaper::Stop(std::string id) {
  std::lock_guard lock(mu_);
  ids_.push_back(std::move(id));
  cv_.notify_one();
}

Session::~Session() {
  if (!pump_.joinable()) return;
  ctx_.request_stop();
  // A callback that stopped its own session lets go of it on the pump itself.
  if (pump_.get_id() == std::this_thread::get_id()) {
    pump_.detach();
  } else {
    pump_.join();
  }
}

void Session::Stop() {
  if (observable_cancel_) observable_cancel_();
  for (auto& cancel : input_cancels_) cancel();
  if (level_.joinable()) {
    level_.request_stop();
    level_.join();
  }
  ctx_.request_stop();
  if (recognizer_) recognizer_->Stop();
  if (pump_.joinable() && pump_.get_id() != std::this_thread::get_id()) pump_.join();
  if (recorder_) {
    if (auto s = recorder_->Stop(); !s.ok() && callback_) {
      callback_(std::nullopt, std::nullopt, Error::Wrap("Ошибка остановки AudioRecorder: ", s.error()));
    }
  }
}

}  // namespace kelvoran::audio
