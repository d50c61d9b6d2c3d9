#include "auth/token_exchange.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace kelvoran::auth {
namespace {

void InitCurlOnce() {
  // libcurl's global setup is not thread-safe in every build, so it must run once, before the
  // first handle is created.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The answer body is kept up to this size; a token answer is a few kilobytes.
constexpr std::size_t kMaxBody = 1 << 20;

std::size_t CollectBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  const std::size_t n = size * count;
  // libcurl may call this many times for one answer, so the limit applies to the sum: 1,048,000
  // bytes held plus 600 more exceed 1,048,576 and are refused, while a body of exactly the limit
  // passes.
  if (body->size() + n > kMaxBody) return 0;  // ends the transfer with a write error
  body->append(data, n);
  return n;
}

}  // namespace

std::string FormEscape(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  // The bytes must be unsigned: as a signed char, 0xD0 would be negative and c >> 4 would index
  // before the table. Here it gives 13 and 0, so "%D0".
  for (const unsigned char c : value) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
        c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Result<nlohmann::ordered_json> ExchangeAuthorizationCode(const TokenRequest& r) {
  InitCurlOnce();
  const std::string url = r.auth_server + r.token_path;
  // Keys in alphabetical order; the client id travels only in the basic authentication.
  std::string form = "code=" + FormEscape(r.code) + "&grant_type=authorization_code&redirect_uri=" +
                     FormEscape(r.redirect_uri);
  if (!r.code_verifier.empty()) form += "&code_verifier=" + FormEscape(r.code_verifier);

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return Error("failed to create HTTP request: cannot start a transfer");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded"), &curl_slist_free_all);
  std::string body;
  char error[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  const bool built = curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK &&
                     curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
                     curl_easy_setopt(h, CURLOPT_POST, 1L) == CURLE_OK &&
                     curl_easy_setopt(h, CURLOPT_POSTFIELDS, form.c_str()) == CURLE_OK &&
                     curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(form.size())) == CURLE_OK &&
                     curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
                     curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC) == CURLE_OK &&
                     curl_easy_setopt(h, CURLOPT_USERNAME, r.client_id.c_str()) == CURLE_OK &&
                     curl_easy_setopt(h, CURLOPT_PASSWORD, r.client_secret.c_str()) == CURLE_OK &&
                     curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(r.time_limit.count())) == CURLE_OK &&
                     curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
                     curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error) == CURLE_OK &&
                     curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &CollectBody) == CURLE_OK &&
                     curl_easy_setopt(h, CURLOPT_WRITEDATA, &body) == CURLE_OK;
  if (!built) return Error("failed to create HTTP request: the transfer refused an option");

  const CURLcode sent = curl_easy_perform(h);
  if (sent != CURLE_OK) {
    return Error(std::string("HTTP request failed: ") + (error[0] != '\0' ? error : curl_easy_strerror(sent)));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return Error("request failed with status code: " + std::to_string(status));

  nlohmann::ordered_json answer = nlohmann::ordered_json::parse(body, nullptr, false);
  if (answer.is_discarded()) return Error("failed to parse response body: the body is not JSON");
  if (!answer.is_object()) return Error("failed to parse response body: the body is not a JSON object");
  return answer;
}

}  // namespace kelvoran::auth
