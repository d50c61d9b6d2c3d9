// A tool server reached over HTTP with server-sent events: a long GET receives
// the events ("endpoint" once, then "message" for each JSON-RPC message), and
// every message to the server is a POST to the endpoint.
//
// One worker thread runs the GET through a curl multi handle, so that Close can
// wake it at once (curl_multi_wakeup) instead of waiting for the next progress
// callback. It parses the event stream and calls the handlers. Sends share one
// easy handle under a mutex: they keep the connection alive and reach the
// server in the order they were made.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "logger/kelvoran_logger.hpp"
#include "mcp/backend_transport.hpp"
#include "mcp/line_splitter.hpp"

namespace kelvoran::mcp {
namespace {

using logger::Log;

// Limits how long Start waits for the endpoint event; the GET itself has no total time limit,
// since the stream is meant to stay open.
constexpr auto kEndpointTimeout = std::chrono::seconds(10);
constexpr long kConnectTimeoutSeconds = 10;
constexpr long kPostTimeoutSeconds = 60;
constexpr std::size_t kMaxErrorBody = 300;

// curl_global_init must run before other curl use and is not thread-safe in every curl build, so
// call_once lets concurrent Starts share one call.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string CurlFailure(CURLcode code, const char* detail) {
  return detail != nullptr && detail[0] != '\0' ? std::string(detail) : std::string(curl_easy_strerror(code));
}

// scheme://host:port of a URL (the port filled in from the scheme), or nothing when it is no URL.
std::optional<std::string> Origin(CURLU* url) {
  std::string origin;
  for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
    char* text = nullptr;
    // CURLU_DEFAULT_PORT makes an https URL without a port and one with :443 yield the same text,
    // so the two compare as one origin.
    if (curl_url_get(url, part, &text, CURLU_DEFAULT_PORT) != CURLUE_OK) return std::nullopt;
    origin += text;
    origin += part == CURLUPART_SCHEME ? "://" : part == CURLUPART_HOST ? ":" : "";
    curl_free(text);
  }
  return origin;
}

// The endpoint a server named (often a path with a query), resolved against the stream's URL.
// Like other MCP clients, only an endpoint on the stream's own origin is accepted: a server
// cannot send our messages elsewhere.
Result<std::string> ResolveEndpoint(const std::string& base, const std::string& reference) {
  CURLU* base_url = curl_url();
  CURLU* url = curl_url();
  std::string resolved;
  std::optional<std::string> base_origin, origin;
  // Each step runs only if the earlier ones succeeded, so the cleanup below is reached on every
  // path; the curl free functions accept null.
  CURLUcode rc = base_url == nullptr || url == nullptr ? CURLUE_OUT_OF_MEMORY : CURLUE_OK;
  if (rc == CURLUE_OK) rc = curl_url_set(base_url, CURLUPART_URL, base.c_str(), 0);
  if (rc == CURLUE_OK) rc = curl_url_set(url, CURLUPART_URL, base.c_str(), 0);
  // Setting a relative reference on a handle that already holds a URL resolves it: with a base
  // path of /sse on port 8080, /messages?id=7 keeps scheme, host and port and replaces the path.
  if (rc == CURLUE_OK) rc = curl_url_set(url, CURLUPART_URL, reference.c_str(), 0);  // relative to base
  char* text = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(url, CURLUPART_URL, &text, 0);
  if (rc == CURLUE_OK) {
    resolved = text;
    base_origin = Origin(base_url);
    origin = Origin(url);
  }
  curl_free(text);
  curl_url_cleanup(url);
  curl_url_cleanup(base_url);
  if (rc != CURLUE_OK) {
    return Error("cannot use the endpoint \"" + reference + "\" of " + base + ": " + curl_url_strerror(rc));
  }
  if (!origin || origin != base_origin) {
    return Error("the endpoint " + resolved + " named by " + base + " is not on the same origin");
  }
  return resolved;
}

// The event-stream format: fields on lines ending in CRLF, LF or CR; an empty line
// dispatches the event gathered so far.
class EventParser {
 public:
  using Dispatch = std::function<void(const std::string& type, std::string data)>;
  explicit EventParser(Dispatch dispatch) : dispatch_(std::move(dispatch)) {}

  void Feed(std::string_view bytes) {
    if (first_ && bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    if (!bytes.empty()) first_ = false;
    lines_.Feed(bytes);
    while (auto line = lines_.Next()) Line(line->text);
  }

 private:
  // The lines "data: a" and "data: b" followed by an empty line give one event whose data is a, a
  // line feed and b; the last line feed is dropped.
  void Line(std::string_view line) {
    if (line.empty()) {
      // An event without a data line is dropped, though its type is still reset.
      if (has_data_) {
        if (!data_.empty() && data_.back() == '\n') data_.pop_back();
        dispatch_(event_.empty() ? "message" : event_, std::move(data_));
      }
      data_.clear();
      event_.clear();
      has_data_ = false;
      return;
    }
    if (line.front() == ':') return;  // a comment (keep-alive)
    const auto colon = line.find(':');
    const std::string_view field = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    // One leading space belongs to the format; further ones are data. A line without a colon is a
    // field with an empty value.
    if (value.starts_with(' ')) value.remove_prefix(1);
    if (field == "event") {
      event_ = value;
    } else if (field == "data") {
      data_.append(value);
      data_.push_back('\n');
      has_data_ = true;
    }
    // "id" and "retry" are of no use here: a broken stream is not resumed.
  }

  Dispatch dispatch_;
  LineSplitter lines_{LineSplitter::Ends::kAny};
  std::string event_;
  std::string data_;
  bool has_data_ = false;
  bool first_ = true;
};

// Owns the lifecycle; the transfer's data lives in State, shared with the worker thread so that it
// outlasts the transport when the worker is detached. A transport starts once and cannot be
// reopened after a failure or Close.
class SseTransport final : public BackendTransport {
 public:
  SseTransport(std::string url, std::string log_name) : state_(std::make_shared<State>()) {
    state_->url = std::move(url);
    state_->log_name = std::move(log_name);
  }
  ~SseTransport() override { Close(); }

  // Must be called before Start: the worker reads both handlers without a lock.
  void SetHandlers(MessageHandler on_message, ClosedHandler on_closed) override {
    state_->on_message = std::move(on_message);
    state_->on_closed = std::move(on_closed);
  }
  Status Start() override;
  Status Send(const std::string& message) override;
  void Close() override;

 private:
  // kConnecting leads to kOpen or kFailed, and kOpen to kEnded; kFailed and kEnded are final. Send
  // works only in kOpen.
  enum class Phase { kConnecting, kOpen, kFailed, kEnded };

  struct State {
    std::string url;
    std::string log_name;
    MessageHandler on_message;
    ClosedHandler on_closed;

    CURLM* multi = nullptr;
    CURL* stream = nullptr;
    curl_slist* stream_headers = nullptr;
    char stream_error[CURL_ERROR_SIZE] = {};
    std::atomic<bool> closing{false};

    std::mutex mu;  // guards phase, failure, endpoint
    std::condition_variable changed;
    Phase phase = Phase::kConnecting;
    std::optional<Error> failure;
    std::string endpoint;

    std::mutex post_mu;  // one POST at a time on `post`
    CURL* post = nullptr;
    curl_slist* post_headers = nullptr;

    EventParser parser{[this](const std::string& type, std::string data) { OnEvent(type, std::move(data)); }};
    bool checked_response = false;

    // Runs when the transport and the worker have both let go. The easy handle must leave the
    // multi handle before either is cleaned up, and the header lists must outlive the handles that
    // point to them.
    ~State() {
      if (multi != nullptr && stream != nullptr) curl_multi_remove_handle(multi, stream);
      if (stream != nullptr) curl_easy_cleanup(stream);
      if (post != nullptr) curl_easy_cleanup(post);
      if (multi != nullptr) curl_multi_cleanup(multi);
      curl_slist_free_all(stream_headers);
      curl_slist_free_all(post_headers);
    }

    static size_t OnData(char* data, size_t size, size_t count, void* self);
    bool CheckResponse();
    void OnEvent(const std::string& type, std::string data);
    void Fail(Error error);
    void Run();
  };

  std::shared_ptr<State> state_;
  std::mutex lifecycle_mu_;
  bool started_ = false;
  bool closed_ = false;
  std::thread worker_;
};

// Records the first failure while Start is still waiting and wakes it; once a phase is decided,
// later failures change nothing.
void SseTransport::State::Fail(Error error) {
  std::lock_guard lock(mu);
  if (phase == Phase::kConnecting) {
    phase = Phase::kFailed;
    failure = std::move(error);
    changed.notify_all();
  }
}

// The answer to the GET must be a 2xx event stream; checked at its first bytes.
bool SseTransport::State::CheckResponse() {
  long status = 0;
  curl_easy_getinfo(stream, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status >= 300) {
    Fail(Error("the event stream at " + url + " answered HTTP " + std::to_string(status)));
    return false;
  }
  const char* type = nullptr;
  curl_easy_getinfo(stream, CURLINFO_CONTENT_TYPE, &type);
  const std::string content_type = type == nullptr ? "" : type;
  std::string lower = content_type;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // A prefix test, so that parameters such as charset=utf-8 after the type are accepted.
  if (!lower.starts_with("text/event-stream")) {
    Fail(Error("the answer from " + url + " is no event stream (Content-Type \"" + content_type + "\")"));
    return false;
  }
  return true;
}

// Returning 0 for a non-empty piece makes curl abort the transfer, which is how a refused response
// or a Close ends the GET from here.
size_t SseTransport::State::OnData(char* data, size_t size, size_t count, void* self_ptr) {
  auto* self = static_cast<State*>(self_ptr);
  if (self->closing) return 0;  // ends the transfer
  if (!self->checked_response) {
    self->checked_response = true;
    if (!self->CheckResponse()) return 0;
  }
  self->parser.Feed(std::string_view(data, size * count));
  // A handler called during Feed may have closed the transport.
  return self->closing ? 0 : size * count;
}

void SseTransport::State::OnEvent(const std::string& type, std::string data) {
  if (type == "endpoint") {
    char* effective = nullptr;
    curl_easy_getinfo(stream, CURLINFO_EFFECTIVE_URL, &effective);  // the URL after redirects
    // A relative endpoint is resolved against the place where the GET ended up after redirects, so
    // the origin check uses that origin as well.
    auto resolved = ResolveEndpoint(effective != nullptr ? effective : url, data);
    if (!resolved) {
      // Ends the wait in Start; once the connection is open this has no effect and the earlier
      // endpoint stays in use.
      Fail(resolved.error());
      return;
    }
    std::lock_guard lock(mu);
    endpoint = std::move(*resolved);
    // A later endpoint event replaces the address for following Sends, but cannot revive a phase
    // that has already failed or ended.
    if (phase == Phase::kConnecting) phase = Phase::kOpen;
    changed.notify_all();
    return;
  }
  if (type != "message") {
    Log().WithFields({{"server", log_name}, {"event", type}}).Debug("MCP server sent an event of an unknown type");
    return;
  }
  if (data.empty() || closing) return;
  if (on_message) on_message(std::move(data));
}

// Worker thread body: drives the GET until it ends, breaks or closing is set, then decides who
// hears of it. Before the endpoint was known, the failure goes to Start; after that, on_closed is
// called; after a Close, neither happens.
void SseTransport::State::Run() {
  // The connection ends with the worker, whatever ends the worker.
  struct Cleanup {
    State& s;
    ~Cleanup() {
      // multi is kept for ~State, because Close may still call curl_multi_wakeup on it after the
      // worker has ended; stream is nulled so that ~State does not free it twice.
      curl_multi_remove_handle(s.multi, s.stream);
      curl_easy_cleanup(s.stream);
      s.stream = nullptr;
    }
  } cleanup{*this};
  CURLcode result = CURLE_OK;
  bool finished = false;
  while (!closing) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc == CURLM_OK) {
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          result = msg->data.result;
          finished = true;
        }
      }
    }
    if (mc != CURLM_OK || finished || running == 0) {
      if (mc != CURLM_OK) result = CURLE_FAILED_INIT;
      finished = true;
      break;
    }
    // Sleeps until there is socket activity, a wakeup or a second has passed. A wakeup sent
    // between the closing check and this call is remembered by curl, so it is not lost.
    mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
  }
  if (closing) return;

  // The stream ended by itself.
  if (!checked_response && result == CURLE_OK) {
    // No byte arrived, so OnData has not looked at the response. If the check fails it sets
    // kFailed with the precise reason, and the phase test below returns without overwriting it.
    checked_response = true;
    CheckResponse();  // an empty answer: an HTTP error, most likely
  }
  const std::string why = result == CURLE_OK
                              ? "the event stream at " + url + " ended"
                              : "the event stream at " + url + " broke: " + CurlFailure(result, stream_error);
  {
    std::unique_lock lock(mu);
    if (phase == Phase::kConnecting) {
      phase = Phase::kFailed;
      failure = result == CURLE_OK
                    ? Error("the event stream at " + url + " ended before it named an endpoint")
                    : Error("cannot open the event stream at " + url + ": " + CurlFailure(result, stream_error));
      changed.notify_all();
      return;
    }
    if (phase != Phase::kOpen) return;  // Start has failed and says why
    phase = Phase::kEnded;
    changed.notify_all();
  }
  Log().WithFields({{"server", log_name}}).Info("MCP server disconnected: " + why);
  // Called after mu is released, because the handler may call back into the transport and Send
  // takes mu.
  if (on_closed && !closing) on_closed(Error(why));
}

// Returns once the endpoint is known or the attempt has failed; a failed attempt leaves no worker
// running.
Status SseTransport::Start() {
  std::lock_guard lifecycle(lifecycle_mu_);
  if (closed_) return Error("cannot start a closed transport");
  if (started_) return Error("the connection is already open");
  started_ = true;
  GlobalInit();
  State& s = *state_;

  s.multi = curl_multi_init();
  s.stream = curl_easy_init();
  s.post = curl_easy_init();
  if (s.multi == nullptr || s.stream == nullptr || s.post == nullptr) return Error("cannot set up an HTTP client");

  s.stream_headers = curl_slist_append(s.stream_headers, "Accept: text/event-stream");
  s.stream_headers = curl_slist_append(s.stream_headers, "Cache-Control: no-cache");
  curl_easy_setopt(s.stream, CURLOPT_URL, s.url.c_str());
  curl_easy_setopt(s.stream, CURLOPT_HTTPHEADER, s.stream_headers);
  // Keeps curl from using signals for timeouts, which does not work reliably in a program with
  // several threads.
  curl_easy_setopt(s.stream, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(s.stream, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(s.stream, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(s.stream, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(s.stream, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(s.stream, CURLOPT_ERRORBUFFER, s.stream_error);
  curl_easy_setopt(s.stream, CURLOPT_WRITEFUNCTION, &State::OnData);
  curl_easy_setopt(s.stream, CURLOPT_WRITEDATA, &s);
  curl_multi_add_handle(s.multi, s.stream);

  s.post_headers = curl_slist_append(s.post_headers, "Content-Type: application/json");
  s.post_headers = curl_slist_append(s.post_headers, "Accept: application/json, text/event-stream");
  curl_easy_setopt(s.post, CURLOPT_HTTPHEADER, s.post_headers);
  curl_easy_setopt(s.post, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(s.post, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(s.post, CURLOPT_TIMEOUT, kPostTimeoutSeconds);

  worker_ = std::thread([state = state_] { state->Run(); });

  std::unique_lock lock(s.mu);
  const bool decided = s.changed.wait_for(lock, kEndpointTimeout, [&] { return s.phase != Phase::kConnecting; });
  if (decided && s.phase == Phase::kOpen) {
    Log().WithFields({{"server", s.log_name}, {"url", s.url}, {"endpoint", s.endpoint}}).Info("MCP server connected");
    return {};
  }
  std::optional<Error> failure = s.failure;
  if (!decided) {
    // Shuts out a late endpoint event, which opens the connection only from kConnecting.
    s.phase = Phase::kFailed;
    failure = Error("no endpoint event from " + s.url + " within " + std::to_string(kEndpointTimeout.count()) + " s");
  } else if (!failure) {
    failure = Error("the event stream at " + s.url + " ended before it named an endpoint");
  }
  // The worker takes mu to report events, so joining it with the lock held could deadlock.
  lock.unlock();
  s.closing = true;
  curl_multi_wakeup(s.multi);
  worker_.join();
  return *failure;
}

// The endpoint is copied under mu, then the POST runs under post_mu alone, so the worker can go on
// handling events while the server answers.
Status SseTransport::Send(const std::string& message) {
  State& s = *state_;
  std::string endpoint;
  {
    std::lock_guard lock(s.mu);
    if (s.phase != Phase::kOpen || s.closing) return Error("the connection to the server is not open");
    endpoint = s.endpoint;
  }
  std::lock_guard post_lock(s.post_mu);
  // Checked again, since Close may have run while this call waited for its turn and may have freed
  // the handle.
  if (s.post == nullptr || s.closing) return Error("the connection to the server is not open");
  std::string body;
  char error[CURL_ERROR_SIZE] = {};
  auto on_body = +[](char* data, size_t size, size_t count, void* out) -> size_t {
    auto* text = static_cast<std::string*>(out);
    const std::size_t n = size * count;
    // Text beyond kMaxErrorBody is dropped but reported as taken, or curl would abort: with 250
    // bytes held, a piece of 100 adds 50.
    if (text->size() < kMaxErrorBody) text->append(data, std::min(n, kMaxErrorBody - text->size()));
    return n;
  };
  // Close aborts a POST that waits for an answer.
  auto on_progress = +[](void* closing, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
    return static_cast<std::atomic<bool>*>(closing)->load() ? 1 : 0;
  };
  curl_easy_setopt(s.post, CURLOPT_URL, endpoint.c_str());
  // curl does not copy the body here, so message has to stay unchanged until curl_easy_perform
  // returns. The explicit size permits zero bytes inside it.
  curl_easy_setopt(s.post, CURLOPT_POSTFIELDS, message.data());
  curl_easy_setopt(s.post, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(message.size()));
  curl_easy_setopt(s.post, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(s.post, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(s.post, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(s.post, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(s.post, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(s.post, CURLOPT_XFERINFODATA, &s.closing);
  const CURLcode rc = curl_easy_perform(s.post);
  // error lives on this stack frame, while the handle stays in use for the next Send.
  curl_easy_setopt(s.post, CURLOPT_ERRORBUFFER, nullptr);
  if (rc != CURLE_OK) {
    if (s.closing) return Error("the connection to the server was closed");
    return Error("POST " + endpoint + ": " + CurlFailure(rc, error));
  }
  long status = 0;
  curl_easy_getinfo(s.post, CURLINFO_RESPONSE_CODE, &status);
  // curl_easy_perform counts an answer with an HTTP error status as success, so the status is
  // checked separately.
  if (status < 200 || status >= 300) {
    std::string text = "POST " + endpoint + ": HTTP " + std::to_string(status);
    if (!body.empty()) text += ": " + body;
    return Error(text);
  }
  return {};
}

// May be called repeatedly, and the destructor calls it too; closed_ makes later calls return at
// once.
void SseTransport::Close() {
  std::lock_guard lifecycle(lifecycle_mu_);
  if (closed_) return;
  closed_ = true;
  State& s = *state_;
  s.closing = true;
  if (!started_ || !worker_.joinable()) return;
  curl_multi_wakeup(s.multi);
  if (worker_.get_id() == std::this_thread::get_id()) {
    worker_.detach();  // Close from a handler: the worker stops once the handler returns
  } else {
    worker_.join();
  }
  // The kept-alive connection for POSTs goes too, unless a Send is still giving up on it
  // (then it goes with the transport).
  if (std::unique_lock post_lock(s.post_mu, std::try_to_lock); post_lock.owns_lock()) {
    // Holding post_mu proves that no POST is using the handle; the null pointer tells a Send that
    // comes later that it is gone.
    curl_easy_cleanup(s.post);
    s.post = nullptr;
  }
  Log().WithFields({{"server", s.log_name}}).Info("MCP server connection closed");
}

}  // namespace

std::unique_ptr<BackendTransport> MakeSseTransport(std::string url, std::string log_name) {
  return std::make_unique<SseTransport>(std::move(url), std::move(log_name));
}

}  // namespace kelvoran::mcp
