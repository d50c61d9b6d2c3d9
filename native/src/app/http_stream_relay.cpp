/*
 * Checks the page's arguments, starts the request on the HTTP client and turns the client's
 * callbacks into events for the page that asked. The relay, the request handlers and the page-gone
 * listener share one table of running streams under one mutex. An entry leaves it when its request
 * ends or fails, on a cancel, when the page goes, or in Stop. Start keeps the mutex from the
 * duplicate check until the entry is recorded, so a request that ends at once cannot be forgotten
 * before it is known.
 */
#include "app/http_stream_relay.hpp"

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "network/base64.hpp"

namespace kelvoran::app {
using json = shell::Json;
using shell::PageConnection;

namespace {

// Counted in bytes, not characters: an id of 200 bytes passes, while one of 201 gets the same
// error as an empty one.
constexpr std::size_t kMaxIdLength = 200;

// The count is checked before any element is touched, so Start can read args[1] once this has
// succeeded with a count of 2.
Result<std::string> IdArg(const json& args, std::size_t count, std::string_view method) {
  if (args.size() != count) {
    return Error(std::string(method) + ": expected " + std::to_string(count) + " argument(s), got " +
                 std::to_string(args.size()));
  }
  // The type test must come first: get_ref throws on a value that is not a string.
  if (!args[0].is_string() || args[0].get_ref<const std::string&>().empty() ||
      args[0].get_ref<const std::string&>().size() > kMaxIdLength) {
    return Error(std::string(method) + ": the id must be a non-empty string");
  }
  return args[0].get<std::string>();
}

// Fails on the first bad field. An optional field that is null counts as absent and leaves the
// default of HttpStreamRequest in place; url has no such allowance.
Result<network::HttpStreamRequest> RequestArg(const json& options) {
  constexpr std::string_view kWhere = "HttpStreamStart: ";
  if (!options.is_object()) return Error(std::string(kWhere) + "the request must be an object");
  network::HttpStreamRequest r;
  const auto url = options.find("url");
  if (url == options.end() || !url->is_string()) return Error(std::string(kWhere) + "url must be a string");
  r.url = url->get<std::string>();
  if (const auto m = options.find("method"); m != options.end() && !m->is_null()) {
    if (!m->is_string()) return Error(std::string(kWhere) + "method must be a string");
    r.method = m->get<std::string>();
  }
  if (const auto h = options.find("headers"); h != options.end() && !h->is_null()) {
    if (!h->is_object()) return Error(std::string(kWhere) + "headers must be an object of strings");
    for (const auto& [name, value] : h->items()) {
      if (!value.is_string()) return Error(std::string(kWhere) + "headers must be an object of strings");
      r.headers.emplace_back(name, value.get<std::string>());
    }
  }
  const auto body = options.find("body");
  const auto body64 = options.find("bodyBase64");
  const bool has_body = body != options.end() && !body->is_null();
  const bool has_body64 = body64 != options.end() && !body64->is_null();
  // Null counts as not given, so body "x" with bodyBase64 null is accepted, and an empty string
  // still counts as a body.
  if (has_body && has_body64) return Error(std::string(kWhere) + "give body or bodyBase64, not both");
  if (has_body) {
    if (!body->is_string()) return Error(std::string(kWhere) + "body must be a string");
    r.body = body->get<std::string>();
  } else if (has_body64) {
    // A value that is not a string becomes nullopt here, so it shares the error for text that does
    // not decode.
    auto bytes = body64->is_string() ? network::Base64Decode(body64->get_ref<const std::string&>()) : std::nullopt;
    if (!bytes) return Error(std::string(kWhere) + "bodyBase64 must be base64 text");
    r.body = std::move(*bytes);
  }
  return r;
}

// Pairs in a list rather than an object, so that a name sent twice, such as Set-Cookie, keeps both
// values and their order.
json HeadersJson(const network::HttpHeaders& headers) {
  json list = json::array();
  for (const auto& [name, value] : headers) list.push_back(json::array({name, value}));
  return list;
}

}  // namespace

// The running requests, by page and the page's id. Shared with the requests'
// handlers and the bridge's page-gone listener, which may outlive the relay.
struct HttpStreamRelay::Requests {
  // The serial tells apart two requests that used the same id one after the other.
  struct Entry {
    std::uint64_t serial;
    std::shared_ptr<network::HttpStream> stream;
  };
  using Key = std::pair<const PageConnection*, std::string>;

  // Guards both the table and next_serial.
  std::mutex mu;
  // The page's address in the key only serves for comparison; it does not keep the connection
  // alive.
  std::map<Key, Entry> running;
  std::uint64_t next_serial = 1;

  // Forgets a request that has ended (not a later one under the same id).
  void Ended(const Key& key, std::uint64_t serial) {
    std::lock_guard lock(mu);
    // For example, id "a" runs as serial 1, is cancelled and started again as serial 2: a late end
    // of serial 1 finds serial 2 here and leaves it alone.
    if (auto it = running.find(key); it != running.end() && it->second.serial == serial) running.erase(it);
  }

  // Takes the requests of `page` (all of them without an id) out of the table.
  std::vector<std::shared_ptr<network::HttpStream>> Take(const PageConnection* page, const std::string* id) {
    // The streams are handed back so that callers cancel them after the mutex is released; a
    // handler running meanwhile can then still take it in Ended.
    std::vector<std::shared_ptr<network::HttpStream>> taken;
    std::lock_guard lock(mu);
    for (auto it = running.begin(); it != running.end();) {
      if (it->first.first == page && (id == nullptr || it->first.second == *id)) {
        taken.push_back(std::move(it->second.stream));
        it = running.erase(it);
      } else {
        ++it;
      }
    }
    return taken;
  }
};

HttpStreamRelay::HttpStreamRelay(std::chrono::milliseconds head_timeout)
    : client_(head_timeout), requests_(std::make_shared<Requests>()) {}

// Stops the client while both members exist; requests_, declared last, would otherwise be released
// before client_.
HttpStreamRelay::~HttpStreamRelay() {
  Stop();
}

void HttpStreamRelay::Bind(shell::Bridge& bridge) {
  // The two method handlers hold the relay's bare address, so the bridge must not call them once
  // the relay is destroyed.
  bridge.BindForPage("main.App", "HttpStreamStart",
                     [this, &bridge](const json& args, const std::shared_ptr<PageConnection>& page) {
                       return Start(bridge, args, page);
                     });
  bridge.BindForPage(
      "main.App", "HttpStreamCancel",
      [this](const json& args, const std::shared_ptr<PageConnection>& page) { return Cancel(args, page.get()); });
  // Holds the table itself instead of the relay. The null id takes every request of the page.
  bridge.OnPageGone([requests = requests_](const PageConnection* page) {
    for (const auto& stream : requests->Take(page, nullptr)) stream->Cancel();
  });
}

void HttpStreamRelay::Stop() {
  // Must run before the mutex is taken: it waits for the workers, and a worker in its last handler
  // needs that mutex in Ended. Locking first would deadlock.
  client_.Stop();
  std::lock_guard lock(requests_->mu);
  requests_->running.clear();
}

// Validates both arguments before touching the table, so a malformed call leaves no trace. Success
// answers null; the outcome follows as events.
Result<json> HttpStreamRelay::Start(shell::Bridge& bridge, const json& args,
                                    const std::shared_ptr<PageConnection>& page) {
  auto id = IdArg(args, 2, "HttpStreamStart");
  if (!id.ok()) return id.error();
  auto request = RequestArg(args[1]);
  if (!request.ok()) return request.error();

  Requests::Key key{page.get(), *id};
  // Weak, so that a running request does not keep the page's connection alive; events for a page
  // that has gone are dropped in emit.
  std::weak_ptr<PageConnection> to = page;
  auto emit = [to](json event) {
    if (auto p = to.lock()) shell::Bridge::EmitEventTo(*p, kEvent, json::array({std::move(event)}));
  };
  {
    // Held while the request starts, so that its end (which forgets it) comes after it is recorded.
    std::lock_guard lock(requests_->mu);
    // The page is part of the key, so two pages may use the same id at once. An id is free again
    // when its request has left the table.
    if (requests_->running.contains(key)) return Error("HttpStreamStart: the request " + *id + " is already running");
    const std::uint64_t serial = requests_->next_serial++;
    // Weak, so that the handlers do not keep alive the table, which itself holds the streams.
    std::weak_ptr<Requests> requests = requests_;
    auto ended = [requests, key, serial] {
      if (auto r = requests.lock()) r->Ended(key, serial);
    };
    network::HttpStreamHandlers handlers;
    handlers.on_head = [emit, id = *id](const network::HttpStreamHead& head) {
      emit(json{{"id", id},
                {"kind", "head"},
                {"status", head.status},
                {"statusText", head.status_text},
                {"headers", HeadersJson(head.headers)}});
    };
    handlers.on_chunk = [emit, id = *id](std::string_view bytes) {
      emit(json{{"id", id}, {"kind", "chunk"}, {"data", network::Base64Encode(bytes)}});
    };
    // The entry is forgotten before the page is told. In the other order, a page that reuses the
    // id on hearing of the end could be refused as already running.
    handlers.on_end = [emit, ended, id = *id] {
      ended();
      emit(json{{"id", id}, {"kind", "end"}});
    };
    handlers.on_error = [emit, ended, id = *id](const std::string& message) {
      ended();
      emit(json{{"id", id}, {"kind", "error"}, {"message", message}});
    };
    // The mutex is not recursive, so on_end and on_error must not run on this thread inside the
    // call.
    auto started = client_.Start(std::move(*request), std::move(handlers));
    // Nothing has been recorded yet, so the id stays free after a failure; the used serial is
    // simply skipped.
    if (!started.ok()) return Error::Wrap("HttpStreamStart: ", started.error());
    requests_->running.emplace(key, Requests::Entry{serial, *started});
  }
  // A page that went away while its request started would never hear of it.
  if (!bridge.HasPage(page.get())) {
    // The page-gone listener may have run before the entry was recorded, or may be running now.
    // Take gives a stream to one caller, so it is not cancelled twice.
    for (const auto& s : requests_->Take(page.get(), &*id)) s->Cancel();
    return Error("HttpStreamStart: the page has gone");
  }
  return json();
}

// Answers false when the id is unknown, has already ended or belongs to another page. The entry
// goes before the stream is cancelled, so the id can be reused at once.
Result<json> HttpStreamRelay::Cancel(const json& args, const PageConnection* page) {
  auto id = IdArg(args, 1, "HttpStreamCancel");
  if (!id.ok()) return id.error();
  const auto taken = requests_->Take(page, &*id);
  for (const auto& stream : taken) stream->Cancel();
  return json(!taken.empty());
}

}  // namespace kelvoran::app
