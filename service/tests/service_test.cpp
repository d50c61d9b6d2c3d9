// The service over real HTTP on loopback: the sign-in flow, every API route,
// sessions and their minutes, the model route, the payment page, CORS, many
// clients at once, and what the log must never hold.
#include <atomic>
#include <map>
#include <regex>
#include <thread>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "deployment_config.hpp"
#include "http_util.hpp"
#include "network/base64.hpp"
#include "service.hpp"
#include "sign_in_throttle.hpp"
#include "speech_models/model_installer.hpp"
#include "support/model_archive.hpp"
#include "support/temp_home.hpp"

namespace kelvoran::service {
namespace {

using json = nlohmann::json;

// The value of a call that must succeed (a failed call fails the test and answers a default).
template <typename T>
T Ok(Result<T> result) {
  // The message is evaluated only when the check fails, so error() is not touched on a good
  // result.
  EXPECT_TRUE(result.ok()) << result.error().Message();
  return result.ok() ? std::move(result).value() : T{};
}

// One HTTP answer. Status 0 means that the transfer itself failed. Looking up a missing header
// with square brackets gives an empty string and also adds the name, so tests that a header is
// absent use count instead.
struct Reply {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
  // Does not throw on text that is not JSON: the result is a discarded value, and looking up a key
  // in it throws instead.
  json Json() const { return json::parse(body, nullptr, false); }
};

// Appends, because a body may come in several pieces, a streamed one above all. A return value
// other than the size given would end the transfer with an error.
std::size_t Collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// libcurl calls this once for each line of the head. The status line and the closing blank line
// hold no colon and are passed over. The line "ETag: abc" with its line end is stored as "abc"
// under "etag". When a name comes twice, the later value replaces the earlier one.
std::size_t CollectHeader(char* data, std::size_t size, std::size_t n, void* out) {
  std::string_view line(data, size * n);
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    auto value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
    (*static_cast<std::map<std::string, std::string>*>(out))[ToLowerAscii(line.substr(0, colon))] = std::string(value);
  }
  return size * n;
}

// Sends one request on a connection of its own and waits for the whole answer. A body of nullopt
// sends none, while an empty string sends one of length zero. Redirects are not followed, so a
// test sees the 302 and its location header. A transfer that fails leaves status at 0.
Reply Call(const std::string& method, const std::string& url, const std::vector<std::string>& headers = {},
           const std::optional<std::string>& body = std::nullopt) {
  Reply reply;
  CURL* curl = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);  // the head announces a body that does not come
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  if (body) {
    // libcurl keeps the pointer and does not copy the text; body outlives the transfer. Setting
    // the fields would make this a POST, but the custom method set above still names the verb,
    // which is how PUT and PATCH carry a body.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, CollectHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return reply;
}

// The server splits the decoded text at its first colon, so user must not contain one; password
// may.
std::string Basic(std::string_view user, std::string_view password) {
  return "Authorization: Basic " + network::Base64Encode(std::string(user) + ":" + std::string(password));
}

// The query value `key` of a URL.
std::string QueryValue(const std::string& url, const std::string& key) {
  // For an address that ends in "?code=abc&state=st" the key "code" gives "abc". An address
  // without a query and a query without the key both give an empty string. Escapes are undone,
  // which the check of a state holding spaces and an ampersand relies on.
  const auto q = url.find('?');
  if (q == std::string::npos) return {};
  return FieldValue(ParseForm(url.substr(q + 1)), key).value_or("");
}

// The default for both the sign-in form and the code exchange. The two must name the same address,
// or the exchange is refused with 400.
constexpr std::string_view kRedirect = "kelvoran://exchangeToken/callback";
// The program's PKCE verifier for a sign-in, and the challenge it sends with the sign-in page.
constexpr std::string_view kVerifier = "a-verifier-of-the-program-that-is-long-enough-0123456789";
// Computed while the program starts, before a SetUp has called InitSecurity, so PkceChallenge has
// to work without that call. It begins with an ampersand because it is always appended to other
// fields.
const std::string kPkce = "&code_challenge=" + PkceChallenge(kVerifier) + "&code_challenge_method=S256";

// Gives each test a service of its own: a fresh directory, SQLite file, log and free port. The
// helpers below go over HTTP as the desktop program would, except AddUser, which writes to storage
// directly. Time moves by setting skew_, so sessions, tickets and charges can be tested without
// waiting. Derived fixtures change the options through Configure.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT here returns from SetUp, and GoogleTest then skips the test body but still
    // calls TearDown. That is why TearDown checks service_ for null.
    ASSERT_TRUE(InitSecurity().ok());
    logger::LoggerOptions lo;
    lo.directory = dir_.Path();
    lo.file_name = "service.log";
    lo.to_stdout = false;
    log_ = std::make_unique<logger::KelvoranLogger>(lo);
    auto opened = OpenStorage("sqlite:" + (dir_.Path() / "service.db").string());
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    storage_ = std::move(*opened);
    // Adds the public templates that the template test counts on: three, the interview first.
    ASSERT_TRUE(SeedTemplates(*storage_).ok());
    ServiceOptions o;
    o.port = 0;
    // Hashing at the lowest cost keeps the many sign-ins of these tests short. BusyHashingTest
    // raises it again, since it needs slow checks.
    o.password_cost = PasswordCost::kMinimal;
    o.model_delta_gap = std::chrono::milliseconds(1);
    // Real time in whole seconds plus the shift, read anew at each call, so a test that sets skew_
    // to 61 moves the running service about a minute ahead at once.
    o.clock = [this] {
      return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
             skew_.load();
    };
    // Runs after the defaults are set and before the service is built, so a derived fixture can
    // override them.
    Configure(o);
    service_ = std::make_unique<Service>(o, storage_, *log_);
    auto port = service_->Start();
    ASSERT_TRUE(port.ok()) << port.error().Message();
    // The service chooses its side by the host name: the sign-in pages answer under auth and the
    // API under api, on the same port. A request to the bare address is answered 404.
    auth_ = "http://auth.localhost:" + std::to_string(*port);
    api_ = "http://api.localhost:" + std::to_string(*port);
    port_ = *port;
  }
  void TearDown() override {
    // Stops the service while the storage, the log and the clock's skew_ still exist. It is null
    // when SetUp gave up early.
    if (service_) service_->Stop();
  }
  virtual void Configure(ServiceOptions&) {}

  // Returns the new user's id, or 0 when the creation failed or gave no id; it does not fail the
  // test itself. The display name is built from the login, so tests look for "Имя anna". The
  // default balance of 60 minutes is what several checks start from.
  std::int64_t AddUser(const std::string& login, const std::string& password, std::int64_t balance = 60) {
    auto hash = HashPassword(password, PasswordCost::kMinimal);
    auto id = storage_->CreateUser({login, "Имя " + login, login + "@example.org", *hash, balance});
    return id.ok() && *id ? **id : 0;
  }

  // The same fields serve as the query of the page and as the start of the posted form, to which a
  // test appends the user name and password. A test of a foreign return address passes its own
  // redirect.
  std::string AuthorizeForm(const std::string& state, std::string_view redirect = kRedirect) {
    return "client_id=kelvoran_app&response_type=code&scope=openid+email+profile&state=" + PercentEncode(state) +
           "&redirect_uri=" + PercentEncode(redirect) + kPkce;
  }

  // Posts the login form; answers the code from the redirect, or "" when there is none.
  std::string LoginCode(const std::string& login, const std::string& password, const std::string& state = "st") {
    auto r = Call("POST", auth_ + "/login/oauth/authorize", {},
                  AuthorizeForm(state) + "&username=" + PercentEncode(login) + "&password=" + PercentEncode(password));
    // Only a redirect carries a code. A wrong password is answered 200 with the form shown again,
    // which becomes an empty string here.
    if (r.status != 302) return {};
    return QueryValue(r.headers["location"], "code");
  }

  // Each argument has its right value by default, so a test can make the address, the secret or
  // the verifier wrong alone and know which one was refused.
  Reply Exchange(const std::string& code, std::string_view redirect = kRedirect,
                 std::string_view secret = deployment::kClientSecret, std::string_view verifier = kVerifier) {
    return Call("POST", auth_ + "/api/login/oauth/access_token",
                {Basic("kelvoran_app", secret), "Content-Type: application/x-www-form-urlencoded"},
                "code=" + PercentEncode(code) + "&grant_type=authorization_code&redirect_uri=" + PercentEncode(redirect) +
                    "&code_verifier=" + PercentEncode(verifier));
  }

  // The whole sign-in: form, code, token. A failure at either step ends in an empty string, since
  // an empty code is not exchanged for a token. Callers that depend on the token should check it.
  std::string SignIn(const std::string& login, const std::string& password) {
    auto r = Exchange(LoginCode(login, password));
    return r.status == 200 ? r.Json()["access_token"].get<std::string>() : "";
  }

  // The path is given without its version prefix. An empty token sends no Authorization header at
  // all, which is a different case from a token that is not valid.
  Reply Api(const std::string& method, const std::string& path, const std::string& token,
            const std::optional<std::string>& body = std::nullopt) {
    std::vector<std::string> headers{"Content-Type: application/json"};
    if (!token.empty()) headers.push_back("Authorization: Bearer " + token);
    return Call(method, api_ + "/api/v1" + path, headers, body);
  }

  std::string LogText() {
    // Writes out what the logger still holds; without it a search for a secret could miss lines
    // not yet in the file.
    log_->Flush();
    return testing::ReadFileText(dir_.Path() / "service.log");
  }

  // Declared first, so destroyed last: the log and the database lie in this directory. By the same
  // rule service_ goes before the storage and the log it was built with.
  testing::TempDir dir_;
  std::unique_ptr<logger::KelvoranLogger> log_;
  std::shared_ptr<Storage> storage_;
  std::unique_ptr<Service> service_;
  // Seconds added to the service's clock. Atomic because a test sets it while the service's
  // threads may be reading it.
  std::atomic<std::int64_t> skew_{0};
  std::string auth_, api_;
  std::uint16_t port_ = 0;
};

// Follows one sign-in from the page through the code and the tokens to the user record. Each
// refusal is tried beside the step it guards, and the log is searched for secrets at the end.
TEST_F(ServiceTest, SignInFromPageToUserRecordAndEveryRefusal) {
  AddUser("anna", "correct horse");
  // The page, then the refusals of a request it must not serve.
  auto page = Call("GET", auth_ + "/login/oauth/authorize?" + AuthorizeForm("s1"));
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("name=\"password\""), std::string::npos);
  // The page carries the state in its form, so that it can go back to the program with the code.
  EXPECT_NE(page.body.find("value=\"s1\""), std::string::npos);
  // An unknown return address gets an error page and not a redirect: sending even an error there
  // would hand the browser to that address.
  EXPECT_EQ(Call("GET", auth_ + "/login/oauth/authorize?" + AuthorizeForm("s1", "https://evil.example/cb")).status, 400);
  EXPECT_EQ(Call("GET", auth_ + "/login/oauth/authorize?client_id=other&response_type=code&redirect_uri=" +
                            PercentEncode(kRedirect)).status, 400);

  auto wrong = Call("POST", auth_ + "/login/oauth/authorize", {}, AuthorizeForm("s1") + "&username=anna&password=nope");
  EXPECT_EQ(wrong.status, 200);
  EXPECT_NE(wrong.body.find("Неверный логин или пароль."), std::string::npos);

  auto ok = Call("POST", auth_ + "/login/oauth/authorize", {},
                 AuthorizeForm("state with spaces&more") + "&username=anna&password=correct+horse");
  // The plus sign in the posted password stands for a space, as forms encode it, so this matches
  // the password "correct horse".
  ASSERT_EQ(ok.status, 302);
  const auto location = ok.headers["location"];
  EXPECT_TRUE(location.starts_with(std::string(kRedirect) + "?code=")) << location;
  // The ampersand and the spaces must be escaped in the redirect. Unescaped, the value would end
  // at "state with spaces" and "more" would be read as another field.
  EXPECT_EQ(QueryValue(location, "state"), "state with spaces&more");
  const auto code = QueryValue(location, "code");

  // A wrong client secret is refused before the code is used up: the same code is exchanged with
  // success just below.
  EXPECT_EQ(Exchange(code, kRedirect, "0000000000000000000000000000000000000000").status, 401);
  auto token = Exchange(code);
  ASSERT_EQ(token.status, 200) << token.body;
  auto t = token.Json();
  EXPECT_EQ(t["token_type"], "Bearer");
  EXPECT_TRUE(t["expires_in"].is_number_integer());
  for (const char* key : {"access_token", "refresh_token", "scope", "id_token"}) EXPECT_TRUE(t[key].is_string()) << key;
  EXPECT_EQ(Exchange(code).status, 400) << "a code works once";
  // Uses a fresh code, so the refusal comes from the changed return address and not from a code
  // already spent.
  EXPECT_EQ(Exchange(LoginCode("anna", "correct horse"), "kelvoran://elsewhere").status, 400);

  // The token still works although its code was sent a second time above; that second use was
  // refused and revoked nothing.
  auto info = Api("GET", "/user/info", t["access_token"]);
  ASSERT_EQ(info.status, 200);
  EXPECT_EQ(info.Json()["name"], "Имя anna");
  EXPECT_EQ(info.Json()["balance"], 60);

  // Refresh: the form the program sends, with basic authentication; the old refresh token stops working.
  auto refresh = [&](const std::string& rt) {
    return Call("POST", auth_ + "/api/login/oauth/refresh_token",
                {Basic("kelvoran_app", deployment::kClientSecret), "Content-Type: application/x-www-form-urlencoded"},
                "grant_type=refresh_token&refresh_token=" + PercentEncode(rt) +
                    "&scope=openid%20email%20profile&client_id=kelvoran_app&client_secret=" +
                    std::string(deployment::kClientSecret));
  };
  auto renewed = refresh(t["refresh_token"]);
  // Three generations follow: the first refresh token gives renewed, and renewed gives next.
  // Sending the first one once more must then end the newest generation as well.
  ASSERT_EQ(renewed.status, 200) << renewed.body;
  EXPECT_EQ(Api("GET", "/user/info", renewed.Json()["access_token"]).status, 200);
  auto next = refresh(renewed.Json()["refresh_token"]);
  ASSERT_EQ(next.status, 200) << "each refresh token works once, and the refresh goes on";
  // The first refresh token used again (a stolen copy, say): the whole sign-in ends, the newest tokens too.
  EXPECT_EQ(refresh(t["refresh_token"]).status, 400);
  EXPECT_EQ(Api("GET", "/user/info", next.Json()["access_token"]).status, 401);
  EXPECT_EQ(refresh(next.Json()["refresh_token"]).status, 400);

  // Nothing secret reached the log.
  const auto log = LogText();
  // The password is searched for both as typed and as the form encodes it, since a logged request
  // body would hold the second spelling.
  for (const std::string& secret : {std::string("correct horse"), std::string("correct+horse"), code,
                                   t["access_token"].get<std::string>(), t["refresh_token"].get<std::string>(),
                                   std::string(deployment::kClientSecret)}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << "the log holds " << secret;
  }
}

// Registration names the client in its path, not in a field, and gives no return address. The code
// it issues is nevertheless exchanged with the usual one.
TEST_F(ServiceTest, RegistrationCreatesAnAccountAndReturnsACode) {
  const std::string q = "?scope=openid+email+profile&response_type=code&response_mode=query&state=reg1" + kPkce;
  EXPECT_EQ(Call("GET", auth_ + "/signup/kelvoran_app" + q).status, 200);
  EXPECT_EQ(Call("GET", auth_ + "/signup/someone_else" + q).status, 400);
  const std::string form = "response_type=code&scope=openid+email+profile&state=reg1&username=boris&name=" +
                           PercentEncode("Борис") + "&email=boris%40example.org&password=long+enough" + kPkce;
  auto created = Call("POST", auth_ + "/signup/kelvoran_app", {}, form);
  // A new account is signed in at once: the answer is the same redirect with code and state that a
  // login gives.
  ASSERT_EQ(created.status, 302);
  EXPECT_EQ(QueryValue(created.headers["location"], "state"), "reg1");
  auto token = Exchange(QueryValue(created.headers["location"], "code"));
  ASSERT_EQ(token.status, 200);
  EXPECT_EQ(Api("GET", "/user/info", token.Json()["access_token"]).Json()["name"], "Борис");

  auto again = Call("POST", auth_ + "/signup/kelvoran_app", {}, form);
  // The same form sent again meets the login it has just created. Like a wrong password, this is a
  // page with a message and status 200, not an error status.
  EXPECT_EQ(again.status, 200);
  EXPECT_NE(again.body.find("Этот логин уже занят."), std::string::npos);
  auto short_password = Call("POST", auth_ + "/signup/kelvoran_app", {},
                             "response_type=code&state=x&username=vera&name=V&email=v%40e.org&password=short" + kPkce);
  // "short" has five characters, below the eight required. The rest of the form is filled in, so
  // the length of the password is what the message speaks of.
  EXPECT_NE(short_password.body.find("Пароль должен быть не короче 8 символов."), std::string::npos);
}

TEST_F(ServiceTest, HostsAndCors) {
  // Both requests reach the right port with a path that exists, but under a host that is neither
  // auth nor api, so they end in 404 and not in 401.
  EXPECT_EQ(Call("GET", "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/user/info").status, 404);
  EXPECT_EQ(Call("GET", "http://www.localhost:" + std::to_string(port_) + "/login/oauth/authorize").status, 404);

  for (const char* origin : {"kelvoran-app://main", "http://127.0.0.1:5173"}) {
    for (const std::string& url : {api_ + "/api/v1/user/info", api_ + "/api/v1/session/x/main/chat/completions",
                                  auth_ + "/api/login/oauth/refresh_token"}) {
      // A browser sends this check without a token. It must therefore be answered before
      // authentication and before the session is looked up: session "x" does not exist, and the
      // answer is 204 all the same.
      auto pre = Call("OPTIONS", url, {std::string("Origin: ") + origin, "Access-Control-Request-Method: POST",
                                       "Access-Control-Request-Headers: authorization,content-type,x-app-version"});
      EXPECT_EQ(pre.status, 204) << url;
      // The allowed origin is repeated exactly. The list of headers below is the service's own
      // spelling, not the lower-case list from the request.
      EXPECT_EQ(pre.headers["access-control-allow-origin"], std::string(origin));
      EXPECT_EQ(pre.headers["access-control-allow-headers"], "Authorization, Content-Type, X-App-Version");
    }
  }
  auto foreign = Call("GET", api_ + "/api/v1/user/info", {"Origin: https://evil.example"});
  // A foreign origin is not refused as such: the 401 comes from the missing token. What is left
  // out is the header that would let that origin's page read the answer.
  EXPECT_EQ(foreign.status, 401);
  EXPECT_EQ(foreign.headers.count("access-control-allow-origin"), 0u);
}

TEST_F(ServiceTest, EveryApiRouteRefusesWithoutTokenAndOnMalformedBodies) {
  AddUser("anna", "pw-anna-123");
  const auto token = SignIn("anna", "pw-anna-123");
  ASSERT_FALSE(token.empty());
  struct Route {
    std::string method, path;
  };
  // Script 1 and session "abc" need not exist. An answer of 401 and not 404 shows that the token
  // is checked before anything is looked up.
  const std::vector<Route> routes = {{"GET", "/user/info"},           {"GET", "/script?own=false"},
                                     {"GET", "/user/1/script"},       {"POST", "/user/1/script"},
                                     {"PUT", "/script/1"},            {"DELETE", "/script/1"},
                                     {"POST", "/session/"},           {"PATCH", "/session/abc/active"},
                                     {"DELETE", "/session/abc/active"}, {"POST", "/session/abc/main/chat/completions"}};
  for (const auto& r : routes) {
    EXPECT_EQ(Api(r.method, r.path, "").status, 401) << r.method << " " << r.path;
    EXPECT_EQ(Api(r.method, r.path, "not-a-token").status, 401) << r.method << " " << r.path;
  }
  // In order: text that is not JSON, JSON that is not an object, a title of the wrong type, and
  // roles given as an array where an object belongs.
  for (const char* body : {"{not json", "[1,2]", R"({"title": 5})", R"({"title":"t","roles":[]})"}) {
    EXPECT_EQ(Api("POST", "/user/1/script", token, body).status, 400) << body;
  }
  // An empty body is refused too; there is no default type. "cloud" is a string but not a known
  // type, and 1 is not a string.
  for (const char* body : {"", "{", R"({"type":"cloud"})", R"({"type":1})"}) {
    EXPECT_EQ(Api("POST", "/session/", token, body).status, 400) << body;
  }
}

// A body nested far deeper than any real one, on every route that reads JSON:
// refused with 400 while it is read, and the service goes on serving.
TEST_F(ServiceTest, DeeplyNestedJsonIsRefusedOnEveryRouteAndTheServiceGoesOn) {
  const auto id = AddUser("anna", "pw-anna-123");
  const auto token = SignIn("anna", "pw-anna-123");
  const std::string sid = Api("POST", "/session/", token, R"({"type":"remote"})").Json()["sessionId"];
  // A template of the user's own, so that the PUT route below gets past the checks for existence
  // and ownership and reads the body.
  const auto own = Api("POST", "/user/" + std::to_string(id) + "/script", token, R"({"title":"t"})").Json()["id"];
  // 140,000 bytes, over the 64 KB a template may have, so the template routes may refuse this one
  // by size alone.
  const std::string arrays = std::string(70000, '[') + std::string(70000, ']');
  std::string objects;
  for (int i = 0; i < 20000; ++i) objects += "{\"a\":";
  // Each opening takes five bytes, so 20,000 of them with the inner value and the closing braces
  // make 120,001 bytes: again above the template limit.
  objects += "1" + std::string(20000, '}');
  // Only about 10 KB, below the size limit, so a refusal has to come from the depth. The nesting
  // sits inside a valid outer object, in a field a template really has; the next body does the
  // same for the messages of the model route.
  const std::string in_a_template = R"({"title":"t","fields":)" + std::string(5000, '[') + std::string(5000, ']') + "}";
  const std::string in_messages =
      R"({"messages":[{"role":"user","content":)" + std::string(5000, '[') + std::string(5000, ']') + "}]}";
  const std::vector<const std::string*> bodies = {&arrays, &objects, &in_a_template, &in_messages};
  struct Route {
    std::string method, path;
  };
  const std::vector<Route> routes = {{"POST", "/user/" + std::to_string(id) + "/script"},
                                     {"PUT", "/script/" + std::to_string(own.get<std::int64_t>())},
                                     {"POST", "/session/"},
                                     {"POST", "/session/" + sid + "/main/chat/completions"}};
  for (const auto& r : routes) {
    for (const std::string* body : bodies) {
      // 400, or 413 where the body is larger than a template may be.
      const auto status = Api(r.method, r.path, token, *body).status;
      EXPECT_TRUE(status == 400 || status == 413) << r.method << " " << r.path << " answered " << status;
    }
  }
  // Had one of the bodies brought the service down, for example by using up a thread's stack, this
  // call would end with status 0.
  EXPECT_EQ(Api("GET", "/user/info", token).status, 200);
}

// Sends a template with each kind of field, expects it back unchanged, then searches, changes and
// deletes it, with a second user trying the same routes.
TEST_F(ServiceTest, TemplatesRoundTripAndStayWithTheirOwner) {
  AddUser("anna", "pw-anna-123");
  const auto bob_id = AddUser("bob", "pw-bob-1234");
  const auto anna = SignIn("anna", "pw-anna-123");
  const auto bob = SignIn("bob", "pw-bob-1234");

  // The public list: the seed templates, in creation order, interview first.
  auto pub = Api("GET", "/script?own=false", anna).Json()["templates"];
  // The seed templates from SetUp; nobody has created one yet.
  ASSERT_EQ(pub.size(), 3u);
  EXPECT_EQ(pub[0]["code"], "interview");
  EXPECT_EQ(pub[0]["roles"]["speaker"]["type"], "speaker");
  EXPECT_EQ(pub[0]["template"], "{message}");
  // A template without these servers leaves the key out; it does not send null or an empty object.
  EXPECT_FALSE(pub[0].contains("mcpServers"));

  const json sent = json::parse(R"({
    "code": "c1", "title": "Звонок & разбор", "description": "Проверка поиска", "system": "Система {topic}",
    "template": "{message}", "publicity": true,
    "roles": {"microphone": {"type": "microphone", "name": "Я"}, "speaker": {"type": "speaker", "name": "Они"}},
    "fields": {"topic": {"fieldKey": "topic", "title": "Тема", "type": "text", "displayType": "multiline", "defaultValue": null}},
    "mcpServers": {"files": {"command": "npx", "args": ["-y", "@modelcontextprotocol/server-filesystem", "/tmp"], "container": false}}
  })");
  // The path takes the id from the user's own record, as a client would learn it.
  const std::string mine = "/user/" + std::to_string(Api("GET", "/user/info", anna).Json()["id"].get<std::int64_t>()) + "/script";
  auto created = Api("POST", mine, anna, sent.dump());
  ASSERT_EQ(created.status, 201) << created.body;
  const auto id = created.Json()["id"].get<std::int64_t>();
  auto listed = Api("GET", mine, anna).Json()["templates"];
  ASSERT_EQ(listed.size(), 1u);
  json expected = sent;
  expected["id"] = id;
  // Compares the whole object, so a lost null, a changed ampersand or a number turned into a
  // string would show. Objects compare without regard to the order of their keys; the id is the
  // only thing the service adds.
  EXPECT_EQ(listed[0], expected);
  // The template was sent with publicity set to true, and it still does not appear in the public
  // list.
  EXPECT_EQ(Api("GET", "/script?own=false", anna).Json()["templates"].size(), 3u) << "own templates are not public";

  // Search: "&", spaces and Cyrillic in any case, percent-encoded as the client sends them.
  for (const auto& [q, n] : std::vector<std::pair<std::string, std::size_t>>{
           {"звонок & РАЗБОР", 1}, {"ПОИСК", 1}, {"нет такого", 0}, {"", 1}}) {
    // The first query finds the title in another case, the second the word in the description, and
    // the empty one finds all of the user's templates, here one.
    auto found = Api("GET", "/script?own=true&q=" + PercentEncode(q), anna).Json()["templates"];
    EXPECT_EQ(found.size(), n) << q;
  }
  EXPECT_EQ(Api("GET", "/script?own=false&q=" + PercentEncode("собеседование"), anna).Json()["templates"].size(), 1u);

  // Updating keeps what was sent; another user can neither see nor change it.
  json changed = sent;
  changed["title"] = "Новое имя";
  changed["mcpServers"]["files"]["args"] = json::array({"a b", "ё"});
  ASSERT_EQ(Api("PUT", "/script/" + std::to_string(id), anna, changed.dump()).status, 200);
  changed["id"] = id;
  // An update replaces the stored template: the new title, the argument with a space and the one
  // with a Cyrillic letter all come back as sent.
  EXPECT_EQ(Api("GET", mine, anna).Json()["templates"][0], changed);
  // Another user's private template is answered as if it did not exist. Another user's list, and a
  // public template that one may read but not change, are answered 403 further down.
  EXPECT_EQ(Api("PUT", "/script/" + std::to_string(id), bob, changed.dump()).status, 404);
  EXPECT_EQ(Api("DELETE", "/script/" + std::to_string(id), bob).status, 404);
  EXPECT_EQ(Api("GET", mine, bob).status, 403);
  EXPECT_EQ(Api("POST", mine, bob, sent.dump()).status, 403);
  EXPECT_EQ(Api("PUT", "/script/" + std::to_string(pub[0]["id"].get<std::int64_t>()), anna, sent.dump()).status, 403);
  EXPECT_EQ(Api("PUT", "/script/" + std::to_string(id), anna, "{oops").status, 400);
  EXPECT_EQ(Api("GET", "/user/" + std::to_string(bob_id) + "/script", bob).Json()["templates"].size(), 0u);

  EXPECT_EQ(Api("DELETE", "/script/" + std::to_string(id), anna).status, 200);
  EXPECT_EQ(Api("GET", mine, anna).Json()["templates"].size(), 0u);
  // Deleting again is 404, unlike closing a session, which may be repeated.
  EXPECT_EQ(Api("DELETE", "/script/" + std::to_string(id), anna).status, 404);
}

TEST_F(ServiceTest, SessionsChargeStartedMinutesUntilTheBalanceRunsOut) {
  // Three minutes are enough to see one charge, a second one, and a last one cut short by the
  // balance.
  AddUser("anna", "pw-anna-123", 3);
  AddUser("zero", "pw-zero-123", 0);
  const auto anna = SignIn("anna", "pw-anna-123");
  const auto zero = SignIn("zero", "pw-zero-123");

  auto refused = Api("POST", "/session/", zero, R"({"type":"remote"})");
  // A remote session needs at least one minute at its opening. A local one, opened next with the
  // same balance of 0, does not.
  EXPECT_EQ(refused.status, 402);
  EXPECT_EQ(refused.Json()["message"], "Недостаточно средств");
  auto local = Api("POST", "/session/", zero, R"({"type":"local"})");
  ASSERT_EQ(local.status, 200);
  const std::string local_id = local.Json()["sessionId"];
  // Half an hour ahead: a session that cost minutes would owe many by now. The access token lasts
  // 3600 seconds, so it is still valid.
  skew_ = 1800;
  // A local session at 0 minutes is kept alive (200, not 402): it costs nothing. It is for the
  // user's own model endpoint: the service's model does not answer it.
  auto local_alive = Api("PATCH", "/session/" + local_id + "/active", zero);
  EXPECT_EQ(local_alive.status, 200);
  EXPECT_EQ(local_alive.Json()["currentBalance"], 0) << "local is free";
  auto local_model = Api("POST", "/session/" + local_id + "/main/chat/completions", zero,
                         R"({"messages":[{"role":"user","content":"офлайн"}]})");
  EXPECT_EQ(local_model.status, 403);
  EXPECT_TRUE(local_model.Json()["error"]["message"].is_string());
  skew_ = 0;

  auto opened = Api("POST", "/session/", anna, R"({"type":"remote"})");
  ASSERT_EQ(opened.status, 200);
  auto s = opened.Json();
  // Opening charges nothing; the balance is still the full 3. The first minute is taken by the
  // first keep-alive.
  EXPECT_EQ(s["balance"], 3);
  EXPECT_TRUE(s["iamToken"].is_string() && !s["iamToken"].get<std::string>().empty());
  const std::string path = "/session/" + s["sessionId"].get<std::string>() + "/active";
  EXPECT_EQ(Api("PATCH", path, zero).status, 404) << "another user's session";

  // Minute one has begun: 1 charged, however often the keep-alive comes.
  EXPECT_EQ(Api("PATCH", path, anna).Json()["currentBalance"], 2);
  EXPECT_EQ(Api("PATCH", path, anna).Json()["currentBalance"], 2);
  // At 61 seconds two minutes have begun and one is paid, so one more is taken: 3 less 2 leaves 1.
  skew_ = 61;  // minute two
  EXPECT_EQ(Api("PATCH", path, anna).Json()["currentBalance"], 1);
  // At 600 seconds eleven minutes have begun and two are paid, so nine are owed and only one is
  // left. That one is taken and the answer is still 200; the next keep-alive is the one that gets
  // 402.
  skew_ = 600;  // far beyond what the balance holds: down to 0, never below
  auto last = Api("PATCH", path, anna);
  EXPECT_EQ(last.status, 200);
  EXPECT_EQ(last.Json()["currentBalance"], 0);
  auto after = Api("PATCH", path, anna);
  EXPECT_EQ(after.status, 402);
  EXPECT_EQ(after.Json()["message"], "Недостаточно средств");
  EXPECT_EQ(after.Json()["currentBalance"], 0);

  auto closed = Api("DELETE", path, anna);
  ASSERT_EQ(closed.status, 200);
  EXPECT_EQ(closed.Json()["inactive"], true);
  EXPECT_EQ(closed.Json()["currentBalance"], 0);
  EXPECT_EQ(Api("DELETE", path, anna).Json()["inactive"], true) << "closing twice answers the same";
  // Closed wins over an empty balance: the keep-alive that gave 402 above now gives 409.
  EXPECT_EQ(Api("PATCH", path, anna).status, 409);
}

// The reaper ends a session nobody keeps alive, charged up to its last sign
// of life; a model call charges the minutes owed first and is refused when the
// balance cannot pay them.
TEST_F(ServiceTest, NoClientUsesMinutesWithoutPayingThem) {
  AddUser("anna", "pw-anna-123", 10);
  AddUser("bea", "pw-bea-1234", 1);
  const auto anna = SignIn("anna", "pw-anna-123");
  const auto bea = SignIn("bea", "pw-bea-1234");
  const std::string model_call = R"({"messages":[{"role":"user","content":"q"}]})";

  // Anna opens a session and goes silent: no keep-alive, no close.
  const std::string silent = Api("POST", "/session/", anna, R"({"type":"remote"})").Json()["sessionId"];
  // The only sign of life this session gives. It charges the first minute, 10 to 9, and marks the
  // time up to which the reaper will charge.
  EXPECT_EQ(Api("POST", "/session/" + silent + "/main/chat/completions", anna, model_call).status, 200);
  skew_ = 170;
  // The reaper is called directly, and the shifted clock stands in for the silence. These two
  // steps show that the limit lies above 170 and at most about 200 seconds.
  EXPECT_EQ(Ok(service_->ReapIdleSessions()), 0) << "silent for 170 s: not yet";
  skew_ = 200;
  EXPECT_EQ(Ok(service_->ReapIdleSessions()), 1);
  EXPECT_EQ(Ok(service_->ReapIdleSessions()), 0);
  const auto row = Ok(storage_->FindSession(silent));
  EXPECT_FALSE(row->active);
  // At 200 seconds four minutes have begun, but the silent time after the model call is not
  // charged, so the count stays at one.
  EXPECT_EQ(row->charged_minutes, 1) << "charged up to its model call, its last sign of life";
  EXPECT_EQ(Api("GET", "/user/info", anna).Json()["balance"], 9);
  // A reaped session looks to its owner like one that was closed: the model call and the
  // keep-alive both get 409.
  EXPECT_EQ(Api("POST", "/session/" + silent + "/main/chat/completions", anna, model_call).status, 409);
  EXPECT_EQ(Api("PATCH", "/session/" + silent + "/active", anna).status, 409);
  EXPECT_NE(LogText().find("session ended: no sign of life"), std::string::npos);

  // Bea has one minute: the model call of minute one is paid and leaves nothing, so it is refused;
  // three minutes later, with no keep-alive in between, a call owes two more minutes she cannot pay.
  skew_ = 0;
  // Opened with a balance of 1 and the clock back at no shift, so just the first minute is at
  // stake.
  const std::string short_of = Api("POST", "/session/", bea, R"({"type":"remote"})").Json()["sessionId"];
  auto first = Api("POST", "/session/" + short_of + "/main/chat/completions", bea, model_call);
  EXPECT_EQ(first.status, 402);
  EXPECT_EQ(first.Json()["error"]["type"], "insufficient_quota");
  // The minute was taken although the call was refused, so the balance is 0, and the keep-alive
  // after it gets 402 as well.
  EXPECT_EQ(Api("GET", "/user/info", bea).Json()["balance"], 0);
  EXPECT_EQ(Api("PATCH", "/session/" + short_of + "/active", bea).status, 402);
}

// PKCE is required: a sign-in page without a challenge is refused, and a code
// is exchanged only with the verifier of its challenge; revoking a token ends
// its whole sign-in.
TEST_F(ServiceTest, CodesNeedTheirVerifierAndRevokingEndsTheSignIn) {
  AddUser("anna", "pw-anna-123");
  // Written out instead of using AuthorizeForm, because that helper always adds a challenge.
  const std::string without = "client_id=kelvoran_app&response_type=code&scope=openid&state=s&redirect_uri=" +
                              PercentEncode(kRedirect);
  struct Page {
    std::string query;
  };
  // Four faulty requests: no challenge, a challenge without its method, one that is too short, and
  // the method "plain". The last two differ from a good request in one field only.
  for (const std::string& query : {without, without + "&code_challenge=" + PkceChallenge(kVerifier),
                                    without + "&code_challenge=short&code_challenge_method=S256",
                                    without + "&code_challenge=" + PkceChallenge(kVerifier) + "&code_challenge_method=plain"}) {
    auto page = Call("GET", auth_ + "/login/oauth/authorize?" + query);
    EXPECT_EQ(page.status, 400) << query;
    EXPECT_NE(page.body.find("Обновите Kelvoran"), std::string::npos) << query;
    // The form is refused as the page is, even with the right password, so skipping the page does
    // not get round the challenge.
    EXPECT_EQ(Call("POST", auth_ + "/login/oauth/authorize", {}, query + "&username=anna&password=pw-anna-123").status, 400);
  }
  for (const std::string_view verifier : {std::string_view(""), std::string_view("x"),
                                          std::string_view("another-verifier-of-the-same-length-as-the-real-one-000")}) {
    // Each round signs in again for a fresh code, so it is the verifier that is refused, be it
    // empty, too short or simply another one.
    auto refused = Exchange(LoginCode("anna", "pw-anna-123"), kRedirect, deployment::kClientSecret, verifier);
    EXPECT_EQ(refused.status, 400) << verifier;
    EXPECT_EQ(refused.Json()["error"], "invalid_grant");
  }
  // The page shows the challenge again in its form and its link to registration.
  auto page = Call("GET", auth_ + "/login/oauth/authorize?" + AuthorizeForm("s"));
  // The form must carry the challenge on, because the code is issued when the form is posted and
  // not when the page is opened.
  EXPECT_NE(page.body.find(PkceChallenge(kVerifier)), std::string::npos);

  // Two separate sign-ins of one user. Revoking a token of the first must leave the second alone.
  auto first = Exchange(LoginCode("anna", "pw-anna-123")).Json();
  auto second = Exchange(LoginCode("anna", "pw-anna-123")).Json();
  EXPECT_EQ(first["expires_in"], 3600);
  auto revoke = [&](const std::string& token) {
    return Call("POST", auth_ + "/api/login/oauth/revoke",
                {Basic("kelvoran_app", deployment::kClientSecret), "Content-Type: application/x-www-form-urlencoded"},
                "token=" + PercentEncode(token));
  };
  // By its access token: the sign-in's refresh token goes with it; another sign-in stays.
  EXPECT_EQ(revoke(first["access_token"]).status, 200);
  EXPECT_EQ(Api("GET", "/user/info", first["access_token"]).status, 401);
  EXPECT_EQ(Call("POST", auth_ + "/api/login/oauth/refresh_token", {Basic("kelvoran_app", deployment::kClientSecret)},
                 "grant_type=refresh_token&refresh_token=" + PercentEncode(first["refresh_token"].get<std::string>()))
                .status,
            400);
  // The second sign-in is untouched, so a revocation reaches one sign-in and not all those of its
  // user.
  EXPECT_EQ(Api("GET", "/user/info", second["access_token"]).status, 200);
  // By its refresh token; an unknown token is answered alike; no client authentication, no revocation.
  EXPECT_EQ(Call("POST", auth_ + "/api/login/oauth/revoke", {}, "token=" + PercentEncode(second["refresh_token"].get<std::string>())).status,
            401);
  EXPECT_EQ(revoke(second["refresh_token"]).status, 200);
  // Revoking by the refresh token ends the access token too, so either token of a pair will do.
  EXPECT_EQ(Api("GET", "/user/info", second["access_token"]).status, 401);
  EXPECT_EQ(revoke("never-issued").status, 200);
}

// What one user may keep, in the user's language, and lists a page at a time.
TEST_F(ServiceTest, TemplateQuotasAndPages) {
  const auto id = AddUser("anna", "pw-anna-123");
  const auto token = SignIn("anna", "pw-anna-123");
  const std::string mine = "/user/" + std::to_string(id) + "/script";
  // 70 KB in a single field, over the limit of 64 KB for a template.
  const std::string big = json{{"title", "big"}, {"system", std::string(70 * 1024, 'x')}}.dump();
  auto too_large = Api("POST", mine, token, big);
  EXPECT_EQ(too_large.status, 413);
  EXPECT_EQ(too_large.Json()["message"], "Шаблон слишком большой: не больше 64 КБ.");
  // All 200 must succeed after the refusal above, so a template refused for its size does not
  // count towards the quota. The titles t0 to t199 also tell the checks below which position they
  // see.
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(Api("POST", mine, token, json{{"title", "t" + std::to_string(i)}}.dump()).status, 201) << i;
  }
  auto over = Api("POST", mine, token, R"({"title":"one more"})");
  EXPECT_EQ(over.status, 409);
  EXPECT_EQ(over.Json()["message"], "Достигнут предел: не больше 200 своих шаблонов. Удалите ненужные, чтобы добавить новый.");
  const auto first = Api("GET", mine, token).Json();
  // Without a limit a page holds 50, and next is the offset to ask for to get the following page.
  EXPECT_EQ(first["templates"].size(), 50u);
  EXPECT_EQ(first["templates"][0]["title"], "t0");
  EXPECT_EQ(first["next"], 50);
  const auto last = Api("GET", mine + "?limit=100&offset=150", token).Json();
  // From offset 150 there are 50 left although 100 were asked for. The last is at index 49, which
  // is 150 + 49 = t199, and next is null because nothing follows.
  EXPECT_EQ(last["templates"].size(), 50u);
  EXPECT_EQ(last["templates"][49]["title"], "t199");
  EXPECT_TRUE(last["next"].is_null());
  EXPECT_EQ(Api("GET", mine + "?limit=100000", token).Json()["templates"].size(), 100u) << "a page holds at most 100";
  const auto searched = Api("GET", "/script?own=true&q=t19&limit=5", token).Json();
  EXPECT_EQ(searched["templates"].size(), 5u);  // t19 and t190…t199
  EXPECT_EQ(searched["next"], 5);
  // Eleven titles contain "t19". The first page took five, so six are left from offset 5.
  EXPECT_EQ(Api("GET", "/script?own=true&q=t19&offset=5", token).Json()["templates"].size(), 6u);
}

// Sign-ins check passwords on a pool of their own: while guesses keep it busy
// (and its queue full), other calls are answered, and a guess beyond the
// queue is told that the service is busy.
class BusyHashingTest : public ServiceTest {
 protected:
  // One check runs and two wait, so three guesses at a time find a place. With eight sent
  // together, some must be turned away.
  void Configure(ServiceOptions& o) override {
    o.password_cost = PasswordCost::kInteractive;
    o.hashing_threads = 1;
    o.hashing_queue = 2;
  }
};

TEST_F(BusyHashingTest, GuessesDoNotHoldUpOtherCallers) {
  // The user to be guessed gets the slow hash, while bob's below is cheap, so that his own sign-in
  // does not take long.
  auto real = HashPassword("pw-anna-123", PasswordCost::kInteractive);  // each check costs what a real one does
  ASSERT_TRUE(storage_->CreateUser({"anna", "Anna", "a@e.org", *real, 5}).ok());
  auto hash = HashPassword("pw-bob-1234", PasswordCost::kMinimal);
  ASSERT_TRUE(storage_->CreateUser({"bob", "Bob", "b@e.org", *hash, 5}).ok());
  const auto bob = SignIn("bob", "pw-bob-1234");
  ASSERT_FALSE(bob.empty());
  // started only rises and tells when all the threads are running. guessing falls again as answers
  // arrive and tells whether some are still open. busy and wrong count the two allowed outcomes.
  std::atomic<int> started{0}, guessing{0}, busy{0}, wrong{0};
  std::atomic<bool> info_while_guessing{false};
  std::vector<std::thread> guessers;
  for (int i = 0; i < 8; ++i) {
    guessers.emplace_back([&, i] {
      ++guessing;
      ++started;
      // Each guess names an address of its own. Eight from one address would go beyond the
      // throttle's five free attempts, and its pauses would mix with the effect of the full queue.
      // Eight on one account stay below that limit of twenty.
      auto r = Call("POST", auth_ + "/login/oauth/authorize", {"X-Forwarded-For: 10.0.0." + std::to_string(i)},
                    AuthorizeForm("g") + "&username=anna&password=guess" + std::to_string(i));
      if (r.status == 503 && r.Json()["message"] == "Сервис перегружен. Попробуйте ещё раз через несколько секунд.") ++busy;
      if (r.status == 200 && r.body.find("Неверный логин или пароль.") != std::string::npos) ++wrong;
      --guessing;
    });
  }
  // While guesses still wait for their checks, another user's calls are answered.
  while (started.load() < 8) std::this_thread::yield();
  for (int k = 0; k < 5; ++k) {
    const auto info = Api("GET", "/user/info", bob);
    EXPECT_EQ(info.status, 200);
    // Looked at after the answer has come: if a guess is still open now, it was open for the whole
    // of this call, so the call did not wait for all of them.
    if (guessing.load() > 0) info_while_guessing = true;
  }
  for (auto& t : guessers) t.join();
  EXPECT_TRUE(info_while_guessing.load()) << "user/info waited for the password checks";
  EXPECT_GT(busy.load(), 0) << "a full hashing queue answers 503";
  // Every guess ends in one of the two expected ways. A transfer that failed or some other status
  // would leave the sum below 8.
  EXPECT_EQ(busy.load() + wrong.load(), 8);
}

// The throttle's rules on a table of attempts: the pair, the address and the
// account each have their free attempts, then growing pauses; a success
// clears the account; an attempt that would wait over a minute is refused.
TEST(SignInThrottle, PausesGrowWithFailuresAndNeverLockOutTheOwner) {
  using namespace std::chrono_literals;
  using Clock = SignInThrottle::Clock;
  // The throttle is given its times by the caller, so the test invents them and waits for nothing.
  // The start lies well after the clock's zero, which leaves room to look back over a whole
  // window.
  const auto t0 = Clock::time_point(std::chrono::hours(1000));
  SignInThrottle throttle;
  // Asks whether an attempt may go ahead at an offset from t0. The answer is the pause to keep
  // first, 0 for none, and nullopt when the attempt is refused.
  auto wait = [&](const char* account, const char* address, Clock::duration at) {
    return throttle.Admit(account, address, t0 + at);
  };
  // Five wrong passwords from one address go at once…
  for (int i = 0; i < 5; ++i) {
    // Admitting and failing are two separate calls: only Failed records that the password was
    // wrong.
    EXPECT_EQ(wait("anna", "1.1.1.1", 0s), 0ms) << i;
    throttle.Failed("anna", "1.1.1.1", t0);
  }
  // …then each waits for the one before plus 1 s, 2 s, 4 s…
  EXPECT_EQ(wait("anna", "1.1.1.1", 0s), 1000ms);
  // The sixth failure comes after the pause of one second. The next pause doubles to two seconds,
  // so the seventh failure is recorded at 3 s and the pause after it is four.
  throttle.Failed("anna", "1.1.1.1", t0 + 1s);
  EXPECT_EQ(wait("anna", "1.1.1.1", 1s), 2000ms);
  throttle.Failed("anna", "1.1.1.1", t0 + 3s);
  EXPECT_EQ(wait("anna", "1.1.1.1", 3s), 4000ms);
  // The owner elsewhere is not slowed by that address.
  EXPECT_EQ(wait("anna", "2.2.2.2", 3s), 0ms);
  // Twenty failures on the account from anywhere: the 21st attempt waits, from any address.
  for (int i = 0; i < 13; ++i) throttle.Failed("anna", ("10.0." + std::to_string(i) + ".1").c_str(), t0 + 4s);
  // Seven failures from the first address and thirteen more, one from each of thirteen others,
  // make the twenty. This address has none of its own, so the pause comes from the account.
  EXPECT_GT(*wait("anna", "3.3.3.3", 5s), 0ms);
  EXPECT_LE(*wait("anna", "3.3.3.3", 5s), 5000ms) << "the account's own pause stays short";
  // A success clears the account (not the address that failed).
  throttle.Succeeded("anna", "3.3.3.3");
  EXPECT_EQ(wait("anna", "3.3.3.3", 6s), 0ms);
  // The same account from the first address still waits at 10 s: the success from elsewhere
  // cleared the account's count and not what that address had gathered.
  EXPECT_GT(*wait("anna", "1.1.1.1", 10s), 0ms);
  // An address that keeps guessing at many accounts ends up refused, with no entry for names it never failed.
  for (int i = 0; i < 60; ++i) throttle.Failed(("user" + std::to_string(i)).c_str(), "6.6.6.6", t0 + 20s);
  std::optional<std::chrono::milliseconds> last;
  // Asks up to forty times at one and the same moment and stops at the first refusal. An address
  // still admitted after that would leave a value in last and fail the check below.
  for (int i = 0; i < 40 && (last = wait("someone", "6.6.6.6", 20s)); ++i) {
  }
  EXPECT_EQ(last, std::nullopt);
  // After the window, a fresh start.
  EXPECT_EQ(wait("someone", "6.6.6.6", 20s + SignInThrottle::kWindow + 1s), 0ms);
}

// The events of a server-sent event stream.
std::vector<std::string> Events(const std::string& body) {
  // Collects what follows each "data: " up to the blank line. A stream of two events, "a" and
  // "[DONE]", gives those two strings. The search goes on from the end of the event, so "data: "
  // inside a text is not taken for a new one. A last event without its blank line is taken to the
  // end of the body.
  std::vector<std::string> out;
  std::size_t pos = 0;
  while ((pos = body.find("data: ", pos)) != std::string::npos) {
    const auto end = body.find("\n\n", pos);
    out.push_back(body.substr(pos + 6, end - pos - 6));
    pos = end;
  }
  return out;
}

// Takes the built-in model through a whole conversation: a streamed answer, the same answer in one
// piece, a tool call and the answer to its result. Then come the refusals for a foreign, a
// malformed and a closed request.
TEST_F(ServiceTest, BuiltInModelStreamsQuotesAndCallsTools) {
  AddUser("anna", "pw-anna-123");
  AddUser("bob", "pw-bob-1234");
  const auto anna = SignIn("anna", "pw-anna-123");
  const auto bob = SignIn("bob", "pw-bob-1234");
  const std::string sid = Api("POST", "/session/", anna, R"({"type":"remote"})").Json()["sessionId"];
  const std::string route = "/session/" + sid + "/main/chat/completions";

  // A model name is written into every event of the answer: a long one is refused, not copied a thousand times.
  json oversized{{"model", std::string(2 * 1024 * 1024, 'm')}, {"stream", true},
                 {"messages", {{{"role", "user"}, {"content", std::string(20000, 'a') + " b"}}}}};
  // The name alone is 2 MB, and the 20,000 letters of the message would be quoted in the answer.
  // Refusing the request up front keeps the two from being multiplied.
  EXPECT_EQ(Api("POST", route, anna, oversized.dump()).status, 400);

  json request{{"model", "any"}, {"stream", true},
               {"messages", {{{"role", "system"}, {"content", "s"}}, {{"role", "user"}, {"content", "Как дела?\nВторая строка"}}}}};
  auto streamed = Api("POST", route, anna, request.dump());
  ASSERT_EQ(streamed.status, 200);
  EXPECT_TRUE(streamed.headers["content-type"].starts_with("text/event-stream"));
  auto events = Events(streamed.body);
  // Enough for several pieces of text besides the closing event and the end mark, so the answer
  // really was streamed in parts.
  ASSERT_GE(events.size(), 6u);
  EXPECT_EQ(events.back(), "[DONE]");
  std::string text;
  // Leaves out the last event, which is the end mark and not JSON. Written as i + 1 so that the
  // bound does not wrap round when the list is empty.
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    auto chunk = json::parse(events[i]);
    EXPECT_EQ(chunk["object"], "chat.completion.chunk");
    const auto& delta = chunk["choices"][0]["delta"];
    // Not each piece carries text: the last one before the end mark brings the reason for
    // finishing. Joined in order, the pieces must give the whole answer, which is compared below.
    if (delta.contains("content") && delta["content"].is_string()) text += delta["content"].get<std::string>();
  }
  EXPECT_EQ(json::parse(events[events.size() - 2])["choices"][0]["finish_reason"], "stop");
  // Each line of the message stays a line of its own: a hard break ("\\" at the end) between them.
  EXPECT_NE(text.find("> Как дела?\\\n> Вторая строка"), std::string::npos) << text;
  // The answer also holds a table and a formula, so a client's display of both can be tried
  // against this model.
  EXPECT_NE(text.find("|---|---|"), std::string::npos);
  EXPECT_NE(text.find("$E=mc^2$"), std::string::npos);

  request["stream"] = false;
  auto whole = Api("POST", route, anna, request.dump()).Json();
  // The same request without streaming gives the very same text, so the answer depends on the
  // request alone.
  EXPECT_EQ(whole["choices"][0]["message"]["content"], text);

  // A tool named in the user's text is called with its required string properties.
  request["stream"] = true;
  request["messages"] = {{{"role", "user"}, {"content", "найди через search_docs отчёт"}}};
  request["tools"] = json::parse(R"([{"type": "function", "function": {"name": "search_docs", "parameters": {
      "type": "object", "properties": {"query": {"type": "string"}, "limit": {"type": "number"}},
      "required": ["query", "limit"]}}}])");
  events = Events(Api("POST", route, anna, request.dump()).body);
  ASSERT_GE(events.size(), 3u);
  auto call = json::parse(events[0])["choices"][0]["delta"]["tool_calls"][0];
  EXPECT_EQ(call["function"]["name"], "search_docs");
  // The arguments are a string that itself holds JSON, hence the second parse. Only query is
  // filled in, with the user's text; limit is required too but is a number, so the model leaves it
  // out.
  EXPECT_EQ(json::parse(call["function"]["arguments"].get<std::string>()), (json{{"query", "найди через search_docs отчёт"}}));
  // This reason, and not "stop", tells the client to run the tool and send its result back.
  EXPECT_EQ(json::parse(events[events.size() - 2])["choices"][0]["finish_reason"], "tool_calls");

  // Plays the client's part: the model's own tool call is repeated in the conversation, and the
  // result after it refers to that call by its id.
  request["messages"].push_back({{"role", "assistant"}, {"content", nullptr}, {"tool_calls", {call}}});
  request["messages"].push_back({{"role", "tool"}, {"tool_call_id", call["id"]}, {"content", "отчёт за май"}});
  request["stream"] = false;
  auto answer = Api("POST", route, anna, request.dump()).Json();
  // The tool's result is quoted in the answer. The tool is still offered and still named in the
  // user's text, so without the result the model would call it again.
  EXPECT_NE(answer["choices"][0]["message"]["content"].get<std::string>().find("> отчёт за май"), std::string::npos);

  // Answered as not found and not as forbidden, so bob does not learn that the session exists.
  EXPECT_EQ(Api("POST", route, bob, request.dump()).status, 404) << "another user's session";
  EXPECT_EQ(Api("POST", route, anna, R"({"messages": "no"})").status, 400);
  ASSERT_EQ(Api("DELETE", "/session/" + sid + "/active", anna).status, 200);
  EXPECT_EQ(Api("POST", route, anna, request.dump()).status, 409) << "a closed session";
}

// Every refusal of the model route is the error object of OpenAI's API, whose
// message the SDK of a client reads (with a plain body it reads only the
// status line: "Payment Required").
TEST_F(ServiceTest, TheModelRouteRefusesInOpenAIsErrorObject) {
  AddUser("anna", "pw-anna-123");
  AddUser("bob", "pw-bob-1234");
  const auto anna = SignIn("anna", "pw-anna-123");
  const auto bob = SignIn("bob", "pw-bob-1234");
  auto open = [&](const std::string& token) {
    return Api("POST", "/session/", token, R"({"type":"remote"})").Json()["sessionId"].get<std::string>();
  };
  // Three sessions, one for each state the cases need. The last belongs to bob and is opened while
  // he still has minutes.
  const std::string live = open(anna), closed = open(anna), broke = open(bob);
  ASSERT_EQ(Api("DELETE", "/session/" + closed + "/active", anna).status, 200);
  // Only now is the balance emptied: with 0 minutes the session could not have been opened at all.
  ASSERT_TRUE(storage_->SetBalance("bob", 0).ok());
  const std::string request = R"({"stream":true,"messages":[{"role":"user","content":"вопрос"}]})";
  auto route = [](const std::string& sid) { return "/session/" + sid + "/main/chat/completions"; };

  struct Case {
    // One request and the answer expected for it. The field what names the case in a failure's
    // output, through the trace set in the loop.
    std::string what, method, session, token, body;
    long status;
    std::string message;  // the plain message beside the error object
  };
  // Bob has no minutes left when he tries the other user's session, and the answer is 404 and not
  // 402: whose session it is gets decided before the balance. The case of the read sends a valid
  // token, so its refusal is about the method alone.
  const std::vector<Case> cases = {
      {"no minutes left", "POST", broke, bob, request, 402, "Недостаточно средств"},
      {"a closed session", "POST", closed, anna, request, 409, "Сессия завершена"},
      {"another user's session", "POST", live, bob, request, 404, "Сессия не найдена"},
      {"no such session", "POST", "nothing", anna, request, 404, "Сессия не найдена"},
      {"a token that is not one", "POST", live, "not-a-token", request, 401, "Unauthorized"},
      {"a read", "GET", live, anna, "", 405, "Method Not Allowed"},
      {"a body that is not a request", "POST", live, anna, R"({"messages": "no"})", 400,
       "messages must be a non-empty array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = Api(c.method, route(c.session), c.token, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    const auto body = r.Json();
    // Ends the test if the error object is missing, because the lines below look into it.
    ASSERT_TRUE(body.is_object() && body.contains("error") && body["error"].is_object()) << r.body;
    EXPECT_TRUE(body["error"]["message"].is_string() && !body["error"]["message"].get<std::string>().empty()) << r.body;
    EXPECT_TRUE(body["error"]["type"].is_string()) << r.body;
    // The plain message stays beside the error object, so a client that reads only the top level
    // still finds it.
    EXPECT_EQ(body["message"], c.message);
  }
  // The page tells its user "Недостаточно средств для использования LLM." when the
  // message holds "balance", "402" or "insufficient" (case as written).
  const auto no_funds = Api("POST", route(broke), bob, request).Json()["error"];
  EXPECT_NE(no_funds["message"].get<std::string>().find("insufficient balance"), std::string::npos) << no_funds;
  // The plain message is in Russian, while the one in the error object holds the English words
  // looked for above. The type lets a program tell this case apart without reading text.
  EXPECT_EQ(no_funds["type"], "insufficient_quota");
}

// The value of a hidden field of a page's form.
std::string HiddenValue(const std::string& html, const std::string& name) {
  // Expects the attribute name directly before value, with double quotes and one space, so a
  // change to the page's markup can break it. The name becomes part of the pattern as it is. No
  // match gives an empty string, and escapes in the value are not undone.
  std::smatch m;
  const std::regex field("name=\"" + name + "\" value=\"([^\"]*)\"");
  return std::regex_search(html, m, field) ? m[1].str() : std::string();
}

// Walks the whole payment: a ticket for the link, the page with a second ticket in its form, the
// payment and the way back. Both tickets work once and only for their own purpose, and neither may
// reach the log.
TEST_F(ServiceTest, PaymentPageTopsUpAndReturnsToTheProgram) {
  AddUser("anna", "pw-anna-123", 5);
  AddUser("bob", "pw-bob-1234", 0);
  const auto token = SignIn("anna", "pw-anna-123");
  const auto bob = SignIn("bob", "pw-bob-1234");
  const std::string callback = "kelvoran://payment/callback";
  auto ticket = [&](const std::string& t) { return Api("POST", "/payment/ticket", t); };
  // Opens the page as the program's link does, without an access token: the ticket in the query
  // says who is paying.
  auto open = [&](const std::string& query) { return Call("GET", api_ + "/payment?callback=" + callback + query); };
  auto pay = [&](const std::string& form, const std::string& minutes) {
    return Call("POST", api_ + "/payment", {},
                "callback=" + PercentEncode(callback) + "&form=" + PercentEncode(form) + "&minutes=" + minutes);
  };

  // The program asks for a ticket just before it opens the page.
  EXPECT_EQ(ticket("").status, 401);
  // A ticket is issued only to a signed-in user; a missing token and an unknown one are refused
  // alike.
  EXPECT_EQ(ticket("not-a-token").status, 401);
  EXPECT_EQ(Api("GET", "/payment/ticket", token).status, 405);
  auto issued = ticket(token);
  ASSERT_EQ(issued.status, 200) << issued.body;
  const std::string t = issued.Json()["ticket"];
  EXPECT_EQ(issued.Json()["expiresIn"], 300);
  EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos)
      << "a ticket goes into an address as it is";
  // A lower bound on the length, so that a ticket cannot practically be found by trying.
  EXPECT_GE(t.size(), 32u);

  // A foreign return address is refused before the ticket is looked at.
  EXPECT_EQ(Call("GET", api_ + "/payment?callback=https://evil.example/&ticket=" + t).status, 400);
  // The access token in the link (an older program's) is no longer taken.
  auto old_link = open("&access_token=" + token);
  EXPECT_EQ(old_link.status, 401);
  EXPECT_NE(old_link.body.find("Сессия истекла. Войдите в приложение снова."), std::string::npos);

  // The same ticket was sent with the foreign return address above and still opens the page, so
  // that refusal did not use it up.
  auto page = open("&ticket=" + t);
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Имя anna"), std::string::npos);
  EXPECT_NE(page.body.find("5 мин."), std::string::npos);
  // The page holds a token for the form, so browsers and proxies must not keep a copy of it.
  EXPECT_EQ(page.headers["cache-control"], "no-store");
  const std::string form = HiddenValue(page.body, "form");
  ASSERT_FALSE(form.empty()) << page.body;
  // Neither the link's ticket nor the access token is repeated in the page; the form has a token
  // of its own.
  for (const std::string& secret : {token, t}) EXPECT_EQ(page.body.find(secret), std::string::npos) << "the page holds " << secret;
  auto again = open("&ticket=" + t);
  EXPECT_EQ(again.status, 401) << "a ticket opens the page once";
  EXPECT_NE(again.body.find("Нажмите «Пополнить» в приложении ещё раз."), std::string::npos);
  EXPECT_EQ(open("&ticket=wrong").status, 401);

  // Tickets last five minutes; each is for its own user and purpose.
  const std::string late = ticket(token).Json()["ticket"];
  // One second past the 300 the ticket is good for.
  skew_ = 301;
  EXPECT_EQ(open("&ticket=" + late).status, 401) << "an expired ticket";
  // Back to the real time before new tickets are issued, or the form token from above would count
  // as expired.
  skew_ = 0;
  const std::string bobs = ticket(bob).Json()["ticket"];
  auto bob_page = open("&ticket=" + bobs);
  EXPECT_NE(bob_page.body.find("Имя bob"), std::string::npos);
  EXPECT_NE(bob_page.body.find("0 мин."), std::string::npos);
  // A fresh, unused ticket is sent as a form token here, and the next line sends an unused form
  // token as a link's ticket. Neither has been spent, so it is the purpose that is refused.
  EXPECT_EQ(pay(ticket(token).Json()["ticket"].get<std::string>(), "60").status, 401) << "a link's ticket is not a form's";
  EXPECT_EQ(open("&ticket=" + HiddenValue(bob_page.body, "form")).status, 401) << "a form's ticket is not a link's";

  // The form: an amount it does not offer leaves it usable; the old form's token is not taken.
  EXPECT_EQ(pay(form, "7").status, 400);
  EXPECT_EQ(Call("POST", api_ + "/payment", {}, "callback=" + PercentEncode(callback) + "&access_token=" + token + "&minutes=60").status, 401);
  // The refused amount of 7 did not spend the form token, so this second try with the same token
  // goes through.
  auto paid = pay(form, "60");
  ASSERT_EQ(paid.status, 302) << paid.body;
  EXPECT_TRUE(paid.headers["location"].starts_with(callback + "?status=success")) << paid.headers["location"];
  // 5 minutes at the start plus the 60 bought.
  EXPECT_EQ(Api("GET", "/user/info", token).Json()["balance"], 65);
  // Sent twice (a double click, a reload), it adds the minutes once.
  auto twice = pay(form, "60");
  // The token is spent by the payment itself, so sending the form again cannot pay twice. The
  // message sends the user to the balance, since the first payment may well have succeeded.
  EXPECT_EQ(twice.status, 401);
  EXPECT_NE(twice.body.find("Проверьте баланс в приложении"), std::string::npos);
  EXPECT_EQ(Api("GET", "/user/info", token).Json()["balance"], 65);
  // Paying with one user's form changed nothing for the other, whose page was opened in between.
  EXPECT_EQ(Api("GET", "/user/info", bob).Json()["balance"], 0);

  const auto log = LogText();
  // Used, expired and unused tickets alike must stay out of the log, and so must the form's token.
  for (const std::string& secret : {t, late, bobs, form}) EXPECT_EQ(log.find(secret), std::string::npos) << "the log holds " << secret;
}

// Fifty threads share one user and one session and call two routes in turn, so lost answers,
// mixed-up bodies and double charges would all show in the counts.
TEST_F(ServiceTest, FiftyClientsAtOnceLoseNothing) {
  AddUser("anna", "pw-anna-123");
  const auto token = SignIn("anna", "pw-anna-123");
  const std::string sid = Api("POST", "/session/", token, R"({"type":"remote"})").Json()["sessionId"];
  // Charges the first minute beforehand. The balance then stays at 59 for as long as the first
  // minute lasts, so the threads below can expect one exact value.
  ASSERT_EQ(Api("PATCH", "/session/" + sid + "/active", token).Json()["currentBalance"], 59);  // its first minute
  const std::string request =
      json{{"stream", true}, {"messages", {{{"role", "user"}, {"content", "пятьдесят клиентов"}}}}}.dump();
  std::atomic<int> info_ok{0}, model_ok{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 50; ++i) {
    // The sign-in above has already made calls on this thread, so libcurl's global set-up, which
    // the first handle triggers, is done before the threads start.
    clients.emplace_back([&] {
      for (int k = 0; k < 4; ++k) {
        auto info = Api("GET", "/user/info", token);
        if (info.status == 200 && info.Json()["balance"] == 59) ++info_ok;
        auto model = Api("POST", "/session/" + sid + "/main/chat/completions", token, request);
        auto events = Events(model.body);
        // A complete answer ends with the end mark, and one made for this request quotes its text.
        // A stream cut short or one that belongs to another request would fail here.
        if (model.status == 200 && !events.empty() && events.back() == "[DONE]" &&
            model.body.find("пятьдесят") != std::string::npos) {
          ++model_ok;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  // Fifty clients with four rounds each make 200 calls on either route.
  EXPECT_EQ(info_ok.load(), 200);
  EXPECT_EQ(model_ok.load(), 200);
}

}  // namespace
}  // namespace kelvoran::service

namespace kelvoran::service {
namespace {

// A second service whose model route forwards to the first one's: a real
// OpenAI-compatible server upstream, reached with its own key and model name.
class UpstreamTest : public ServiceTest {
 protected:
  // Starts the second service with a database of its own, so its users and sessions are separate
  // from the first one's. A failed ASSERT returns from this function only, not from the test that
  // called it. The clock here is the real one: skew_ has no effect on this service.
  void StartForwarder(const std::string& url, const std::string& key) {
    ServiceOptions o;
    o.port = 0;
    o.password_cost = PasswordCost::kMinimal;
    o.upstream = UpstreamModel{url, "upstream-model", key};
    auto opened = OpenStorage("sqlite:" + (dir_.Path() / "forwarder.db").string());
    ASSERT_TRUE(opened.ok());
    forwarder_storage_ = std::move(*opened);
    forwarder_ = std::make_unique<Service>(o, forwarder_storage_, *log_);
    auto port = forwarder_->Start();
    ASSERT_TRUE(port.ok());
    forwarder_api_ = "http://api.localhost:" + std::to_string(*port);
  }
  void TearDown() override {
    // The forwarder goes first, while the service it forwards to is still running; then the base
    // class stops that one.
    if (forwarder_) forwarder_->Stop();
    ServiceTest::TearDown();
  }

  std::shared_ptr<Storage> forwarder_storage_;
  // Declared after its storage, so it is destroyed before it.
  std::unique_ptr<Service> forwarder_;
  std::string forwarder_api_;
};

TEST_F(UpstreamTest, ForwardsWithItsOwnKeyAndModelAndStreamsTheAnswerThrough) {
  AddUser("upstream", "pw-upstream-1");
  const auto upstream_token = SignIn("upstream", "pw-upstream-1");
  const std::string upstream_sid = Api("POST", "/session/", upstream_token, R"({"type":"remote"})").Json()["sessionId"];
  // The address ends in "/main", to which the forwarder adds "/chat/completions", and that is the
  // first service's own model route. The key is an access token of the user "upstream", so the
  // first service sees an ordinary client of its own.
  StartForwarder(api_ + "/api/v1/session/" + upstream_sid + "/main", upstream_token);

  auto hash = HashPassword("pw-anna-123", PasswordCost::kMinimal);
  // This user exists in the forwarder's database only. Her token would mean nothing upstream, so
  // the call can succeed only with the forwarder's own key.
  ASSERT_TRUE(forwarder_storage_->CreateUser({"anna", "Anna", "a@e.org", *hash, 10}).ok());
  // Sign in at the forwarder.
  const std::string fauth = "http://auth." + forwarder_api_.substr(std::string("http://api.").size());
  // The host for this sign-in is derived from the API address: cutting off the start up to "api."
  // leaves the host and port, and the auth prefix goes in front.
  auto login = Call("POST", fauth + "/login/oauth/authorize", {}, AuthorizeForm("f") + "&username=anna&password=pw-anna-123");
  ASSERT_EQ(login.status, 302);
  auto token = Call("POST", fauth + "/api/login/oauth/access_token",
                    {Basic("kelvoran_app", deployment::kClientSecret)},
                    "code=" + QueryValue(login.headers["location"], "code") +
                        "&grant_type=authorization_code&redirect_uri=" + PercentEncode(kRedirect) +
                        "&code_verifier=" + PercentEncode(kVerifier))
                   .Json()["access_token"].get<std::string>();
  auto open = Call("POST", forwarder_api_ + "/api/v1/session/", {"Authorization: Bearer " + token}, R"({"type":"remote"})");
  const std::string sid = open.Json()["sessionId"];

  // The model name sent here must not reach the upstream; the forwarder puts its own in its place.
  const std::string request = json{{"model", "whatever"}, {"stream", true},
                                   {"messages", {{{"role", "user"}, {"content", "через посредника"}}}}}.dump();
  auto streamed = Call("POST", forwarder_api_ + "/api/v1/session/" + sid + "/main/chat/completions",
                       {"Authorization: Bearer " + token, "Content-Type: application/json"}, request);
  ASSERT_EQ(streamed.status, 200) << streamed.body;
  EXPECT_TRUE(streamed.headers["content-type"].starts_with("text/event-stream"));
  auto events = Events(streamed.body);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "[DONE]");
  // The built-in model writes the name it was asked for into its events, so the first event shows
  // what the upstream received.
  EXPECT_EQ(json::parse(events.front())["model"], "upstream-model") << "the upstream saw its own model name";
  EXPECT_NE(streamed.body.find("через посредника"), std::string::npos);

  // The upstream's refusal comes through as it was: here, a closed upstream session.
  ASSERT_EQ(Api("DELETE", "/session/" + upstream_sid + "/active", upstream_token).status, 200);
  // Only the upstream's session was closed; the one at the forwarder is still open. The 409 and
  // its message can therefore only have come from upstream, passed on as they were.
  auto refused = Call("POST", forwarder_api_ + "/api/v1/session/" + sid + "/main/chat/completions",
                      {"Authorization: Bearer " + token, "Content-Type: application/json"}, request);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.Json()["message"], "Сессия завершена");
}

TEST_F(UpstreamTest, AnUnreachableUpstreamIsABadGateway) {
  // Nothing is expected to listen on port 1, so the connection is refused at once and the test
  // does not have to wait for a timeout.
  StartForwarder("http://127.0.0.1:1/v1", "key");
  auto hash = HashPassword("pw-anna-123", PasswordCost::kMinimal);
  auto id = forwarder_storage_->CreateUser({"anna", "Anna", "a@e.org", *hash, 10});
  ASSERT_TRUE(id.ok());
  // A token straight in the forwarder's database, as the sign-in would store it.
  ASSERT_TRUE(
      forwarder_storage_->StoreAccessToken(HashToken("tok"), {**id, "kelvoran_app", "openid", "f"}, 4102444800).ok());
  // The client sends the token itself, while the database was given only its hash. Storing it
  // directly saves a whole sign-in in this test.
  auto open = Call("POST", forwarder_api_ + "/api/v1/session/", {"Authorization: Bearer tok"}, R"({"type":"remote"})");
  const std::string sid = open.Json()["sessionId"];
  auto r = Call("POST", forwarder_api_ + "/api/v1/session/" + sid + "/main/chat/completions",
                {"Authorization: Bearer tok"}, R"({"messages":[{"role":"user","content":"x"}]})");
  // No head ever came from upstream, so the forwarder has to give an answer of its own.
  EXPECT_EQ(r.status, 502);
}

// The models the service installed, offered to its desktops.
class ModelFilesTest : public ServiceTest {
 protected:
  // The directory into which Install below puts its models. It does not exist yet when the service
  // starts.
  void Configure(ServiceOptions& o) override { o.model_root = dir_.Path() / "models"; }

  // Installs the synthetic model's archive as `name`, keeping the archive or not.
  testing::ModelArchive Install(const std::string& name, bool keep_archive) {
    auto archive = testing::PackSyntheticModel(dir_.Path(), "synthetic-" + name);
    EXPECT_TRUE(archive.has_value());
    if (!archive) return {};
    // Opens a store of its own on the service's directory, while that service is running. The
    // service has to notice the new model without a restart.
    speech_models::ModelStore store(dir_.Path() / "models");
    speech_models::InstallOptions options;
    options.keep_archive = keep_archive;
    // The check the installer is given accepts whatever model it is shown, so no speech engine has
    // to load the synthetic files.
    speech_models::ModelInstaller installer(store, [](const speech_models::InstalledModel&) { return Status(); }, options);
    speech_models::InstallSource source;
    source.location = archive->path.string();
    // The hash of the archive just packed. The service later gives the same value as the archive's
    // tag.
    source.sha256 = archive->sha256;
    source.manifest.name = name;
    source.manifest.title = "Синтетическая модель";
    source.manifest.language = "ru";
    source.manifest.origin = "test";
    source.manifest.licence = "none";
    auto outcome = installer.Install(source, nullptr, {});
    EXPECT_TRUE(outcome.ok()) << outcome.message;
    // Gives the test the path, hash and size of the packed file, to compare with what the service
    // sends.
    return *archive;
  }
  // Sends no token: the model routes are open to programs that are not signed in.
  Reply Get(const std::string& path, const std::vector<std::string>& headers = {}, const std::string& method = "GET") {
    return Call(method, api_ + path, headers);
  }
};

TEST_F(ModelFilesTest, TheListOffersTheModelsWhoseArchiveWasKept) {
  auto empty = Get("/api/v1/models");
  EXPECT_EQ(empty.status, 200);
  // With nothing installed the answer is an empty list and not a 404.
  EXPECT_EQ(empty.Json(), json::parse(R"({"models":[]})"));

  const auto kept = Install("ru-small", true);
  // Installed like the first model but without its archive, so there is nothing to download and
  // the list must leave it out.
  Install("ru-other", false);
  auto list = Get("/api/v1/models");  // no sign-in needed
  ASSERT_EQ(list.status, 200);
  const json models = list.Json()["models"];
  ASSERT_EQ(models.size(), 1u) << list.body;
  const json& m = models[0];
  EXPECT_EQ(m["name"], "ru-small");
  EXPECT_EQ(m["title"], "Синтетическая модель");
  EXPECT_EQ(m["language"], "ru");
  // A client can check its download against this hash and size, which are those of the packed
  // archive itself.
  EXPECT_EQ(m["archiveSha256"], kept.sha256);
  EXPECT_EQ(m["archiveSize"], kept.size);
  EXPECT_EQ(m["files"]["encoder"], "encoder.chunk64.onnx");
  // A path without a host, which the client puts behind the address it already uses for the
  // service.
  EXPECT_EQ(m["url"], "/api/v1/models/ru-small.tar.bz2");
  EXPECT_EQ(Get("/api/v1/models", {}, "POST").status, 405);
}

TEST_F(ModelFilesTest, TheArchiveWithItsLengthTagAndRanges) {
  const auto kept = Install("ru-small", true);
  const std::string bytes = testing::ReadFileText(kept.path);
  const std::string size = std::to_string(bytes.size());
  // An entity tag is written with its quotation marks, so they are part of the text compared
  // below.
  const std::string etag = "\"" + kept.sha256 + "\"";
  const std::string url = "/api/v1/models/ru-small.tar.bz2";

  auto whole = Get(url);
  ASSERT_EQ(whole.status, 200);
  // Compared inside EXPECT_TRUE, so that a failure does not print the binary content of both
  // sides.
  EXPECT_TRUE(whole.body == bytes);
  EXPECT_EQ(whole.headers["content-type"], "application/x-bzip2");
  EXPECT_EQ(whole.headers["content-length"], size);
  EXPECT_EQ(whole.headers["etag"], etag);
  EXPECT_EQ(whole.headers["accept-ranges"], "bytes");
  EXPECT_EQ(whole.headers.count("content-range"), 0u);

  const std::size_t n = bytes.size();
  // One request by its headers and the answer it must get. The body is compared in full, so a
  // range that is off by one byte fails even where its length is right.
  struct Case {
    std::vector<std::string> headers;
    long status;
    std::string content_range;  // empty: none
    std::string body;
  };
  // Builds the range header of a partial answer. Both ends are inclusive: 10 and 19 stand for ten
  // bytes.
  const auto from = [&](std::size_t first, std::size_t last) {
    return "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + size;
  };
  // An open end runs to the last byte, "-7" means the last seven bytes, and an end beyond the file
  // is cut to it. A start equal to the size is the first position that does not exist, hence 416
  // with the size alone. Ranges the service does not take are ignored and give the whole file with
  // 200.
  const Case cases[] = {
      {{"Range: bytes=0-"}, 206, from(0, n - 1), bytes},
      {{"Range: bytes=10-19"}, 206, from(10, 19), bytes.substr(10, 10)},
      {{"Range: bytes=100-"}, 206, from(100, n - 1), bytes.substr(100)},
      {{"Range: bytes=-7"}, 206, from(n - 7, n - 1), bytes.substr(n - 7)},
      {{"Range: bytes=5-99999999"}, 206, from(5, n - 1), bytes.substr(5)},
      {{"Range: bytes=" + size + "-"}, 416, "bytes */" + size, ""},
      {{"Range: bytes=" + size + "-" + std::to_string(n + 10)}, 416, "bytes */" + size, ""},
      {{"Range: bytes=9-3"}, 200, "", bytes},        // not a range: the whole
      {{"Range: bytes=0-1,4-5"}, 200, "", bytes},    // several: the whole
      {{"Range: lines=0-1"}, 200, "", bytes},        // another unit: the whole
      {{"Range: bytes=10-19", "If-Range: \"other\""}, 200, "", bytes},  // the archive changed since
      {{"Range: bytes=10-19", "If-Range: " + etag}, 206, from(10, 19), bytes.substr(10, 10)},
      {{"If-None-Match: " + etag}, 304, "", ""},
      {{"If-None-Match: \"other\", " + etag}, 304, "", ""},
      {{"If-None-Match: \"other\""}, 200, "", bytes},
  };
  for (const auto& c : cases) {
    auto r = Get(url, c.headers);
    const std::string what = c.headers.front() + (c.headers.size() > 1 ? " + " + c.headers[1] : "");
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_TRUE(r.body == c.body) << what << ": " << r.body.size() << " bytes";
    // An empty string stands for an absent header. It is looked up with count first, because
    // reading it with brackets would add it to the map.
    EXPECT_EQ(r.headers.count("content-range") ? r.headers["content-range"] : "", c.content_range) << what;
    if (c.status == 206) {
      // The length of the part and not of the file; a client that resumes works out from it what
      // is still to come.
      EXPECT_EQ(r.headers["content-length"], std::to_string(c.body.size())) << what;
    }
    if (c.status == 304) {
      EXPECT_EQ(r.headers["content-length"], size) << what << ": the length a 200 would have";
    }
    // Checked for all the cases, the refused range and the unchanged file included, so a client
    // can always tell which archive it was told about.
    EXPECT_EQ(r.headers["etag"], etag) << what;
  }

  // A download that resumes: the first part, then the rest, is the archive.
  const std::size_t half = n / 2;
  auto first = Get(url, {"Range: bytes=0-" + std::to_string(half - 1)});
  auto rest = Get(url, {"Range: bytes=" + std::to_string(half) + "-"});
  EXPECT_TRUE(first.body + rest.body == bytes);

  auto head = Get(url, {}, "HEAD");
  EXPECT_EQ(head.status, 200);
  // HEAD gives the length and tag of the full download without sending it.
  EXPECT_EQ(head.headers["content-length"], size);
  EXPECT_EQ(head.headers["etag"], etag);
  EXPECT_TRUE(head.body.empty());
}

TEST_F(ModelFilesTest, OnlyTheArchivesOfInstalledModelsAreServed) {
  Install("ru-small", true);
  Install("ru-other", false);
  // Each path misses in its own way: a model whose archive was not kept, an unknown one, a missing
  // or wrong ending, a file inside a model, and names that try to leave the directory or reach a
  // hidden one, partly with escaped characters. The answer is 404 in all cases, so it does not
  // tell them apart.
  for (const std::string path : {"/api/v1/models/ru-other.tar.bz2", "/api/v1/models/nothing.tar.bz2",
                                 "/api/v1/models/ru-small", "/api/v1/models/ru-small.tar.gz",
                                 "/api/v1/models/ru-small/manifest.json", "/api/v1/models/..%2fru-small.tar.bz2",
                                 "/api/v1/models/.staging.tar.bz2", "/api/v1/models/%2e%2e.tar.bz2"}) {
    EXPECT_EQ(Get(path).status, 404) << path;
  }
  // The archive does exist here, so it is the method that is refused: models can be read over this
  // route and not removed.
  EXPECT_EQ(Get("/api/v1/models/ru-small.tar.bz2", {}, "DELETE").status, 405);
  // The auth host does not serve them.
  EXPECT_EQ(Call("GET", auth_ + "/api/v1/models/ru-small.tar.bz2").status, 404);
}

}  // namespace
}  // namespace kelvoran::service
