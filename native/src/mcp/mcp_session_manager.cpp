/*
 * Keeps running MCP sessions in a map and passes raw messages both ways between a caller and the
 * session's server. StartSession turns the options into server entries, builds and starts a server
 * through the factory, subscribes the caller's callback and then registers the session under a
 * random id; Send and StopSession look it up by that id. The mutex guards the map alone: calls
 * into a server run after it is released, on a shared pointer that keeps the session alive
 * meanwhile.
 */
#include "mcp/mcp_session_manager.hpp"

#include "core/quote.hpp"
#include "logger/kelvoran_logger.hpp"
#include "mcp/mcp_aggregator_server.hpp"
#include "platform/random.hpp"

namespace kelvoran::mcp {
using json = nlohmann::json;
using logger::Log;

namespace {

// Go's name for the kind of a JSON value, as %T prints it.
std::string GoType(const json& v) {
  // Go decodes JSON numbers into float64, so integers and floats share one name here.
  switch (v.type()) {
    case json::value_t::array: return "[]interface {}";
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "float64";
    case json::value_t::object: return "map[string]interface {}";
    default: return "<nil>";
  }
}

}  // namespace


nlohmann::ordered_json MCPMessageData(const std::string& session_id, const std::string& message) {
  nlohmann::ordered_json data;
  data["sessionId"] = session_id;
  try {
    data["result"] = nlohmann::ordered_json::parse(message);
  } catch (const json::exception&) {
    data["result"] = message;  // not JSON: passed on as text rather than lost
  }
  return data;
}

MCPSessionManager::MCPSessionManager(ServerFactory factory) : factory_(std::move(factory)) {
  if (!factory_) {
    factory_ = [](std::vector<ServerEntry> servers) -> std::unique_ptr<MCPServer> {
      return std::make_unique<McpAggregatorServer>(std::move(servers));
    };
  }
}

MCPSessionManager::~MCPSessionManager() { StopAll("server stop"); }

Result<std::string> MCPSessionManager::NewSessionId() {
  std::uint8_t b[16];
  if (auto s = platform::RandomBytes(b); !s.ok()) return s.error();
  // The top four bits of byte 6 become the version and the top two bits of byte 8 the variant:
  // 0xab turns into 0x4b, 0xff into 0xbf.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += kHex[b[i] >> 4];
    id += kHex[b[i] & 0xf];
  }
  return id;
}

// Options that are null or no object give an empty list. A null entry is skipped and a non-object
// one is logged and skipped, but a wrongly typed field inside an entry fails the whole call.
Result<std::vector<ServerEntry>> MCPSessionManager::ServersFromOptions(json* options) {
  std::vector<ServerEntry> out;
  if (options == nullptr || !options->is_object()) return out;
  const auto it = options->find("mcpServers");
  if (it == options->end() || it->is_null()) return out;
  if (!it->is_object()) return Error("invalid mcpServers: expected object (map), got " + GoType(*it));
  for (auto& [name, entry] : it->items()) {
    if (entry.is_null()) continue;
    if (!entry.is_object()) {
      Log().Warning("mcp: invalid server " + Quote(name) + ": expected object (map), got " + GoType(entry));
      continue;
    }
    // Written into the caller's own options, so the default is visible there after the call.
    if (!entry.contains("container")) entry["container"] = false;
    std::string text;
    try {
      // dump throws on strings that are not valid UTF-8; the error then names the server instead
      // of escaping as an exception.
      text = entry.dump();
    } catch (const json::exception& e) {
      return Error::Wrap("marshal mcp server " + Quote(name) + ": ", Error(e.what()));
    }
    auto parsed = ServerEntry::FromJson(json::parse(text));
    if (!parsed.ok()) return Error::Wrap("unmarshal mcp server " + Quote(name) + ": ", parsed.error());
    if (parsed->name.empty()) parsed->name = name;
    if (parsed->type.empty()) parsed->type = "stdio";
    out.push_back(std::move(*parsed));
  }
  return out;
}

Result<MCPSessionManager::Started> MCPSessionManager::StartSession(json* options, RawCallback callback) {
  auto session = std::make_shared<Session>();
  auto servers = ServersFromOptions(options);
  if (!servers.ok()) {
    session->ctx.request_stop();
    return Error::Wrap("parse mcp options: ", servers.error());
  }
  session->server = factory_(std::move(*servers));
  if (!session->server) {
    session->ctx.request_stop();
    return Error("mcp start: cannot create the aggregating server");
  }
  if (auto s = session->server->Start(session->ctx.get_token()); !s.ok()) {
    session->ctx.request_stop();
    return Error::Wrap("mcp start: ", s.error());
  }
  auto id = NewSessionId();
  if (!id.ok()) {
    // The server is already running here, so it is stopped explicitly before the session is
    // dropped.
    session->ctx.request_stop();
    (void)session->server->Stop({});
    return Error::Wrap("mcp start: ", id.error());
  }
  session->id = std::move(*id);
  session->callback = std::move(callback);
  // The handler copies the id and callback rather than the session, which owns the server; holding
  // the session here could make a cycle that keeps both alive.
  session->unsub_raw = session->server->SubscribeRaw([id = session->id, cb = session->callback](const std::string& m) {
    if (cb) cb(id, m);
  });
  {
    std::lock_guard lock(mu_);
    sessions_[session->id] = session;
  }
  return Started{session->id, [this, id = session->id] { return StopSession(id, "stopped by stopFunc"); }};
}

Status MCPSessionManager::Send(const std::string& id, std::string_view message) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mu_);
    const auto it = sessions_.find(id);
    if (it != sessions_.end()) s = it->second;
  }
  if (!s || !s->server) return Error("mcp session not found");
  return s->server->SendRaw(message);
}

Status MCPSessionManager::StopSession(const std::string& id, const std::string&) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mu_);
    const auto it = sessions_.find(id);
    if (it == sessions_.end()) return Error("mcp session not found");
    // Taking the session out under the lock lets one of several concurrent stops win; the others
    // get the not-found error.
    s = std::move(it->second);
    sessions_.erase(it);
  }
  if (s->unsub_raw) s->unsub_raw();
  s->ctx.request_stop();
  return s->server->Stop({});
}

void MCPSessionManager::StopAll(const std::string& reason) {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu_);
    // Ids are copied first because StopSession takes mu_ itself and erases from the map; a session
    // registered after this copy is not stopped.
    for (const auto& [id, s] : sessions_) ids.push_back(id);
  }
  for (const auto& id : ids) (void)StopSession(id, reason);
}

std::size_t MCPSessionManager::SessionCount() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

}  // namespace kelvoran::mcp
