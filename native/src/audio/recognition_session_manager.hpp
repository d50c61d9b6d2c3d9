// RecognitionSessionManager: live recognition sessions by id. A session opens a
// device's capture stream, feeds it to one recognizer, optionally records it to
// a WAV file, and hands every result to the caller's callback.
//
// Options of a session besides its recognizer's: "file" (a WAV recording),
// "followDefault" (the stream moves to the system's new default device),
// "echoReference" (a loopback device id: the microphone's audio passes echo
// suppression against it before anything hears it; "echoReferenceFollowsDefault"
// for a reference that follows the default output).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>

#include "audio/audio_provider.hpp"
#include "audio/audio_recorder.hpp"
#include "audio/recognition_result.hpp"
#include "core/result.hpp"

namespace kelvoran::audio {

// Called one call at a time per session, on the session's own worker:
// - (session id, result, none) for each result;
// - (session id, none, error) when the session's device could not be opened
//   (the session is then stopped); when its device went away, and when its
//   recognizer starts failing or its reason changes (the session goes on: the
//   device is taken again when it is back, the recognizer keeps trying);
// - (session id, none, none) when a device that had gone is back, and when a
//   recognizer that had failed recognises again;
// - (none, none, error) when finishing the recording failed on stop.
using CallbackFunc =
    std::function<void(const std::optional<std::string>& id, const std::optional<RecognitionResult>& result,
                       const std::optional<Error>& error)>;

// The session's level, five times a second and at once when the sound stops
// or starts: the loudness of what its recognizer hears, in dBFS (-90 for
// silence), and whether it has gone quiet (no speech for 100 ms).
using LevelFunc = std::function<void(const std::string& id, double dbfs, bool quiet)>;

// Creates the recognizer of a type ("yandex" selects the cloud one; any other
// text the on-device one) over a capture stream with the session's options.
using RecognizerFactory = std::function<Result<std::unique_ptr<Recognizer>>(
    const std::string& type, std::shared_ptr<CaptureStream> stream, const nlohmann::json& options)>;

// The type of the cloud recognizer.
inline constexpr const char* kCloudRecognizerType = "yandex";

// The recognizers of this module alone: the on-device one for every type but
// the cloud one, which it refuses. The program's factory, with the cloud one,
// is StandardRecognizerFactory (audio/standard_recognizers.hpp).
RecognizerFactory DefaultRecognizerFactory();

class Session {
 public:
  ~Session();
  // Stops the session: dispose the forwarding, cancel the token, stop the
  // recognizer, then stop the recorder (its error goes to the callback).
  void Stop();
  const std::string& Id() const { return id_; }

 private:
  friend class RecognitionSessionManager;
  std::string id_;
  std::stop_source ctx_;
  std::function<void()> observable_cancel_;
  std::shared_ptr<CaptureStream> stream_;  // what the recognizer hears
  std::shared_ptr<CaptureStream> device_;  // the device's own stream (the same one without echo suppression)
  std::shared_ptr<CaptureStream> reference_;  // the speakers' loopback, with echo suppression
  std::vector<std::function<void()>> input_cancels_;
  std::jthread level_;
  std::unique_ptr<Recognizer> recognizer_;
  std::unique_ptr<AudioRecorder> recorder_;
  CallbackFunc callback_;
  std::thread pump_;
};

// Stops, on a worker of its own, the sessions that ended by themselves (their
// device failed): a session's own worker cannot stop it.
class SessionReaper {
 public:
  explicit SessionReaper(std::function<void(const std::string&)> stop);
  ~SessionReaper();
  void Stop(std::string id);

 private:
  std::function<void(const std::string&)> stop_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::string> ids_;
  std::jthread worker_;
};

class RecognitionSessionManager {
 public:
  RecognitionSessionManager(std::shared_ptr<AudioProvider> provider, RecognizerFactory factory,
                            CaptureFormat format = kSessionFormat);
  ~RecognitionSessionManager();

  struct Started {
    std::string id;
    std::function<void()> stop;  // does what StopSession(id) does
  };
  Result<Started> StartSession(const std::string& recognizer_type, const std::string& device_id, CallbackFunc callback,
                               const nlohmann::json& options, LevelFunc level = {});
  // Stops and forgets the session; an unknown id does nothing.
  void StopSession(const std::string& id);
  void StopAllSessions();
  std::size_t SessionCount() const;

  // "<nanoseconds since the epoch>-<16 lowercase hex digits of a 63-bit random number>".
  static std::string NewSessionId();

 private:
  std::shared_ptr<AudioProvider> provider_;
  RecognizerFactory factory_;
  CaptureFormat format_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  SessionReaper reaper_{[this](const std::string& id) { StopSession(id); }};  // last: it goes first
};

}  // namespace kelvoran::audio
