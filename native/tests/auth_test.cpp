// Deep links and the sign-in code exchange against a real HTTP token server on loopback.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <atomic>
#include <mutex>
#include <thread>

#include "auth/deep_link.hpp"
#include "auth/pkce.hpp"
#include "auth/token_exchange.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

namespace kelvoran::auth {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using ojson = nlohmann::ordered_json;

// A token server: answers every request with the status and body it is given,
// and keeps what it was sent.
class TokenServer {
 public:
  struct Seen {
    std::string method, target, content_type, authorization, body;
  };

  TokenServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { Serve(); });
  }
  ~TokenServer() {
    stopping_ = true;
    // A blocked accept does not wake when the acceptor is closed from here: a connection wakes it.
    boost::system::error_code ec;
    tcp::socket wake(io_);
    wake.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }

  unsigned short Port() const { return acceptor_.local_endpoint().port(); }
  void Answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  std::vector<Seen> Requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void Serve() {
    while (!stopping_) {
      boost::system::error_code ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec || stopping_) return;
      boost::beast::flat_buffer buffer;
      http::request<http::string_body> request;
      http::read(socket, buffer, request, ec);
      if (ec) continue;
      http::response<http::string_body> response;
      {
        std::lock_guard lock(mu_);
        seen_.push_back({std::string(request.method_string()), std::string(request.target()),
                         std::string(request[http::field::content_type]), std::string(request[http::field::authorization]),
                         request.body()});
        response.result(static_cast<unsigned>(status_));
        response.body() = body_;
      }
      response.set(http::field::content_type, "application/json");
      response.prepare_payload();
      http::write(socket, response, ec);
      socket.shutdown(tcp::socket::shutdown_both, ec);
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  int status_ = 200;
  std::string body_ = "{}";
  std::vector<Seen> seen_;
};

TEST(DeepLinkQuery, TheCodeAndTheStateFollowTheFormRules) {
  const struct {
    const char* link;
    const char* code;
    const char* state;
  } cases[] = {
      {"kelvoran://exchangeToken/callback?code=abc&state=s1", "abc", "s1"},
      {"kelvoran://exchangeToken/callback?state=s1&code=a%2Bb+c", "a+b c", "s1"},
      {"kelvoran://exchangeToken/callback?code=first&code=second", "first", ""},
      {"kelvoran://exchangeToken/callback", "", ""},
      {"kelvoran://exchangeToken/callback?code=", "", ""},
      {"kelvoran://exchangeToken/callback?code=abc;state=s1", "", ""},
      {"kelvoran://exchangeToken/callback?code=abc&x=1;y=2", "", ""},  // one bad pair spoils the query
      {"kelvoran://exchangeToken/callback?code=abc&state=%zz", "", ""},
      {"kelvoran://exchangeToken/callback?code=abc%2", "", ""},
      {"kelvoran://exchangeToken/callback?code=abc?state=s1", "abc", ""},  // only up to a second "?"
      {"kelvoran://exchangeToken/callback?&&code=abc&&", "abc", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExtractCodeFromDeeplink(c.link), c.code) << c.link;
    EXPECT_EQ(QueryValueOfDeeplink(c.link, "state"), c.state) << c.link;
  }
}

TEST(TokenExchange, PostsTheFormWithBasicAuthenticationAndTakesOnlyA200Object) {
  TokenServer server;
  TokenRequest request{"http://127.0.0.1:" + std::to_string(server.Port()), "/api/login/oauth/access_token", "kelvoran_app",
                       "s3cret", "kelvoran://exchangeToken/callback", "a+b c/é", "the-verifier_~"};

  server.Answer(200, R"({"access_token":"A","token_type":"Bearer","expires_in":3600,"extra":[1]})");
  auto answer = ExchangeAuthorizationCode(request);
  ASSERT_TRUE(answer.ok()) << answer.error().Message();
  EXPECT_EQ(answer->dump(), R"({"access_token":"A","token_type":"Bearer","expires_in":3600,"extra":[1]})");
  const auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/login/oauth/access_token");
  EXPECT_EQ(seen[0].content_type, "application/x-www-form-urlencoded");
  EXPECT_EQ(seen[0].authorization, "Basic a2Vsdm9yYW5fYXBwOnMzY3JldA==");  // kelvoran_app:s3cret
  EXPECT_EQ(seen[0].body,
            "code=a%2Bb+c%2F%C3%A9&grant_type=authorization_code&redirect_uri=kelvoran%3A%2F%2FexchangeToken%2Fcallback"
            "&code_verifier=the-verifier_~");

  const struct {
    int status;
    const char* body;
    const char* error;
  } failures[] = {
      {201, R"({"access_token":"A"})", "request failed with status code: 201"},
      {400, R"({"error":"invalid_grant"})", "request failed with status code: 400"},
      {200, "[1,2]", "failed to parse response body: "},
      {200, "not json", "failed to parse response body: "},
      {200, R"({"a":1} {"b":2})", "failed to parse response body: "},
  };
  for (const auto& f : failures) {
    server.Answer(f.status, f.body);
    auto r = ExchangeAuthorizationCode(request);
    ASSERT_FALSE(r.ok()) << f.body;
    EXPECT_TRUE(r.error().Message().starts_with(f.error)) << r.error().Message();
  }

  request.auth_server = "http://127.0.0.1:1";
  auto refused = ExchangeAuthorizationCode(request);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Message().starts_with("HTTP request failed: ")) << refused.error().Message();
}

// A program's deep-link handler in a fresh home whose settings point at the token server.
struct LinkFixture {
  kelvoran::testing::TempHome home;
  kelvoran::testing::LogCapture log;
  TokenServer server;
  settings::SettingsService settings;
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> events;

  explicit LinkFixture(bool with_domain = true) {
    EXPECT_TRUE(settings.SetSetting("scheme", "http").ok());
    EXPECT_TRUE(settings.SetSetting("baseDomain", with_domain ? "localhost:" + std::to_string(server.Port()) : "").ok());
  }
  std::unique_ptr<DeepLinks> Handler() {
    return std::make_unique<DeepLinks>(settings, [this](const std::string& name, const ojson& data) {
      std::lock_guard lock(mu);
      events.emplace_back(name, data.dump());
    });
  }
  std::string StoredToken() {
    auto t = settings.GetSetting("token");
    return t.ok() ? *t : "<unreadable>";
  }
};

TEST(DeepLinks, ACodeLinkWithAnAnnouncedStateIsExchangedOnceAndTheTokenStored) {
  LinkFixture f;
  f.server.Answer(200, R"({"access_token":"AT","refresh_token":"RT","token_type":"Bearer","expires_in":3600})");
  auto links = f.Handler();
  const std::string one = links->AnnounceSignInState("one");
  const std::string two = links->AnnounceSignInState("two");
  EXPECT_NE(one, two);
  links->Open("kelvoran://exchangeToken/callback?code=secret-code&state=two");
  links->Open("kelvoran://exchangeToken/callback?code=secret-code&state=two");  // used already
  links->Open("kelvoran://exchangeToken/callback?code=other-code&state=one");
  links->Stop();

  // Each exchange proves its sign-in with the verifier behind the challenge announced for its state.
  const auto requests = f.server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string challenges[] = {two, one};
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string& body = requests[i].body;
    const auto at = body.find("&code_verifier=");
    ASSERT_NE(at, std::string::npos) << body;
    const std::string verifier = body.substr(at + 15);
    EXPECT_EQ(verifier.size(), 43u);
    EXPECT_EQ(PkceChallenge(verifier), challenges[i]);
  }
  ASSERT_EQ(f.events.size(), 2u);
  EXPECT_EQ(f.events[0].first, "TokenExchanged");
  EXPECT_EQ(f.events[0].second, R"({"access_token":"AT","refresh_token":"RT","token_type":"Bearer","expires_in":3600})");
  EXPECT_EQ(f.log.Count("Code link refused: state was not announced."), 1) << f.log.All();
  EXPECT_NE(f.StoredToken().find(R"("access_token":"AT")"), std::string::npos) << f.StoredToken();
  EXPECT_FALSE(f.log.Contains("secret-code")) << f.log.All();
  EXPECT_FALSE(f.log.Contains("other-code")) << f.log.All();
}

TEST(Pkce, TheChallengeIsTheUrlSafeSha256OfTheVerifier) {
  // The example of RFC 7636, appendix B.
  EXPECT_EQ(PkceChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  const auto a = NewPkcePair();
  const auto b = NewPkcePair();
  EXPECT_NE(a.verifier, b.verifier);
  EXPECT_EQ(a.verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(a.challenge, PkceChallenge(a.verifier));
}

TEST(DeepLinks, AFailedLinkLogsOneLineSendsNothingAndKeepsTheToken) {
  const struct {
    const char* name;
    const char* link;
    int status;
    const char* body;
    bool with_domain;
    const char* line;
    std::size_t requests;
  } cases[] = {
      {"unannounced state", "kelvoran://exchangeToken/callback?code=c&state=never", 200, "{}", true,
       "Code link refused: state was not announced.", 0},
      {"no state", "kelvoran://exchangeToken/callback?code=c", 200, "{}", true, "Code link refused: state was not announced.", 0},
      {"no code", "kelvoran://exchangeToken/callback", 200, "{}", true, "Authorization code is missing.", 0},
      {"semicolon", "kelvoran://exchangeToken/callback?code=c;state=s", 200, "{}", true, "Authorization code is missing.", 0},
      {"no base domain", "kelvoran://exchangeToken/callback?code=c&state=s", 200, "{}", false,
       "One or more required settings are missing.", 0},
      {"status 201", "kelvoran://exchangeToken/callback?code=c&state=s", 201, R"({"access_token":"new"})", true,
       "Error while exchanging authorization code: request failed with status code: 201", 1},
      {"expires_in as a string", "kelvoran://exchangeToken/callback?code=c&state=s", 200,
       R"({"access_token":"new","expires_in":"3600"})", true, "Failed to save token to settings: ", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinkFixture f(c.with_domain);
    ASSERT_TRUE(f.settings.SetSetting("token", R"({"access_token":"old"})").ok());
    const std::string before = f.StoredToken();
    f.server.Answer(c.status, c.body);
    auto links = f.Handler();
    links->AnnounceSignInState("s");
    links->Open(c.link);
    links->Stop();
    EXPECT_TRUE(f.log.Contains(c.line)) << f.log.All();
    EXPECT_TRUE(f.events.empty());
    EXPECT_EQ(f.server.Requests().size(), c.requests);
    EXPECT_EQ(f.StoredToken(), before);
  }
}

TEST(DeepLinks, SignInAndPaymentLinksBecomeEventsWithTheRestOfTheLink) {
  LinkFixture f;
  auto links = f.Handler();
  links->Open("kelvoran://auth/callback?x=1&code=secret");
  links->Open("kelvoran://payment/callback");
  links->Open("kelvoran://Auth/callback");
  links->Open("kelvoran://elsewhere/x");
  links->Open("auth/callback");  // without the scheme the routes still apply to the whole link
  links->Stop();
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"OnAuth", R"("auth/callback?x=1&code=secret")"}, {"OnPayment", R"("payment/callback")"}, {"OnAuth", R"("auth/callback")"}};
  EXPECT_EQ(f.events, expected);
  EXPECT_FALSE(f.log.Contains("secret")) << f.log.All();
}

}  // namespace
}  // namespace kelvoran::auth
