/*
 * Relays a chat request to the configured upstream through libcurl and hands its answer back as a
 * stream. A pool thread runs the transfer, while the requesting thread waits just until the final
 * status is known or the transfer has ended, so the response can be returned before its body is
 * complete. Both sides meet in one shared, locked Call: body bytes that come before the client's
 * stream is attached are kept and written first, and later ones go straight to it. Whichever comes
 * second, the end of the transfer or the attaching of the stream, ends the stream.
 */
#include "upstream.hpp"

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include <curl/curl.h>

#include "http_util.hpp"
#include "routes.hpp"

namespace kelvoran::service {

namespace {

// One forwarded call, shared by the transfer's thread and the client's stream.
struct Call {
  std::mutex mutex;
  std::condition_variable changed;
  bool head = false;  // the upstream's status is known
  // Set when the transfer ends, well or badly; if head is still false by then, there is no answer
  // to pass on.
  bool done = false;
  long status = 0;
  std::string content_type;
  std::string error;
  std::string early;  // what arrived before the client's stream was attached
  // Empty until the response's stream callback attaches it; from then on OnBody writes here and
  // not to early.
  std::shared_ptr<ResponseStream> sink;
  bool client_gone = false;
  // Borrowed from the service's context and set before the call is posted, because OnProgress
  // reads it without a null check.
  const std::atomic<bool>* stopping = nullptr;
};

// Head lines: the status line, the content type, and the blank line that ends
// a head (after which, for a final status, the answer can begin).
std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* call = static_cast<Call*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  std::lock_guard lock(call->mutex);
  if (line.starts_with("HTTP/")) {
    const auto space = line.find(' ');
    // In "HTTP/1.1 200 OK" the space is at 8, so the three characters from 9 give 200; "HTTP/2
    // 200" works the same way.
    call->status = space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
    // Each head starts afresh, so a type from an interim head can't leak into the final one.
    call->content_type.clear();
  } else if (line.empty()) {
    // An interim 1xx head ends in a blank line too; it must not wake the waiting thread as if it
    // were the answer.
    if (call->status >= 200 && !call->head) {
      call->head = true;
      call->changed.notify_all();
    }
  } else if (const auto colon = line.find(':');
             colon != std::string_view::npos && ToLowerAscii(line.substr(0, colon)) == "content-type") {
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    call->content_type = std::string(value);
  }
  return size * n;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* call = static_cast<Call*>(user);
  std::lock_guard lock(call->mutex);
  if (call->sink) {
    if (!call->sink->Write(std::string(data, size * n))) {
      call->client_gone = true;
      return 0;  // the client has gone: stop the transfer
    }
  } else {
    call->early.append(data, size * n);
  }
  return size * n;
}

// A non-zero result makes curl abort. Curl also calls this while no data flows, so a stopping
// service need not wait for a silent upstream.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* call = static_cast<Call*>(user);
  return call->stopping->load() ? 1 : 0;
}

std::string CompletionsUrl(std::string url) {
  if (url.ends_with("/chat/completions")) return url;
  while (url.ends_with("/")) url.pop_back();
  return url + "/chat/completions";
}

void Transfer(const std::shared_ptr<Call>& call, const UpstreamModel& upstream, const std::string& body) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    std::lock_guard lock(call->mutex);
    call->error = "cannot start a transfer";
    // Without done and the wake-up, ForwardToUpstream would wait for ever.
    call->done = true;
    call->changed.notify_all();
    return;
  }
  const std::string url = CompletionsUrl(upstream.url);
  const std::string auth = "Authorization: Bearer " + upstream.key;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, auth.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // Curl doesn't copy these bytes, so body must stay unchanged until the transfer returns.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, call.get());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, call.get());
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, call.get());
  // Curl leaves OnProgress uncalled unless this is switched off.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 20L);
  // A model may think for a while, but not forever without a byte.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 180L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  const CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  std::lock_guard lock(call->mutex);
  // After the client has left, curl reports a write error that says nothing about the upstream.
  if (rc != CURLE_OK && !call->client_gone) call->error = curl_easy_strerror(rc);
  call->done = true;
  if (call->sink) call->sink->End();
  call->changed.notify_all();
}

}  // namespace

Response ForwardToUpstream(Context& c, nlohmann::json request) {
  const auto& upstream = *c.options.upstream;
  request["model"] = upstream.model;
  auto call = std::make_shared<Call>();
  call->stopping = &c.stopping;
  std::string body = request.dump();
  // The lambda takes copies of the upstream's settings and a share of the call, so it doesn't lean
  // on this function's locals.
  const bool posted = c.upstream_pool->Post([call, upstream, body = std::move(body)] { Transfer(call, upstream, body); });
  if (!posted) return ModelRefusal(503, "Service Unavailable", "server_error");

  std::unique_lock lock(call->mutex);
  call->changed.wait(lock, [&] { return call->head || call->done; });
  if (!call->head) {
    c.log->WithFields({{"error", call->error}}).Error("the upstream model did not answer");
    return ModelRefusal(502, "Модель недоступна. Попробуйте позже.", "server_error");
  }
  Response r;
  r.content_type = call->content_type.empty() ? "application/json" : call->content_type;
  r.stream = [call](std::shared_ptr<ResponseStream> out) {
    // Under the lock no new bytes can come between the early ones and the attaching, which keeps
    // the body in order.
    std::lock_guard lock(call->mutex);
    if (!call->early.empty()) out->Write(std::move(call->early));
    call->early.clear();
    if (call->done) {
      out->End();
    } else {
      call->sink = std::move(out);
    }
  };
  r.status = static_cast<int>(call->status);
  return r;
}

}  // namespace kelvoran::service
