#include "upstream.hpp"

#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <curl/curl.h>

#include "http_util.hpp"
#include "logger/kelvoran_logger.hpp"
#include "routes.hpp"
#include "service.hpp"

namespace kelvoran::service {

namespace {

// What an upstream may send before the client's stream is attached, and no more.
constexpr std::size_t kMaxEarlyBytes = 8 * 1024 * 1024;

// One forwarded call. libcurl's callbacks run on the client's thread; the
// producer of the client's answer attaches the client's stream from its
// connection's strand.
struct Transfer : std::enable_shared_from_this<Transfer> {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string url;
  std::string auth;
  std::string body;

  std::mutex mutex;  // what follows, shared with the producer
  Reply reply;       // given once: when the head is in, or when the transfer failed first
  long status = 0;
  std::string content_type;
  bool done = false;
  std::string early;  // what arrived before the client's stream was attached
  std::shared_ptr<ResponseStream> sink;
  bool client_gone = false;

  // The client's answer, to be given once the mutex is let go (a reply may
  // run the producer at once, which takes it): the reply and what it answers.
  using Pending = std::pair<Reply, Response>;

  // Under the mutex.
  std::optional<Pending> Answer(Response r) {
    if (!reply) return std::nullopt;
    Pending p{std::move(reply), std::move(r)};
    reply = nullptr;
    return p;
  }

  // The upstream's status and type, the body streamed as it comes; under the mutex.
  std::optional<Pending> AnswerWithHead() {
    Response r;
    r.status = static_cast<int>(status);
    r.content_type = content_type.empty() ? "application/json" : content_type;
    r.stream = [self = shared_from_this()](std::shared_ptr<ResponseStream> out) {
      std::lock_guard lock(self->mutex);
      if (!self->early.empty() && !out->Write(std::move(self->early))) self->client_gone = true;
      self->early.clear();
      if (self->done || self->client_gone) {
        out->End();
      } else {
        self->sink = std::move(out);
      }
    };
    return Answer(std::move(r));
  }

  static void Give(std::optional<Pending> p) {
    if (p) p->first(std::move(p->second));
  }

  // The transfer has ended; under the mutex.
  void Ended() {
    done = true;
    if (sink) sink->End();
    sink.reset();
  }
};

std::string CompletionsUrl(std::string url) {
  if (url.ends_with("/chat/completions")) return url;
  while (url.ends_with("/")) url.pop_back();
  return url + "/chat/completions";
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  std::optional<Transfer::Pending> answer;
  std::unique_lock lock(t->mutex);
  if (line.starts_with("HTTP/")) {
    const auto space = line.find(' ');
    t->status = space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
    t->content_type.clear();
  } else if (line.empty()) {
    // The blank line that ends a head: a final status's head is the client's answer.
    if (t->status >= 200) answer = t->AnswerWithHead();
  } else if (const auto colon = line.find(':');
             colon != std::string_view::npos && ToLowerAscii(line.substr(0, colon)) == "content-type") {
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    t->content_type = std::string(value);
  }
  lock.unlock();
  Transfer::Give(std::move(answer));
  return size * n;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::lock_guard lock(t->mutex);
  if (t->sink) {
    if (!t->sink->Write(std::string(data, size * n))) {
      t->client_gone = true;
      return 0;  // the client has gone, or lags too far behind: the transfer ends
    }
  } else if (t->client_gone || t->early.size() + size * n > kMaxEarlyBytes) {
    return 0;
  } else {
    t->early.append(data, size * n);
  }
  return size * n;
}

}  // namespace

struct UpstreamClient::Impl {
  explicit Impl(logger::KelvoranLogger& l) : log(l), multi(curl_multi_init()) {}
  ~Impl() {
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  logger::KelvoranLogger& log;
  CURLM* multi;
  std::mutex mu;  // incoming and stopping
  std::deque<std::shared_ptr<Transfer>> incoming;
  bool stopping = false;
  std::map<CURL*, std::shared_ptr<Transfer>> running;  // the thread's own
  std::thread thread;

  void Refuse(const std::shared_ptr<Transfer>& t, int status, std::string_view message, const std::string& error) {
    std::unique_lock lock(t->mutex);
    if (t->reply && !error.empty()) log.WithFields({{"error", error}}).Error("the upstream model did not answer");
    auto answer = t->Answer(ModelRefusal(status, message, "server_error"));
    t->Ended();
    lock.unlock();
    Transfer::Give(std::move(answer));
  }

  void Start(const std::shared_ptr<Transfer>& t) {
    t->easy = curl_easy_init();
    if (t->easy == nullptr) return Refuse(t, 502, "Модель недоступна. Попробуйте позже.", "cannot start a transfer");
    t->headers = curl_slist_append(nullptr, "Content-Type: application/json");
    t->headers = curl_slist_append(t->headers, t->auth.c_str());
    CURL* e = t->easy;
    curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, 20L);
    // A model may think for a while, but not forever without a byte.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, 180L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    if (curl_multi_add_handle(multi, e) != CURLM_OK) {
      Release(t);
      return Refuse(t, 502, "Модель недоступна. Попробуйте позже.", "cannot start a transfer");
    }
    running.emplace(e, t);
  }

  void Release(const std::shared_ptr<Transfer>& t) {
    if (t->easy != nullptr) {
      curl_multi_remove_handle(multi, t->easy);
      curl_easy_cleanup(t->easy);
    }
    curl_slist_free_all(t->headers);
    t->easy = nullptr;
    t->headers = nullptr;
  }

  void Finish(CURL* easy, CURLcode rc) {
    auto it = running.find(easy);
    if (it == running.end()) return;
    auto t = it->second;
    running.erase(it);
    Release(t);
    std::unique_lock lock(t->mutex);
    std::optional<Transfer::Pending> answer;
    if (t->reply) {
      if (rc == CURLE_OK && t->status >= 200) {
        answer = t->AnswerWithHead();
      } else {
        log.WithFields({{"error", curl_easy_strerror(rc)}}).Error("the upstream model did not answer");
        answer = t->Answer(ModelRefusal(502, "Модель недоступна. Попробуйте позже.", "server_error"));
      }
    }
    t->Ended();
    lock.unlock();
    Transfer::Give(std::move(answer));
  }

  void Loop() {
    for (;;) {
      std::deque<std::shared_ptr<Transfer>> fresh;
      {
        std::lock_guard lock(mu);
        if (stopping) break;
        fresh.swap(incoming);
      }
      for (auto& t : fresh) Start(t);
      int active = 0;
      curl_multi_perform(multi, &active);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) Finish(msg->easy_handle, msg->data.result);
      }
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    // Stopping: every transfer ends, and a client still waiting hears so.
    std::deque<std::shared_ptr<Transfer>> left;
    {
      std::lock_guard lock(mu);
      left.swap(incoming);
    }
    for (auto& [easy, t] : running) left.push_back(t);
    running.clear();
    for (auto& t : left) {
      Release(t);
      Refuse(t, 503, "Service Unavailable", "");
    }
  }
};

UpstreamClient::UpstreamClient(logger::KelvoranLogger& log) : impl_(std::make_unique<Impl>(log)) {
  impl_->thread = std::thread([impl = impl_.get()] { impl->Loop(); });
}

UpstreamClient::~UpstreamClient() { Stop(); }

void UpstreamClient::Forward(const UpstreamModel& upstream, std::string body, Reply reply) {
  auto t = std::make_shared<Transfer>();
  t->url = CompletionsUrl(upstream.url);
  t->auth = "Authorization: Bearer " + upstream.key;
  t->body = std::move(body);
  t->reply = std::move(reply);
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->stopping) {
      impl_->incoming.push_back(t);
      t.reset();
    }
  }
  if (t) return impl_->Refuse(t, 503, "Service Unavailable", "");
  curl_multi_wakeup(impl_->multi);
}

void UpstreamClient::Stop() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  curl_multi_wakeup(impl_->multi);
  if (impl_->thread.joinable()) impl_->thread.join();
}

Response ForwardToUpstream(Context& c, nlohmann::json request) {
  const UpstreamModel& upstream = *c.options.upstream;
  request["model"] = upstream.model;
  Response r;
  r.deferred = [client = c.upstream_client, upstream, body = request.dump()](Reply reply) mutable {
    client->Forward(upstream, std::move(body), std::move(reply));
  };
  return r;
}

}  // namespace kelvoran::service
