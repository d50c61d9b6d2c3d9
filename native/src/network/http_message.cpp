/*
 * Scans a request's headers for an exact, case-sensitive match and builds plain-text answers.
 */
#include "network/http_message.hpp"

namespace kelvoran::network {

std::string_view HttpRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // The view points into `headers` and lives only as long.
    if (key == name) return value;
  }
  return {};
}

HttpResponse PlainText(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.content_type = "text/plain; charset=utf-8";
  r.body = std::move(body);
  return r;
}

}  // namespace kelvoran::network
