// The recognition server: the streaming recognizer's gRPC protocol, backed by
// the program's own on-device recognizer, for conversations whose sessions
// were opened here. Endpoint discovery answers "ai-stt-v3" with this server's
// own address. All streams share the one loaded model: the working folder's,
// else one installed in the service's model store (looked for at each stream
// until one has loaded, so a model installed while the service runs is used).
#pragma once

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
  // The service's model store (<data>/models); none: only the working folder's model.
  std::optional<std::filesystem::path> model_root;
  // The on-device toolkit whose model the streams share; none: the process's.
  audio::LocalToolkit* toolkit = nullptr;
  // What the server received, message by message, as serialized bytes (tests).
  std::function<void(const std::string& message)> on_request;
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

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace kelvoran::service
