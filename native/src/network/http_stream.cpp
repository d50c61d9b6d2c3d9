// Each request is one curl easy handle in a multi handle of its own, driven by
// a task of the client's pool: the multi handle lets Cancel wake the worker at
// once (curl_multi_wakeup) wherever the transfer stands. The head is taken
// from the header lines as curl hands them over: a block that ends with a
// final status (no 1xx, no redirect that curl follows) is the head.
#include "network/http_stream.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

#include "core/task_pool.hpp"
#include "logger/kelvoran_logger.hpp"

namespace kelvoran::network {
namespace {

using logger::Log;
using Clock = std::chrono::steady_clock;

// A request that meets more redirects than this ends in on_error without on_head, since HeaderLine
// holds back the head of each redirect. It is a long because curl_easy_setopt is variadic and
// reads this option as one.
constexpr long kMaxRedirects = 20;

// Concurrent first calls wait here until curl's global setup has finished, so no thread reaches a
// curl handle before it.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

// RFC 9110 token characters: method and field names.
bool IsToken(std::string_view s) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kExtra.find(c) != std::string_view::npos;
  });
}

// Fields a browser does not let a page set either: they belong to the connection
// and the framing, which curl manages (it asks for and decodes compression itself).
bool ClientOwnsField(std::string_view name) {
  static constexpr std::array<std::string_view, 10> kFields = {
      "host",    "content-length", "transfer-encoding", "connection", "keep-alive", "upgrade", "te",
      "trailer", "expect",         "accept-encoding"};
  return std::any_of(kFields.begin(), kFields.end(), [&](std::string_view f) { return EqualsIgnoringCase(f, name); });
}

// Line endings go only from the back: a bare "\r\n" becomes empty, which is how HeaderLine
// recognises the end of a header block. The result points into the caller's bytes.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

struct Target {
  std::string scheme;
  std::string for_log;  // scheme://host[:port]/path
};

Result<Target> CheckUrl(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return Error("cannot set up an HTTP request");
  Target target;
  // Any scheme parses here, so that the refusal below can name it.
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  char* part = nullptr;
  if (rc == CURLUE_OK && curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
    target.scheme = part;
    curl_free(part);
  }
  std::transform(target.scheme.begin(), target.scheme.end(), target.scheme.begin(), Lower);
  if (rc == CURLUE_OK && (target.scheme == "http" || target.scheme == "https")) {
    target.for_log = target.scheme + "://";
    for (CURLUPart p : {CURLUPART_HOST, CURLUPART_PORT, CURLUPART_PATH}) {
      // A part the address lacks is passed over; without an explicit port no ":" is added either.
      if (curl_url_get(u, p, &part, 0) != CURLUE_OK) continue;
      if (p == CURLUPART_PORT) target.for_log += ":";
      target.for_log += part;
      curl_free(part);
    }
  }
  // The handle goes before any of the returns below, so the refusals need no cleanup of their own.
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return Error(std::string("not a valid address: ") + curl_url_strerror(rc));
  if (target.scheme != "http" && target.scheme != "https") {
    return Error("only http and https addresses are allowed, not " + target.scheme + ":");
  }
  return target;
}

Status CheckRequest(const HttpStreamRequest& r) {
  if (!IsToken(r.method)) return Error("not a valid method: \"" + r.method + "\"");
  // These are refused in any letter case, whereas the GET and HEAD tests below are exact, as in
  // Prepare.
  for (const char* forbidden : {"CONNECT", "TRACE", "TRACK"}) {
    if (EqualsIgnoringCase(r.method, forbidden)) return Error("the method " + r.method + " is not allowed");
  }
  if (!r.body.empty() && (r.method == "GET" || r.method == "HEAD")) return Error(r.method + " requests have no body");
  for (const auto& [name, value] : r.headers) {
    if (!IsToken(name)) return Error("not a valid header field name: \"" + name + "\"");
    // The explicit length 3 keeps the NUL in the search set; a plain literal would stop before it.
    // A line break in a value would start another header field, and a NUL would cut the line short
    // in Prepare's c_str().
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return Error("the value of the header field " + name + " contains a line break or a NUL");
    }
  }
  return {};
}

// One request. Prepare runs on the caller's thread, then Run on a worker, inside which curl calls
// OnHeader and OnBody; Cancel may come from another thread. Handler calls pass through Deliver,
// whose lock orders them against Cancel.
class Stream final : public HttpStream {
 public:
  Stream(HttpStreamRequest request, HttpStreamHandlers handlers, Target target, std::chrono::milliseconds head_timeout)
      : request_(std::move(request)),
        handlers_(std::move(handlers)),
        target_(std::move(target)),
        head_timeout_(head_timeout) {}

  ~Stream() override {  // for a request that never ran; Run frees the handles itself
    if (multi_ != nullptr && easy_ != nullptr) curl_multi_remove_handle(multi_, easy_);
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    curl_slist_free_all(fields_);
  }

  Status Prepare();
  void Run();

  void Cancel() override {
    // A running handler holds this lock, so Cancel waits for it; afterwards Deliver refuses all
    // further reports. The wakeup happens under the same lock so that Run cannot free the multi
    // handle between the null test and the call.
    std::lock_guard lock(mu_);
    if (cancelled_ || finished_) return;
    cancelled_ = true;
    if (multi_ != nullptr) curl_multi_wakeup(multi_);
  }

 private:
  enum class Outcome { kEnd, kError, kTimeout, kCancelled };

  // Runs `report` unless the request was cancelled; false when it was.
  template <typename F>
  bool Deliver(F&& report, bool last = false) {
    // The test and the report share one lock, otherwise a Cancel could return between them and a
    // handler still run. With `last`, finished_ is set in the same step, so a later Cancel changes
    // nothing.
    std::lock_guard lock(mu_);
    if (cancelled_) return false;
    report();
    if (last) finished_ = true;
    return true;
  }

  static size_t OnHeader(char* data, size_t size, size_t count, void* self);
  static size_t OnBody(char* data, size_t size, size_t count, void* self);
  bool HeaderLine(std::string_view line);
  bool SendHead();
  void LogOutcome(Outcome outcome, const std::string& message) const;

  // Must stay unchanged while the transfer runs: curl keeps a pointer to the body instead of
  // copying it.
  HttpStreamRequest request_;
  HttpStreamHandlers handlers_;
  Target target_;
  std::chrono::milliseconds head_timeout_;

  CURLM* multi_ = nullptr;  // written before the worker starts and after it has ended, under mu_
  CURL* easy_ = nullptr;
  curl_slist* fields_ = nullptr;
  // curl writes its detailed message here during the transfer. If it stays empty, Run falls back
  // to the general text for the result code.
  char error_[CURL_ERROR_SIZE] = {};

  std::mutex mu_;  // held while a handler runs
  bool cancelled_ = false;
  bool finished_ = false;

  // The header block being read, and whether the head has gone out (worker only).
  HttpStreamHead head_;
  // Tells a redirect that curl will follow from a 3xx answer that is final, such as a 304 without
  // Location.
  bool has_location_ = false;
  bool head_sent_ = false;
};

// Builds the handles and options without sending anything. After a failure the destructor releases
// whatever had been created.
Status Stream::Prepare() {
  multi_ = curl_multi_init();
  easy_ = curl_easy_init();
  if (multi_ == nullptr || easy_ == nullptr) return Error("cannot set up an HTTP request");
  for (const auto& [name, value] : request_.headers) {
    if (ClientOwnsField(name)) continue;
    // "Name;" is curl's way to send a field with an empty value ("Name:" would remove it).
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    // On failure curl returns null and leaves the old list intact, so fields_ is replaced only
    // after success and the destructor can still free it.
    curl_slist* more = curl_slist_append(fields_, line.c_str());
    if (more == nullptr) return Error("cannot set up an HTTP request");
    fields_ = more;
  }
  // No "Expect: 100-continue" round trip before a large body.
  if (curl_slist* more = curl_slist_append(fields_, "Expect:"); more != nullptr) fields_ = more;

  CURL* h = easy_;
  // The first refused option stops the chain. Redirects are limited to the request's own scheme,
  // so https cannot lead to http. Headers of a proxy's CONNECT reply are suppressed because
  // HeaderLine would take them for the answer's head. Signals are off since transfers run on
  // worker threads.
  bool ok = curl_easy_setopt(h, CURLOPT_URL, request_.url.c_str()) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, target_.scheme.c_str()) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_HTTPHEADER, fields_) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "") == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(head_timeout_.count())) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Stream::OnHeader) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_HEADERDATA, this) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Stream::OnBody) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_WRITEDATA, this) == CURLE_OK;
  const std::string& m = request_.method;
  if (m == "GET") {
    ok = ok && curl_easy_setopt(h, CURLOPT_HTTPGET, 1L) == CURLE_OK;
  } else if (m == "HEAD") {
    ok = ok && curl_easy_setopt(h, CURLOPT_NOBODY, 1L) == CURLE_OK;
  } else {
    // The size is given explicitly, so a body may contain NUL bytes. A PUT with a body is set up
    // as a POST whose method word is then replaced below; a DELETE without one keeps curl's
    // default GET setup and only changes the word.
    if (m == "POST" || !request_.body.empty()) {
      // POST as such, so that a 301-303 turns it into a GET as browsers do.
      ok =
          ok &&
          curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body.size())) == CURLE_OK &&
          curl_easy_setopt(h, CURLOPT_POSTFIELDS, request_.body.data()) == CURLE_OK;
    }
    if (m != "POST") ok = ok && curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str()) == CURLE_OK;
  }
  if (!ok) return Error("cannot set up an HTTP request: an option was refused");
  if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) return Error("cannot set up an HTTP request");
  return {};
}

// Returning a count other than the one received makes curl abort the transfer; Run then sees a
// write error, which it turns into kCancelled.
size_t Stream::OnHeader(char* data, size_t size, size_t count, void* self) {
  return static_cast<Stream*>(self)->HeaderLine(std::string_view(data, size * count)) ? size * count : 0;
}

// Gathers one header block at a time. With a 302 that has a Location followed by a 200, the first
// block is dropped at its blank line, the next status line resets head_, and only the 200 is
// reported.
bool Stream::HeaderLine(std::string_view line) {
  if (head_sent_) return true;      // trailers
  if (line.starts_with("HTTP/")) {  // a new answer: an interim one, a redirect, or the final one
    head_ = {};
    has_location_ = false;
    // The reason phrase follows the second space: in "HTTP/1.1 404 Not Found" the spaces are at 8
    // and 12, leaving "Not Found". With no second space the text stays empty.
    const auto sp = line.find(' ');
    const auto sp2 = sp == std::string_view::npos ? sp : line.find(' ', sp + 1);
    if (sp2 != std::string_view::npos) head_.status_text = std::string(Trim(line.substr(sp2 + 1)));
    return true;
  }
  const std::string_view field = Trim(line);
  if (field.empty()) {
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return true;                   // curl goes on to the final answer
    if (status >= 300 && status < 400 && has_location_) return true;  // curl follows it
    head_.status = static_cast<int>(status);
    return SendHead();
  }
  const auto colon = field.find(':');
  if (colon == std::string_view::npos) return true;
  std::string name(Trim(field.substr(0, colon)));
  if (EqualsIgnoringCase(name, "location")) has_location_ = true;
  head_.headers.emplace_back(std::move(name), std::string(Trim(field.substr(colon + 1))));
  return true;
}

bool Stream::SendHead() {
  // Set before the handler runs and even if the request was cancelled, so the head goes out at
  // most once. From here on Run drops the time limit and HeaderLine ignores further lines.
  head_sent_ = true;
  return Deliver([&] {
    if (handlers_.on_head) handlers_.on_head(head_);
  });
}

size_t Stream::OnBody(char* data, size_t size, size_t count, void* self_ptr) {
  auto* self = static_cast<Stream*>(self_ptr);
  const std::string_view bytes(data, size * count);
  // If body bytes come before a block was accepted as the head, a head is sent first with the
  // status curl knows, so on_chunk never precedes on_head.
  if (!self->head_sent_) {
    long status = 0;
    curl_easy_getinfo(self->easy_, CURLINFO_RESPONSE_CODE, &status);
    self->head_.status = static_cast<int>(status);
    if (!self->SendHead()) return 0;
  }
  const bool delivered = self->Deliver([&] {
    if (self->handlers_.on_chunk) self->handlers_.on_chunk(bytes);
  });
  return delivered ? bytes.size() : 0;  // 0 ends the transfer
}

void Stream::Run() {
  // The limit counts from the moment the worker starts the request, not from the call to Start.
  const auto deadline = Clock::now() + head_timeout_;
  Outcome outcome = Outcome::kEnd;
  std::string message;
  for (;;) {
    {
      // The lock must be released before curl_multi_perform: that call runs the callbacks on this
      // thread, and Deliver takes the same non-recursive mutex.
      std::lock_guard lock(mu_);
      if (cancelled_) {
        outcome = Outcome::kCancelled;
        break;
      }
    }
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi_, &running);
    bool done = false;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      done = true;
      if (msg->data.result != CURLE_OK) {
        outcome = Outcome::kError;
        message = error_[0] != '\0' ? std::string(error_) : std::string(curl_easy_strerror(msg->data.result));
      }
    }
    if (mc != CURLM_OK) {
      outcome = Outcome::kError;
      message = curl_multi_strerror(mc);
      break;
    }
    if (done || running == 0) break;
    const auto now = Clock::now();
    // Tested after curl_multi_perform, so a head that arrived in this very turn still counts.
    if (!head_sent_ && now >= deadline) {
      outcome = Outcome::kTimeout;
      break;
    }
    // The poll ends early on socket activity or a wakeup; one second is only the upper bound. With
    // 400 ms left to the deadline it waits 400 ms. Rounding up turns a remainder of 0.3 ms into 1
    // ms, where 0 would make the loop spin.
    auto wait = std::chrono::milliseconds(1000);
    if (!head_sent_) wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
    mc = curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    if (mc != CURLM_OK) {
      outcome = Outcome::kError;
      message = curl_multi_strerror(mc);
      break;
    }
  }
  {
    std::lock_guard lock(mu_);
    // A refused callback shows up as a curl error; without this the cancel would be logged as a
    // failure.
    if (cancelled_) outcome = Outcome::kCancelled;  // a transfer that a cancel broke off
  }
  // Keeps the promised order when the transfer succeeded without an accepted header block: on_head
  // still comes before on_end.
  if (outcome == Outcome::kEnd && !head_sent_) {
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    head_.status = static_cast<int>(status);
    if (!SendHead()) outcome = Outcome::kCancelled;
  }
  if (outcome == Outcome::kTimeout) message = "timeout";
  bool reported = true;
  if (outcome == Outcome::kEnd) {
    reported = Deliver(
        [&] {
          if (handlers_.on_end) handlers_.on_end();
        },
        true);
  } else if (outcome != Outcome::kCancelled) {
    reported = Deliver(
        [&] {
          if (handlers_.on_error) handlers_.on_error(message);
        },
        true);
  }
  // A Cancel may have slipped in after the check above; Deliver then reported nothing, and the log
  // should say so.
  if (!reported) outcome = Outcome::kCancelled;
  // Has to come before the cleanup, since it reads the status from easy_.
  LogOutcome(outcome, message);

  // The transfer's resources go now; Cancel no longer reaches for them.
  CURLM* multi = nullptr;
  {
    // Cancel holds this lock while it uses multi_, so it either finishes its wakeup first or finds
    // the request finished.
    std::lock_guard lock(mu_);
    finished_ = true;
    multi = std::exchange(multi_, nullptr);
  }
  curl_multi_remove_handle(multi, easy_);
  curl_multi_cleanup(multi);
  curl_easy_cleanup(std::exchange(easy_, nullptr));
  handlers_ = {};  // whatever they hold goes with the request
}

void Stream::LogOutcome(Outcome outcome, const std::string& message) const {
  // Remains 0 in the log when no answer was received.
  long status = 0;
  if (easy_ != nullptr) curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
  auto entry = Log().WithFields({{"method", request_.method}, {"url", target_.for_log}, {"status", status}});
  switch (outcome) {
    case Outcome::kEnd:
      entry.Info("HTTP stream ended");
      break;
    case Outcome::kCancelled:
      entry.Info("HTTP stream cancelled");
      break;
    case Outcome::kError:
    case Outcome::kTimeout:
      entry.WithField("error", message).Warning("HTTP stream failed");
      break;
  }
}

}  // namespace

struct HttpStreamClient::Impl {
  std::chrono::milliseconds head_timeout;
  TaskPool workers{0, std::chrono::seconds(10)};
  std::mutex mu;
  // Weak, so that finished requests are not kept alive. The worker's task holds the owning
  // pointer, hence a caller that drops its own does not end the request.
  std::vector<std::weak_ptr<Stream>> streams;
  bool stopped = false;
};

HttpStreamClient::HttpStreamClient(std::chrono::milliseconds head_timeout) : impl_(std::make_unique<Impl>()) {
  impl_->head_timeout = head_timeout;
}

HttpStreamClient::~HttpStreamClient() {
  Stop();
}

// The checks run before any handle is made. Once posted, the request is live, so handlers can be
// called before Start has returned.
Result<std::shared_ptr<HttpStream>> HttpStreamClient::Start(HttpStreamRequest request, HttpStreamHandlers handlers) {
  GlobalInit();
  auto target = CheckUrl(request.url);
  if (!target.ok()) return target.error();
  if (auto s = CheckRequest(request); !s.ok()) return s.error();
  auto stream =
      std::make_shared<Stream>(std::move(request), std::move(handlers), std::move(*target), impl_->head_timeout);
  if (auto s = stream->Prepare(); !s.ok()) return s.error();
  // Held from the stopped test to the push_back, so that Stop either finds the stream in the list
  // or prevents its start; otherwise a request could run on uncancelled.
  std::lock_guard lock(impl_->mu);
  if (impl_->stopped || !impl_->workers.Post([stream] { stream->Run(); })) return Error("the program is shutting down");
  // Drops entries of requests that are gone, which keeps the list from growing with each Start.
  std::erase_if(impl_->streams, [](const auto& w) { return w.expired(); });
  impl_->streams.push_back(stream);
  return std::shared_ptr<HttpStream>(stream);
}

void HttpStreamClient::Stop() {
  std::vector<std::weak_ptr<Stream>> streams;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopped = true;
    // The list is taken out so that Cancel runs without this lock. Cancel can wait for a handler,
    // and a handler calling Start would need the lock: a deadlock.
    streams.swap(impl_->streams);
  }
  for (const auto& w : streams) {
    if (auto s = w.lock()) s->Cancel();
  }
  // Comes after the cancels, because a body without a time limit could otherwise keep its worker
  // busy indefinitely. A handler must not call Stop, which would cancel the handler's own request
  // and wait on itself.
  impl_->workers.Stop();
}

}  // namespace kelvoran::network
