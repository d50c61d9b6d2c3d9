// The streaming recognizer's client side: where the recognizer is (the
// discovery endpoint of the build, or KELVORAN_SPEECH_ENDPOINT), how it is
// reached (TLS with the system's roots and KELVORAN_SPEECH_ROOTS, or plain
// text on loopback only), and the channel to it.
#pragma once

#include <chrono>
#include <mutex>
#include <memory>
#include <string>
#include <string_view>

#include <grpcpp/channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/status.h>

#include "core/result.hpp"

namespace kelvoran::audio {

struct SpeechEndpoint {
  std::string host;
  std::string port;
  bool tls = true;
  std::string Address() const { return host + ":" + port; }
};

// "grpcs://HOST:PORT" (TLS) or "grpc://HOST:PORT" (plain text, accepted for
// loopback addresses only: a token never travels in the clear).
Result<SpeechEndpoint> ParseSpeechEndpoint(std::string_view url);
// The build's endpoint, or KELVORAN_SPEECH_ENDPOINT when it is set.
Result<SpeechEndpoint> ConfiguredSpeechEndpoint();
bool IsLoopbackHost(std::string_view host);
// "rpc error: code = Unauthenticated desc = …", as the status of a call reads in the log.
std::string StatusText(const grpc::Status& status);
// The name of a status code as StatusText writes it ("Unauthenticated").
std::string StatusCodeName(grpc::StatusCode code);
// Why recognition fails, for the user (in Russian), when the recognizer's call
// ended with `status`: the server cannot be reached, refused the session's key,
// or refused the stream for a reason of its own (its own words when they are
// Russian), or another error with its code and message.
std::string RecognitionFailureReason(const grpc::Status& status);

// Discards the gRPC library's informational and warning messages and prints
// its errors on standard output. Idempotent.
void RedirectGrpcLog();

class SpeechClient {
 public:
  // Connects to the discovery endpoint; fails when the connection is not up
  // within `connect_limit`.
  static Result<std::shared_ptr<SpeechClient>> Create(const SpeechEndpoint& endpoint,
                                                      std::chrono::milliseconds connect_limit = std::chrono::seconds(20));
  ~SpeechClient();
  SpeechClient(const SpeechClient&) = delete;
  SpeechClient& operator=(const SpeechClient&) = delete;

  // The recognizer's channel: the address that discovery names for
  // "ai-stt-v3" (asked once, without credentials), or the documented address
  // when the list lacks it. When the discovery call itself fails, its status
  // is also written to `failed_call` (when given).
  Result<std::shared_ptr<grpc::Channel>> RecognizerChannel(grpc::Status* failed_call = nullptr);
  const SpeechEndpoint& Endpoint() const { return endpoint_; }

 private:
  SpeechClient(SpeechEndpoint endpoint, std::shared_ptr<grpc::ChannelCredentials> credentials,
               std::shared_ptr<grpc::Channel> discovery);
  std::shared_ptr<grpc::Channel> ChannelTo(const SpeechEndpoint& endpoint);

  SpeechEndpoint endpoint_;
  std::shared_ptr<grpc::ChannelCredentials> credentials_;
  std::shared_ptr<grpc::Channel> discovery_;
  std::mutex mutex_;
  std::shared_ptr<grpc::Channel> recognizer_;
};

}  // namespace kelvoran::audio
