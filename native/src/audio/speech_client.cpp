/*
 * Turns a configured URL into gRPC channels for speech recognition, and turns failed calls into
 * text for errors and for the user. An endpoint is parsed first; Create then connects to it and
 * gives a client whose discovery channel is already up. RecognizerChannel asks over that channel
 * where the recognizer is and keeps the channel it gets. Both channels share one set of
 * credentials, chosen by the endpoint's TLS flag. The loopback rule for plain text is applied
 * twice: to the configured address and to the discovered one.
 */
#include "audio/speech_client.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <grpc/support/log.h>
#include <grpcpp/grpcpp.h>

#include "deployment_config.hpp"
#include "platform/file.hpp"
#include "yandex/cloud/endpoint/api_endpoint.grpc.pb.h"

namespace kelvoran::audio {

namespace {

constexpr const char* kRecognizerId = "ai-stt-v3";
// The recognizer's documented address, for a discovery list that lacks it.
constexpr const char* kDocumentedRecognizer = "stt.api.cloud.yandex.net:443";
// Debian's bundle of the system's trusted roots (gRPC's built-in list is stale).
constexpr const char* kSystemRoots = "/etc/ssl/certs/ca-certificates.crt";

void GrpcLogToStdout(gpr_log_func_args* args) {
  if (args->severity != GPR_LOG_SEVERITY_ERROR) return;  // informational and warnings: dropped
  std::fprintf(stdout, "grpc: %s\n", args->message);
  std::fflush(stdout);
}

// The extra file adds to the system's roots and does not replace them. An unset or empty variable
// is skipped, but a named file that cannot be read fails the whole call, so a wrong path shows up
// here and not later as a failed handshake.
Result<std::string> RootCertificates() {
  auto roots = platform::ReadFile(kSystemRoots);
  if (!roots.ok()) return Error::Wrap("the system's root certificates cannot be read: ", roots.error());
  std::string pem = std::move(*roots);
  if (const char* extra = std::getenv("KELVORAN_SPEECH_ROOTS"); extra != nullptr && *extra != '\0') {
    auto more = platform::ReadFile(extra);
    if (!more.ok()) return Error::Wrap("KELVORAN_SPEECH_ROOTS cannot be read: ", more.error());
    // The newline keeps the last line of a bundle that lacks a final one apart from the first line
    // of the next.
    pem += "\n" + *more;
  }
  return pem;
}

// True when `text` (UTF-8) holds a Cyrillic letter (U+0400 to U+04FF).
bool HasCyrillic(std::string_view text) {
  // Written as i + 1 < size because size() - 1 would wrap around on empty text.
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const auto next = static_cast<unsigned char>(text[i + 1]);
    // U+0400 is D0 80 and U+04FF is D3 BF, so the lead byte alone settles the range; the second
    // only has to be a continuation byte.
    if (lead >= 0xd0 && lead <= 0xd3 && (next & 0xc0) == 0x80) return true;
  }
  return false;
}

}  // namespace

std::string StatusCodeName(grpc::StatusCode code) {
  // Indexed by the numeric status code, so the order must stay: 14 gives "Unavailable", while 17
  // falls outside and gives "Code(17)".
  static constexpr const char* kNames[] = {"OK", "Canceled", "Unknown", "InvalidArgument", "DeadlineExceeded",
                                           "NotFound", "AlreadyExists", "PermissionDenied", "ResourceExhausted",
                                           "FailedPrecondition", "Aborted", "OutOfRange", "Unimplemented", "Internal",
                                           "Unavailable", "DataLoss", "Unauthenticated"};
  const int n = static_cast<int>(code);
  return n >= 0 && n <= 16 ? kNames[n] : "Code(" + std::to_string(n) + ")";
}

std::string StatusText(const grpc::Status& status) {
  return "rpc error: code = " + StatusCodeName(status.error_code()) + " desc = " + status.error_message();
}

std::string RecognitionFailureReason(const grpc::Status& status) {
  switch (status.error_code()) {
    case grpc::StatusCode::UNAVAILABLE:
    case grpc::StatusCode::DEADLINE_EXCEEDED:
    case grpc::StatusCode::CANCELLED:  // a stream the far side dropped (a proxy whose server died)
      return "Сервер распознавания недоступен";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Сервер распознавания не принял ключ сессии";
    case grpc::StatusCode::FAILED_PRECONDITION:
    case grpc::StatusCode::PERMISSION_DENIED:
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      // A message already in Russian is shown as it came; one in another language gets a Russian
      // lead-in.
      if (HasCyrillic(status.error_message())) return status.error_message();
      return "Сервер распознавания отказал: " + status.error_message();
    default:
      return "Ошибка распознавания: " + StatusCodeName(status.error_code()) + ": " + status.error_message();
  }
}

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  return host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string_view::npos;
}

Result<SpeechEndpoint> ParseSpeechEndpoint(std::string_view url) {
  SpeechEndpoint e;
  if (url.starts_with("grpcs://")) {
    url.remove_prefix(8);
  } else if (url.starts_with("grpc://")) {
    url.remove_prefix(7);
    e.tls = false;
  } else {
    return Error("the recognizer's endpoint must be grpcs://HOST:PORT or grpc://HOST:PORT, not " + std::string(url));
  }
  // The last colon is the one before the port: "[::1]:50051" splits into "[::1]" and "50051".
  const auto colon = url.rfind(':');
  // An empty port needs its own test, since the search for a non-digit finds nothing in empty
  // text.
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == url.size() ||
      url.substr(colon + 1).find_first_not_of("0123456789") != std::string_view::npos) {
    return Error("the recognizer's endpoint needs a host and a port: " + std::string(url));
  }
  e.host = std::string(url.substr(0, colon));
  e.port = std::string(url.substr(colon + 1));
  if (!e.tls && !IsLoopbackHost(e.host)) {
    return Error("plain-text grpc:// is accepted only for a loopback address, not " + e.host);
  }
  return e;
}

Result<SpeechEndpoint> ConfiguredSpeechEndpoint() {
  const char* env = std::getenv("KELVORAN_SPEECH_ENDPOINT");
  return ParseSpeechEndpoint(env != nullptr && *env != '\0' ? std::string_view(env) : deployment::kSpeechEndpoint);
}

// The gRPC log settings belong to the whole process, so they are set once however often this is
// called.
void RedirectGrpcLog() {
  static std::once_flag once;
  std::call_once(once, [] {
    gpr_set_log_verbosity(GPR_LOG_SEVERITY_ERROR);
    gpr_set_log_function(GrpcLogToStdout);
  });
}

Result<std::shared_ptr<SpeechClient>> SpeechClient::Create(const SpeechEndpoint& endpoint,
                                                           std::chrono::milliseconds connect_limit) {
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  if (endpoint.tls) {
    auto roots = RootCertificates();
    if (!roots.ok()) return roots.error();
    grpc::SslCredentialsOptions options;
    options.pem_root_certs = *roots;
    credentials = grpc::SslCredentials(options);
  } else {
    credentials = grpc::InsecureChannelCredentials();
  }
  auto discovery = grpc::CreateChannel(endpoint.Address(), credentials);
  const auto deadline = std::chrono::system_clock::now() + connect_limit;
  // Creating a channel does not connect it; this wait does, and blocks the caller for up to
  // connect_limit. An unreachable endpoint is thus reported here and not by the first call.
  if (!discovery->WaitForConnected(deadline)) {
    return Error("no connection to the recognizer's endpoint " + endpoint.Address() + " within " +
                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(connect_limit).count()) + " s");
  }
  return std::shared_ptr<SpeechClient>(new SpeechClient(endpoint, std::move(credentials), std::move(discovery)));
}

SpeechClient::SpeechClient(SpeechEndpoint endpoint, std::shared_ptr<grpc::ChannelCredentials> credentials,
                           std::shared_ptr<grpc::Channel> discovery)
    : endpoint_(std::move(endpoint)), credentials_(std::move(credentials)), discovery_(std::move(discovery)) {}

SpeechClient::~SpeechClient() = default;

std::shared_ptr<grpc::Channel> SpeechClient::ChannelTo(const SpeechEndpoint& endpoint) {
  if (endpoint.Address() == endpoint_.Address()) return discovery_;
  return grpc::CreateChannel(endpoint.Address(), credentials_);
}

// The lock is held through the discovery call, so callers arriving together wait and then share
// one channel. Only success is kept; after a failure the next call asks again. failed_call may be
// null and is written only when the call itself fails, not when the address it returned is
// refused.
Result<std::shared_ptr<grpc::Channel>> SpeechClient::RecognizerChannel(grpc::Status* failed_call) {
  std::lock_guard lock(mutex_);
  if (recognizer_) return recognizer_;
  // Discovery is sent without credentials.
  auto stub = yandex::cloud::endpoint::ApiEndpointService::NewStub(discovery_);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  yandex::cloud::endpoint::ListApiEndpointsRequest request;
  yandex::cloud::endpoint::ListApiEndpointsResponse response;
  const auto status = stub->List(&context, request, &response);
  if (!status.ok()) {
    if (failed_call != nullptr) *failed_call = status;
    return Error("endpoint discovery failed: " + StatusText(status));
  }
  // The documented address stands unless the list has the recognizer's id; if the id appears more
  // than once, the last entry wins.
  std::string address = kDocumentedRecognizer;
  for (const auto& e : response.endpoints()) {
    if (e.id() == kRecognizerId) address = e.address();
  }
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return Error("endpoint discovery named no port: " + address);
  SpeechEndpoint target{address.substr(0, colon), address.substr(colon + 1), endpoint_.tls};
  // The recognizer is reached the way discovery was: never plain text away from loopback.
  if (!target.tls && !IsLoopbackHost(target.host)) {
    return Error("endpoint discovery named a plain-text address away from loopback: " + address);
  }
  // Stored only after the checks above, so a refused address is never reused.
  recognizer_ = ChannelTo(target);
  return recognizer_;
}

}  // namespace kelvoran::audio
