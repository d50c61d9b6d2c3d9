#include "local/ws_envelopes.hpp"

namespace kelvoran::local {
using json = nlohmann::json;

namespace {

// Builds the document as json::parse does, but a syntax error (or a number too
// large to hold) is kept as its message instead of being thrown: malformed
// requests are common enough not to cost an exception each.
class DocumentOrError : public nlohmann::detail::json_sax_dom_parser<json> {
 public:
  explicit DocumentOrError(json& out) : json_sax_dom_parser(out, false) {}
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    message = e.what();
    return false;
  }
  std::string message;
};

}  // namespace

Result<WsRequest> ParseWsRequest(std::string_view text) {
  json j;
  DocumentOrError sax(j);
  if (!json::sax_parse(text, &sax)) return Error(sax.message);
  if (!j.is_object()) return Error(std::string("json: cannot unmarshal ") + j.type_name() + " into Go value of type WsRequest");
  WsRequest r;
  for (auto [key, field] : {std::pair{"action", &r.action}, {"actionKey", &r.actionKey}}) {
    const auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) {
      return Error(std::string("json: cannot unmarshal ") + it->type_name() + " into Go struct field WsRequest." + key +
                   " of type string");
    }
    *field = std::move(it->get_ref<std::string&>());
  }
  if (const auto it = j.find("data"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) {
      return Error(std::string("json: cannot unmarshal ") + it->type_name() +
                   " into Go struct field WsRequest.data of type map[string]interface {}");
    }
    r.data = std::move(*it);
  }
  return r;
}

namespace {

// <, > and & occur only inside strings in JSON text, so a plain replacement is exact.
std::string HtmlSafe(std::string raw) {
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

}  // namespace

std::string EncodeHtmlSafe(const nlohmann::ordered_json& value) {
  return HtmlSafe(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

// Written piece by piece, in the order of the keys, so that the data is not
// copied into a new document, through one serializer for the whole message.
std::string WsResponse::Encode() const {
  using ojson = nlohmann::ordered_json;
  std::string out;
  out.reserve(64 + action.size() + actionKey.size() + (error ? error->message.size() + error->description.size() : 0));
  nlohmann::detail::serializer<ojson> serializer(nlohmann::detail::output_adapter<char>(out), ' ',
                                                 ojson::error_handler_t::replace);
  ojson text = std::string();  // one string value, refilled for each string written
  const auto append_string = [&](const std::string& s) {
    text.get_ref<std::string&>() = s;
    serializer.dump(text, false, false, 0);
  };
  out += "{\"action\":";
  append_string(action);
  out += ",\"actionKey\":";
  append_string(actionKey);
  out += ",\"code\":";
  out += std::to_string(code);
  if (data) {
    out += ",\"data\":";
    serializer.dump(*data, false, false, 0);
  }
  if (error) {
    out += ",\"error\":{\"message\":";
    append_string(error->message);
    if (!error->description.empty()) {
      out += ",\"description\":";
      append_string(error->description);
    }
    out += '}';
  }
  out += '}';
  out = HtmlSafe(std::move(out));
  out += '\n';
  return out;
}

}  // namespace kelvoran::local
