// HttpStreamRelay: HTTP requests that the page makes through the native layer,
// for endpoints it cannot reach itself (a model server that sends no CORS
// headers to the page's origin). Bound as:
//
//   main.App.HttpStreamStart(id, {url, method?, headers?, body? | bodyBase64?})
//       starts the request and answers null once it has been accepted (not
//       when it ends); fails when the request cannot be sent as given. `id` is
//       the page's own non-empty string; `headers` an object of strings;
//       `body` text sent as UTF-8, or `bodyBase64` bytes in base64.
//   main.App.HttpStreamCancel(id)
//       ends the request; true when it was still running.
//
// The request's progress comes as events "http_stream" with one argument, to
// the page that started it and to no other:
//   {"id", "kind":"head", "status", "statusText", "headers":[[name, value], …]}  once
//   {"id", "kind":"chunk", "data":"<the bytes in base64>"}                          each piece of the body
//   {"id", "kind":"end"}   or   {"id", "kind":"error", "message"}                   last
// An error may come instead of the head. Body bytes travel as base64 so that
// any body, and any split of a UTF-8 sequence between pieces, arrives intact.
// After a cancel nothing more comes; a page that goes away cancels its requests.
#pragma once

#include <chrono>
#include <memory>

#include "network/http_stream.hpp"
#include "shell/bridge.hpp"

namespace kelvoran::app {

class HttpStreamRelay {
 public:
  static constexpr const char* kEvent = "http_stream";

  explicit HttpStreamRelay(std::chrono::milliseconds head_timeout = network::kHeadTimeout);
  ~HttpStreamRelay();
  HttpStreamRelay(const HttpStreamRelay&) = delete;
  HttpStreamRelay& operator=(const HttpStreamRelay&) = delete;

  // Binds the two methods, and cancels a page's requests when the bridge says it has gone.
  void Bind(shell::Bridge& bridge);
  // Cancels every request and waits for their workers; later starts fail.
  void Stop();

 private:
  struct Requests;
  Result<shell::Json> Start(shell::Bridge& bridge, const shell::Json& args,
                            const std::shared_ptr<shell::PageConnection>& page);
  Result<shell::Json> Cancel(const shell::Json& args, const shell::PageConnection* page);

  network::HttpStreamClient client_;
  std::shared_ptr<Requests> requests_;
};

}  // namespace kelvoran::app
