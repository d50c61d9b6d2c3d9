// Two service instances on one PostgreSQL database, as behind a load balancer:
// one the real program (a child process, killed with SIGKILL at the end), the
// other in this process. A code issued by one is redeemed at the other, keep-
// alives through both charge a session once a minute, and with one instance
// killed the other serves every new request.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <regex>
#include <thread>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "deployment_config.hpp"
#include "http_util.hpp"
#include "network/base64.hpp"
#include "security.hpp"
#include "service.hpp"
#include "support/private_postgres.hpp"
#include "support/temp_home.hpp"

namespace kelvoran::service {
namespace {

using json = nlohmann::json;
constexpr const char* kDomain = "kelvoran.test";
// 56 characters, within the 43 to 128 that PKCE allows. The challenge sent at sign-in and the
// verifier sent at the exchange both come from it, so they match.
constexpr std::string_view kVerifier = "a-verifier-of-the-program-that-is-long-enough-0123456789";

struct Reply {
  long status = 0;
  std::string body;
  std::string location;
  // Text that is not JSON gives a discarded value instead of an exception here; the exception
  // comes when a caller then looks up a key in it.
  json Json() const { return json::parse(body, nullptr, false); }
};

// libcurl may deliver a body in several pieces, so each is appended. Returning anything but the
// full count would make libcurl abort the transfer.
std::size_t Collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// A request to an instance at `port` for the host "<host>.kelvoran.test".
Reply Call(int port, const std::string& host, const std::string& method, const std::string& path,
           std::vector<std::string> headers = {}, const std::string& body = "") {
  // The connection goes to loopback while the Host header names the virtual host, so no name has
  // to resolve. Redirects are not followed: a 302 stays visible and its target is read from the
  // handle. When the transfer fails, status stays 0, which equals no HTTP status a test expects.
  Reply reply;
  CURL* curl = curl_easy_init();
  headers.push_back("Host: " + host + "." + kDomain);
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  // A POST without a body still sets the fields, so that it goes out with a length of zero.
  // libcurl does not copy them; body outlives the call.
  if (!body.empty() || method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    char* location = nullptr;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
    // The string belongs to the handle, so it is copied before the cleanup below.
    if (location != nullptr) reply.location = location;
  }
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return reply;
}

// The real program as one instance: started, its port read from its ready line.
class ChildInstance {
 public:
  // Forks the program with port 0 for both listeners and reads its standard output until the line
  // that names the port chosen. If the pipe, the fork or the start fails, port_ stays 0, which the
  // test checks before it goes on.
  ChildInstance(const std::filesystem::path& data, const std::string& database) {
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      ::setenv("HOME", data.c_str(), 1);
      const std::string d = data.string();
      ::execl(KELVORAN_SERVICE_BINARY, KELVORAN_SERVICE_BINARY, "--listen", "127.0.0.1:0", "--speech-listen",
              "127.0.0.1:0", "--data", d.c_str(), "--database", database.c_str(), "--base-domain", kDomain,
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent has closed its copy of the write end, so a child that dies before it is ready
    // gives end of file here instead of a read that never returns.
    FILE* lines = ::fdopen(out[0], "r");
    char line[512];
    static const std::regex kReady(R"(listening on http://127\.0\.0\.1:([0-9]+))");
    while (std::fgets(line, sizeof line, lines) != nullptr) {
      std::cmatch m;
      if (std::regex_search(line, m, kReady)) {
        port_ = std::stoi(m[1]);
        break;
      }
    }
    std::fclose(lines);
  }
  ~ChildInstance() { Kill(); }
  int Port() const { return port_; }
  void Kill() {
    // Makes a second call harmless: the test kills the child and the destructor calls this again.
    // It also matters for the value -1 itself, since kill with -1 signals all the processes the
    // user may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

TEST(TwoInstances, OneDatabaseOneSignInOneChargeAMinuteAndTheSurvivorServes) {
  ASSERT_TRUE(InitSecurity().ok());
  auto url = testing::NewDatabaseUrl();
  ASSERT_TRUE(url.ok()) << url.error().Message();
  testing::TempDir dir;
  auto opened = OpenStorage(*url);
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  std::shared_ptr<Storage> storage = std::move(*opened);
  // Declared after dir, so the child is killed before dir is destroyed. It shares only the
  // database with the instance in this process: the user created below through storage can sign in
  // at it.
  ChildInstance a(dir.Path() / "a", *url);
  ASSERT_GT(a.Port(), 0) << "the service did not start";
  auto hash = HashPassword("pw-anna-123", PasswordCost::kMinimal);
  ASSERT_TRUE(storage->CreateUser({"anna", "Anna", "a@e.org", *hash, 30}).ok());

  logger::LoggerOptions lo;
  lo.directory = dir.Path();
  lo.file_name = "b.log";
  lo.to_stdout = false;
  logger::KelvoranLogger log(lo);
  ServiceOptions o;
  o.port = 0;
  o.base_domain = kDomain;
  o.password_cost = PasswordCost::kMinimal;
  Service b(o, storage, log);
  auto b_port = b.Start();
  ASSERT_TRUE(b_port.ok());

  // Signed in at A, the code redeemed at B.
  const std::string form = "client_id=kelvoran_app&response_type=code&scope=openid&state=s&redirect_uri=" +
                           PercentEncode("kelvoran://exchangeToken/callback") +
                           "&code_challenge=" + PkceChallenge(kVerifier) + "&code_challenge_method=S256";
  auto login = Call(a.Port(), "auth", "POST", "/login/oauth/authorize", {}, form + "&username=anna&password=pw-anna-123");
  ASSERT_EQ(login.status, 302);
  // Takes the query after the question mark of the redirect. A missing code becomes an empty
  // string, and the exchange below then fails on its status.
  const auto code = FieldValue(ParseForm(login.location.substr(login.location.find('?') + 1)), "code").value_or("");
  const std::string basic =
      "Authorization: Basic " + network::Base64Encode("kelvoran_app:" + std::string(deployment::kClientSecret));
  auto exchanged = Call(*b_port, "auth", "POST", "/api/login/oauth/access_token", {basic},
                        "code=" + PercentEncode(code) + "&grant_type=authorization_code&redirect_uri=" +
                            PercentEncode("kelvoran://exchangeToken/callback") + "&code_verifier=" + PercentEncode(kVerifier));
  ASSERT_EQ(exchanged.status, 200) << exchanged.body;
  const std::string bearer = "Authorization: Bearer " + exchanged.Json()["access_token"].get<std::string>();
  EXPECT_EQ(Call(a.Port(), "api", "GET", "/api/v1/user/info", {bearer}).status, 200);
  // The same code, now at the instance that issued it: it was used up at the other one, so that
  // fact has to be in the database and not in one process's memory.
  EXPECT_EQ(Call(a.Port(), "auth", "POST", "/api/login/oauth/access_token", {basic},
                 "code=" + PercentEncode(code) + "&grant_type=authorization_code&redirect_uri=" +
                     PercentEncode("kelvoran://exchangeToken/callback") + "&code_verifier=" + PercentEncode(kVerifier))
                .status,
            400)
      << "the code worked once, across instances";

  // A session opened at A; twenty keep-alives at once through both: one minute charged.
  auto session = Call(a.Port(), "api", "POST", "/api/v1/session/", {bearer}, R"({"type":"remote"})");
  ASSERT_EQ(session.status, 200);
  const std::string active = "/api/v1/session/" + session.Json()["sessionId"].get<std::string>() + "/active";
  std::vector<std::thread> pings;
  std::atomic<int> answered{0};
  for (int i = 0; i < 20; ++i) {
    pings.emplace_back([&, i] {
      // Even numbers go to the child and odd ones to this process, ten each, so both instances try
      // to charge the same minute at the same time.
      if (Call(i % 2 == 0 ? a.Port() : *b_port, "api", "PATCH", active, {bearer}).status == 200) ++answered;
    });
  }
  for (auto& t : pings) t.join();
  EXPECT_EQ(answered.load(), 20);
  // 30 minutes less one. A charge by each instance would leave 28. The checks count on the session
  // still being in its first minute, since neither instance runs on a shifted clock.
  EXPECT_EQ(Call(*b_port, "api", "GET", "/api/v1/user/info", {bearer}).Json()["balance"], 29);

  // A is killed: B serves the session and new sign-ins; nothing was charged twice.
  a.Kill();
  // Still the first minute: the survivor finds the charge already recorded, by whichever instance
  // made it, and takes nothing more.
  EXPECT_EQ(Call(*b_port, "api", "PATCH", active, {bearer}).Json()["currentBalance"], 29);
  auto again = Call(*b_port, "auth", "POST", "/login/oauth/authorize", {}, form + "&username=anna&password=pw-anna-123");
  EXPECT_EQ(again.status, 302);
  auto closed = Call(*b_port, "api", "DELETE", active, {bearer});
  EXPECT_EQ(closed.Json()["inactive"], true);
  EXPECT_EQ(closed.Json()["currentBalance"], 29);
  b.Stop();
}

}  // namespace
}  // namespace kelvoran::service
