/*
 * Builds, parses and serialises JSON-RPC messages. Parse drives the JSON library's own tree
 * builder through a subclass that keeps the error text, so bad input comes back as an Error. The
 * builders fill plain objects that Dump turns into a single line.
 */
#include "mcp/json_rpc.hpp"

namespace kelvoran::mcp::jsonrpc {
using json = nlohmann::json;

namespace {

// The parser json::parse uses, told not to throw, keeping the first error's text.
class DomParser : public nlohmann::detail::json_sax_dom_parser<json> {
 public:
  explicit DomParser(json& result) : json_sax_dom_parser(result, /*allow_exceptions=*/false) {}

  // sax_parse is a template over the handler's type, so this overload is found although the base
  // method is not virtual.
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& last_token, const Exception& ex) {
    if (error_.empty()) error_ = ex.what();
    return json_sax_dom_parser::parse_error(position, last_token, ex);
  }
  const std::string& Failure() const { return error_; }

 private:
  std::string error_;
};

}  // namespace

Result<json> Parse(std::string_view text) {
  json message;
  DomParser parser(message);
  if (!json::sax_parse(text, &parser) || parser.is_errored()) return Error(parser.Failure());
  return message;
}

std::string Dump(const json& message) {
  // An indent of -1 puts everything on one line, and line breaks inside strings are escaped, as
  // line framing requires.
  return message.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Members are set one by one: an initializer list would build every pair as a
// temporary array first.
json ErrorObject(int code, std::string message) {
  json error = json::object();
  error["code"] = code;
  error["message"] = std::move(message);
  return error;
}

json Response(const json& id, json result) {
  json response = json::object();
  response["jsonrpc"] = "2.0";
  // The id is copied with its JSON type: a client that sent "7" gets the string back, not the
  // number 7.
  response["id"] = id;
  response["result"] = std::move(result);
  return response;
}

json ErrorResponse(const json& id, json error) {
  json response = json::object();
  response["jsonrpc"] = "2.0";
  response["id"] = id;
  response["error"] = std::move(error);
  return response;
}

json Request(std::int64_t id, const std::string& method, json params) {
  json request = json::object();
  request["jsonrpc"] = "2.0";
  request["id"] = id;
  request["method"] = method;
  // Null params leave the member out altogether instead of sending "params": null.
  if (!params.is_null()) request["params"] = std::move(params);
  return request;
}

json Notification(const std::string& method) {
  json notification = json::object();
  notification["jsonrpc"] = "2.0";
  notification["method"] = method;
  return notification;
}

}  // namespace kelvoran::mcp::jsonrpc
