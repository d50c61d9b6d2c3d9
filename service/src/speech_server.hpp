// The recognition server: the streaming recognizer's gRPC protocol, backed by
// the program's own on-device recognizer, for conversations whose sessions
// were opened here. Endpoint discovery answers "ai-stt-v3" with this server's
// own address. All streams share the one loaded model.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/result.hpp"
#include "logger/kelvoran_logger.hpp"
#include "storage.hpp"

namespace kelvoran::service {

struct SpeechServerOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 8788;  // 0 picks a free one
  std::string tls_cert_file;  // both set: TLS
  std::string tls_key_file;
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

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace kelvoran::service
