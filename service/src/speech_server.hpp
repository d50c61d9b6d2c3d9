// The recognition server: the streaming recognizer's gRPC protocol, backed by
// the program's own on-device recognizer, for conversations whose sessions
// were opened here. Endpoint discovery answers "ai-stt-v3" with this server's
// address (or the one it is told to advertise: a load balancer's). All streams
// share the one loaded model: the working folder's, else one installed in the
// service's model store (looked for at each stream until one has loaded, so a
// model installed while the service runs is used).
//
// No thread is spent on a stream: gRPC's callback interface reads and writes
// for every stream on its own few threads, the audio is decoded on a pool of
// one thread per processor, and one watcher looks after every stream. A
// stream is taken only for an open remote session whose owner has minutes;
// the session is charged as the stream goes on (it counts as the session's
// sign of life), and the stream is ended within seconds of its session ending
// (on any instance) or of its minutes running out. A stream that sends nothing
// for the idle limit is ended, and each session may hold only a few streams.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "logger/kelvoran_logger.hpp"
#include "storage.hpp"

namespace kelvoran::audio {
class LocalToolkit;
}

namespace kelvoran::service {

struct SpeechServerOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 8788;  // 0 picks a free one
  std::string tls_cert_file;  // both set: TLS
  std::string tls_key_file;
  // What endpoint discovery answers ("host:port"); empty: this server's own address.
  std::string advertise;
  // The service's model store (<data>/models); none: only the working folder's model.
  std::optional<std::filesystem::path> model_root;
  // The on-device toolkit whose model the streams share; none: the process's.
  audio::LocalToolkit* toolkit = nullptr;
  // What the server received, message by message, as serialized bytes (tests).
  std::function<void(const std::string& message)> on_request;
  // Seconds since the epoch (the sessions' clock); tests move it on.
  std::function<std::int64_t()> clock;
  std::chrono::milliseconds check_interval{2000};  // how often running streams' sessions are checked
  std::chrono::seconds idle_limit{30};             // a stream silent this long is ended
  std::size_t max_streams_per_session = 4;
  std::size_t max_streams = 2000;  // on this server
  unsigned decode_threads = 0;     // 0: one per processor
};

class SpeechServer {
 public:
  SpeechServer(SpeechServerOptions options, std::shared_ptr<Storage> storage, logger::KelvoranLogger& log);
  ~SpeechServer();
  SpeechServer(const SpeechServer&) = delete;
  SpeechServer& operator=(const SpeechServer&) = delete;

  // Listens; answers the bound port.
  Result<std::uint16_t> Start();
  void Stop();
  // The name of the model the next stream would use, or "none".
  std::string ModelToUse() const;
  // Streams running now.
  std::size_t Streams() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kelvoran::service
