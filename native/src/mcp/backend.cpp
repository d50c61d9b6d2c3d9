/*
 * Turns a stream of messages into blocking calls on one server. Request stores a promise in
 * pending_ under a fresh id, sends the message and waits; OnMessage, called by the transport,
 * fulfils the promise with the matching id, and FailAll fulfils those left when the server stops.
 * Start comes first, as it installs the handlers and makes the handshake. Request must not run on
 * the thread that delivers messages, because the answer it waits for could not arrive.
 */
#include "mcp/backend.hpp"

#include "logger/kelvoran_logger.hpp"
#include "mcp/json_rpc.hpp"
#include "mcp/mcp_proxy.hpp"

namespace kelvoran::mcp {
using json = nlohmann::json;
using logger::Log;

namespace {

constexpr auto kInitTimeout = std::chrono::seconds(60);
constexpr auto kListTimeout = std::chrono::seconds(30);
constexpr int kMaxPages = 1000;

}  // namespace

Backend::Backend(std::string name, ServerEntry entry, std::unique_ptr<BackendTransport> transport,
                 std::shared_ptr<TaskPool> replies)
    : name_(std::move(name)),
      entry_(std::move(entry)),
      transport_(std::move(transport)),
      replies_(std::move(replies)) {}

Status Backend::Start() {
  // The transport belongs to this object, so handlers holding a shared_ptr to it would form a
  // cycle that is never freed. The Backend must already be owned by a shared_ptr, or
  // shared_from_this throws.
  std::weak_ptr<Backend> weak = shared_from_this();
  transport_->SetHandlers(
      [weak](std::string m) {
        if (auto self = weak.lock()) self->OnMessage(std::move(m));
      },
      [weak](const Error& why) {
        if (auto self = weak.lock()) self->OnClosed(why);
      });
  if (auto s = transport_->Start(); !s.ok()) return s;
  auto init = Request("initialize",
                      json{{"protocolVersion", SupportedProtocolVersions().front()},
                           {"capabilities", json::object()},
                           {"clientInfo", {{"name", kProxyName}, {"version", "dev"}}}},
                      kInitTimeout);
  if (!init.ok()) return Error::Wrap("initialize: ", init.error());
  if (init->contains("error")) return Error("initialize: " + jsonrpc::Dump((*init)["error"]));
  capabilities_ = (*init)["result"].value("capabilities", json::object());
  if (auto s = Notify("notifications/initialized"); !s.ok()) return s;
  return {};
}

Result<std::vector<json>> Backend::ListAll(const std::string& method, const std::string& member) {
  std::vector<json> items;
  json params = json::object();
  // The cap ends the loop for a server that keeps naming a next page; the items of the first 1000
  // pages are then returned. An error on a later page gives up the items already gathered.
  for (int page = 0; page < kMaxPages; ++page) {
    auto r = Request(method, params, kListTimeout);
    if (!r.ok()) return r.error();
    if (r->contains("error")) return Error(method + ": " + jsonrpc::Dump((*r)["error"]));
    const json& result = (*r)["result"];
    if (const auto it = result.find(member); it != result.end() && it->is_array()) {
      for (const auto& i : *it) items.push_back(i);
    }
    const auto next = result.find("nextCursor");
    if (next == result.end() || !next->is_string() || next->get<std::string>().empty()) break;
    params["cursor"] = *next;
  }
  return items;
}

Result<json> Backend::Request(const std::string& method, json params, std::chrono::steady_clock::duration timeout) {
  // Shared, since a timeout may drop the entry when OnMessage has already taken its copy;
  // set_value then still has a live promise.
  auto promise = std::make_shared<std::promise<Result<json>>>();
  auto future = promise->get_future();
  std::int64_t id;
  {
    std::lock_guard lock(mu_);
    // Tested under the same lock as the insert: FailAll either finds the new entry or has cleared
    // alive_ first, so a request does not sit out its timeout on a stopped server.
    if (!alive_) return Error("the MCP server \"" + name_ + "\" has stopped" + (why_.empty() ? "" : ": " + why_));
    id = next_id_++;
    pending_[id] = promise;
  }
  // The entry is in pending_ before the message leaves, as the answer may come before Send
  // returns.
  if (auto s = transport_->Send(jsonrpc::Dump(jsonrpc::Request(id, method, std::move(params)))); !s.ok()) {
    Forget(id);
    return s.error();
  }
  if (future.wait_for(timeout) != std::future_status::ready) {
    // An answer that comes after this finds no entry and is dropped by OnMessage.
    Forget(id);
    return Error("the MCP server \"" + name_ + "\" did not answer " + method + " in time");
  }
  return future.get();
}

Status Backend::Notify(const std::string& method) {
  return transport_->Send(jsonrpc::Dump(jsonrpc::Notification(method)));
}

void Backend::Close() {
  transport_->Close();
  FailAll("the MCP server \"" + name_ + "\" was stopped");
}

void Backend::Forget(std::int64_t id) {
  std::lock_guard lock(mu_);
  pending_.erase(id);
}

void Backend::FailAll(const std::string& why) {
  std::map<std::int64_t, Pending> pending;
  {
    std::lock_guard lock(mu_);
    alive_ = false;
    // The first reason stays, so a Close after a crash does not hide why the server stopped.
    if (why_.empty()) why_ = why;
    // Whoever takes an entry out under mu_ fulfils it, so no promise is set twice, which would
    // throw. The promises are set once the lock is released, so woken callers do not run into it.
    pending.swap(pending_);
  }
  for (auto& [id, p] : pending) p->set_value(Error(why));
}

void Backend::OnClosed(const Error& why) {
  Log().Warning("MCP server \"" + name_ + "\" stopped: " + why.Message());
  FailAll("the MCP server \"" + name_ + "\" has stopped: " + why.Message());
}

void Backend::OnMessage(std::string text) {
  auto parsed = jsonrpc::Parse(text);
  if (!parsed.ok()) {
    Log().Warning("MCP server \"" + name_ + "\" wrote a line that is not JSON: " + text.substr(0, 200));
    return;
  }
  json& m = *parsed;
  if (!m.is_object()) {
    Log().Warning("MCP server \"" + name_ + "\" wrote a message that is not an object");
    return;
  }
  const bool has_method = m.contains("method") && m["method"].is_string();
  if (!has_method) {
    // A response to one of our requests.
    const auto id = m.find("id");
    if (id == m.end() || !id->is_number_integer()) return;
    Pending p;
    {
      std::lock_guard lock(mu_);
      const auto it = pending_.find(id->get<std::int64_t>());
      if (it == pending_.end()) return;
      p = it->second;
      pending_.erase(it);
    }
    json body = json::object();
    if (m.contains("error")) {
      body["error"] = m["error"];
    } else {
      // A response with neither member counts as an empty result, so the caller finds one of the
      // two in the body.
      body["result"] = m.value("result", json::object());
    }
    p->set_value(std::move(body));
    return;
  }
  const std::string method = m["method"];
  // Beside a method, an id marks a request that is owed an answer; without one the message is a
  // notification.
  if (m.contains("id")) {
    // A request of the server: only ping is answered; sampling, roots and the rest are not offered.
    const json reply =
        method == "ping" ? jsonrpc::Response(m["id"], json::object())
                         : jsonrpc::ErrorResponse(
                               m["id"], jsonrpc::ErrorObject(jsonrpc::kMethodNotFound, "Method not found: " + method));
    // Sent by a worker: this thread reads the server's output, and a server that is
    // busy writing would never read our answer while we waited here.
    replies_->Post([self = shared_from_this(), text = jsonrpc::Dump(reply)] { (void)self->transport_->Send(text); });
    return;
  }
  // Other notifications are dropped without a log line.
  if (method == "notifications/message") {
    Log().Info("MCP server \"" + name_ + "\": " + jsonrpc::Dump(m.value("params", json::object())));
  }
}

}  // namespace kelvoran::mcp
