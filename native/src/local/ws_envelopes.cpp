#include "local/ws_envelopes.hpp"

namespace kelvoran::local {
using json = nlohmann::json;

Result<WsRequest> ParseWsRequest(std::string_view text) {
  json j;
  try {
    j = json::parse(text);
  } catch (const json::exception& e) {  // syntax errors, and numbers too large to hold
    return Error(e.what());
  }
  if (!j.is_object()) return Error(std::string("json: cannot unmarshal ") + j.type_name() + " into Go value of type WsRequest");
  WsRequest r;
  for (auto [key, field] : {std::pair{"action", &r.action}, {"actionKey", &r.actionKey}}) {
    const auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) {
      return Error(std::string("json: cannot unmarshal ") + it->type_name() + " into Go struct field WsRequest." + key +
                   " of type string");
    }
    *field = it->get<std::string>();
  }
  if (const auto it = j.find("data"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) {
      return Error(std::string("json: cannot unmarshal ") + it->type_name() +
                   " into Go struct field WsRequest.data of type map[string]interface {}");
    }
    r.data = *it;
  }
  return r;
}

std::string EncodeHtmlSafe(const nlohmann::ordered_json& value) {
  std::string raw = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // <, > and & occur only inside strings in JSON text, so a plain replacement is exact.
  if (raw.find_first_of("<>&") == std::string::npos) return raw;
  std::string out;
  out.reserve(raw.size() + 16);
  for (char c : raw) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

std::string WsResponse::Encode() const {
  nlohmann::ordered_json j;
  j["action"] = action;
  j["actionKey"] = actionKey;
  j["code"] = code;
  if (data) j["data"] = *data;
  if (error) {
    nlohmann::ordered_json e;
    e["message"] = error->message;
    if (!error->description.empty()) e["description"] = error->description;
    j["error"] = std::move(e);
  }
  return EncodeHtmlSafe(j) + "\n";
}

}  // namespace kelvoran::local
