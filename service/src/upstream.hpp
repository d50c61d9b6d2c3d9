// Forwarding the model route to an upstream OpenAI-compatible model, on one
// thread for every transfer (libcurl's multi interface): a slow upstream holds
// a socket, never a thread.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "http_server.hpp"

namespace kelvoran::logger {
class KelvoranLogger;
}

namespace kelvoran::service {

struct UpstreamModel;
struct Context;

class UpstreamClient {
 public:
  explicit UpstreamClient(logger::KelvoranLogger& log);
  ~UpstreamClient();
  UpstreamClient(const UpstreamClient&) = delete;
  UpstreamClient& operator=(const UpstreamClient&) = delete;

  // POSTs `body` to the upstream's chat completions address with its key.
  // `reply` gets, once the upstream's head is in, its status and content type
  // with the body streamed through as it arrives; or a 502 when no answer
  // came; or a 503 when the client is stopping. A client that goes away ends
  // the transfer.
  void Forward(const UpstreamModel& upstream, std::string body, Reply reply);
  // Ends every transfer and joins the thread.
  void Stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Sends the request to the upstream model with its own key and model name
// and streams its answer back unchanged (status, type and body).
Response ForwardToUpstream(Context& context, nlohmann::json request);

}  // namespace kelvoran::service
