/*
 * Checks the settings service against a real JSON file under a temporary home: what a first read
 * creates, which keys and values a write accepts, and what the bytes on disk look like afterwards.
 * Tests seed the file as raw text or through SetSetting, act through the service, then read the
 * file back without it. Where a write is refused, the test also checks that the file text has not
 * changed. The last two tests strain the write path, one with many threads sharing a service, the
 * other with forked processes whose writes are cut off or killed.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>
#include <vector>

#include "deployment_config.hpp"
#include "logger/kelvoran_logger.hpp"
#include "settings/settings_service.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

namespace kelvoran::settings {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using kelvoran::testing::ReadFileText;
using kelvoran::testing::TempHome;
using kelvoran::testing::WriteFileText;

// Taken from the deployment constants, so the expected defaults follow the build's configuration;
// std::string lets the tests join them into expected texts with +.
const std::string kDomain(deployment::kDefaultBaseDomain);
const std::string kScheme(deployment::kDefaultScheme);

class SettingsTest : public ::testing::Test {
 protected:
  fs::path File() const { return home_.Kelvoran() / "settings.json"; }
  std::string Text() const { return ReadFileText(File()); }
  // Bypasses the service, so a test can plant content that SetSetting would refuse.
  void Write(const std::string& text) { WriteFileText(File(), text); }
  // json::parse throws on broken text, so a damaged file fails the test here instead of passing as
  // an empty value.
  json Stored() const { return json::parse(Text()); }

  // Members are built in this order and destroyed in reverse, so the home exists before the
  // service and outlives it.
  TempHome home_;
  SettingsService service_;
  kelvoran::testing::LogCapture log_;
};


TEST_F(SettingsTest, FirstReadCreatesThePrivateDefaultFile) {
  ASSERT_FALSE(fs::exists(File()));
  auto domain = service_.GetSetting("baseDomain");
  ASSERT_TRUE(domain.ok()) << domain.error().Message();
  EXPECT_EQ(*domain, kDomain);
  // Compares the whole text: two-space indent, baseDomain before scheme, no final newline, and no
  // token or hotkeys entry while they are unset.
  EXPECT_EQ(Text(), "{\n  \"baseDomain\": \"" + kDomain + "\",\n  \"scheme\": \"" + kScheme + "\"\n}");

  struct stat st {};
  ASSERT_EQ(::stat(home_.Kelvoran().c_str(), &st), 0);
  // The 0777 mask drops the file-type bits of st_mode and leaves the permissions: directory and
  // file are open to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The seed has its keys in the wrong order, an unknown key and a token with two of its six fields.
// One write must put the keys in order, drop "unknown" and fill the missing token fields with
// empty strings.
TEST_F(SettingsTest, FileFormatKeepsKeyOrderIndentAndNoTrailingNewline) {
  Write(R"({"hotkeys":[{"id":"h1","keys":"Ctrl+Enter"}],"unknown":1,"token":{"expires_in":5,"access_token":"A"},)"
        R"("scheme":"https","baseDomain":"example.org"})");
  // Sets the value the file already holds: even an unchanged setting rewrites the file in the
  // normal form.
  ASSERT_TRUE(service_.SetSetting("scheme", "https").ok());
  EXPECT_EQ(Text(),
            "{\n"
            "  \"baseDomain\": \"example.org\",\n"
            "  \"scheme\": \"https\",\n"
            "  \"token\": {\n"
            "    \"access_token\": \"A\",\n"
            "    \"refresh_token\": \"\",\n"
            "    \"scope\": \"\",\n"
            "    \"id_token\": \"\",\n"
            "    \"token_type\": \"\",\n"
            "    \"expires_in\": 5\n"
            "  },\n"
            "  \"hotkeys\": [\n"
            "    {\n"
            "      \"id\": \"h1\",\n"
            "      \"keys\": \"Ctrl+Enter\"\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST_F(SettingsTest, DerivedFieldsFollowSchemeAndDomain) {
  Write(R"({"baseDomain":"example.org","scheme":"https"})");
  auto s = service_.LoadAllSettings();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->Protocol, "kelvoran");
  EXPECT_EQ(s->ApiServer, "https://api.example.org");
  EXPECT_EQ(s->PaymentCallback, "kelvoran://payment/callback");
  EXPECT_EQ(s->AuthServer, "https://auth.example.org");
  EXPECT_EQ(s->Oauth2TokenPath, "/api/login/oauth/access_token");
  EXPECT_EQ(s->AuthCallback, "kelvoran://auth/callback");
  EXPECT_EQ(s->CodeCallback, "kelvoran://exchangeToken/callback");
  EXPECT_EQ(s->LoginUrl, "https://auth.example.org/login");
  EXPECT_EQ(s->ClientID, "kelvoran_app");
  EXPECT_EQ(s->ClientSecret, std::string(deployment::kClientSecret));
  EXPECT_EQ(s->ClientSecret.size(), 40u);

  // The derived fields must be worked out again from the changed scheme; a value kept from the
  // first load would still begin with https.
  ASSERT_TRUE(service_.SetSetting("scheme", "http").ok());
  EXPECT_EQ(service_.LoadAllSettings()->LoginUrl, "http://auth.example.org/login");
}

// An empty domain is a valid state, not a load error. It also blanks fields that contain no
// domain, such as Protocol and ClientID, so a caller can't take their presence for granted.
TEST_F(SettingsTest, EmptyBaseDomainLoadsWithEveryDerivedFieldEmpty) {
  Write(R"({"baseDomain":"","scheme":"https"})");
  auto s = service_.LoadAllSettings();
  ASSERT_TRUE(s.ok());
  for (const std::string* f : {&s->Protocol, &s->ApiServer, &s->PaymentCallback, &s->AuthServer, &s->Oauth2TokenPath,
                               &s->AuthCallback, &s->CodeCallback, &s->LoginUrl, &s->ClientID, &s->ClientSecret}) {
    EXPECT_TRUE(f->empty()) << *f;
  }
}

TEST_F(SettingsTest, DerivedFieldsAreNeverWritten) {
  Settings s;
  s.BaseDomain = "example.org";
  s.Scheme = "https";
  s.InitializeDefaults();
  // Gives a derived field a value that differs from the computed one; if saving copied the whole
  // record, it would show up in the file.
  s.ApiServer = "https://evil.example";
  ASSERT_TRUE(service_.SaveSettings(s).ok());
  const json stored = Stored();
  EXPECT_EQ(stored, json::parse(R"({"baseDomain":"example.org","scheme":"https"})"));
  // Searches the raw text as well, for the field's name and for its value.
  EXPECT_EQ(Text().find("ClientSecret"), std::string::npos);
  EXPECT_EQ(Text().find(std::string(deployment::kClientSecret)), std::string::npos);
}

// A token may be given as JSON text or as an object, and ends up in the same six-field form either
// way. Null and "" differ: null stores a token with empty fields, while "" removes the entry.
TEST_F(SettingsTest, TokenValues) {
  struct Case {
    const char* name;
    // A C string becomes a JSON string, so "{}" below is text that the service has to parse, not
    // an object.
    json value;
    std::string stored;  // compact JSON of the stored token, "" for none
  };
  const std::string empty = R"({"access_token":"","refresh_token":"","scope":"","id_token":"","token_type":"","expires_in":0})";
  const std::vector<Case> cases = {
      {"empty object text", "{}", empty},
      {"text", R"({"access_token":"A","expires_in":60,"extra":"x"})",
       R"({"access_token":"A","refresh_token":"","scope":"","id_token":"","token_type":"","expires_in":60})"},
      {"object", json{{"refresh_token", "R"}, {"scope", "s"}},
       R"({"access_token":"","refresh_token":"R","scope":"s","id_token":"","token_type":"","expires_in":0})"},
      {"JSON null", nullptr, empty},
      {"empty text removes", "", ""},
  };
  for (const auto& c : cases) {
    // Each case starts from an existing token, which shows that a new value replaces it rather
    // than merging: the "object" case sets only refresh_token and scope, and access_token must
    // come out as "" and not "old".
    ASSERT_TRUE(service_.SetSetting("token", "{\"access_token\":\"old\"}").ok());
    auto set = service_.SetSetting("token", c.value);
    ASSERT_TRUE(set.ok()) << c.name << ": " << set.error().Message();
    EXPECT_EQ(*service_.GetSetting("token"), c.stored) << c.name;
    // A removed token must leave no key in the file, not a key with an empty value.
    EXPECT_EQ(Stored().contains("token"), !c.stored.empty()) << c.name;
  }
}

TEST_F(SettingsTest, BadTokensFailAndLeaveTheFileAlone) {
  ASSERT_TRUE(service_.SetSetting("token", R"({"access_token":"keep"})").ok());
  const std::string before = Text();
  // Covers text that is not JSON, fields of the wrong type inside valid text, and values that are
  // neither text nor object. A fraction such as 1.5 is refused, not rounded.
  for (const json& bad : {json("not json"), json(R"({"expires_in":"60"})"), json(R"({"expires_in":1.5})"),
                          json(R"({"access_token":5})"), json(5), json::array({1})}) {
    auto r = service_.SetSetting("token", bad);
    ASSERT_FALSE(r.ok()) << bad.dump();
    // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
    // message is left open.
    EXPECT_EQ(r.error().Message().rfind("failed to parse token: ", 0), 0u) << r.error().Message();
    EXPECT_EQ(Text(), before);
  }
}

TEST_F(SettingsTest, WrongValueTypesAndUnknownKeys) {
  // Loading creates the default file, which gives Text() something to read before the first
  // refused write.
  ASSERT_TRUE(service_.LoadAllSettings().ok());
  const std::string before = Text();
  struct Case {
    std::string key;
    json value;
    std::string error;
  };
  // Keys are case-sensitive. "Token" comes with "", which the key "token" would accept as a
  // removal, so that refusal can only be due to the key.
  const std::vector<Case> cases = {
      {"scheme", 5, "scheme must be a string"},
      {"baseDomain", json::array(), "baseDomain must be a string"},
      {"Token", "", "unsupported setting key: Token"},
      {"BASEDOMAIN", "x", "unsupported setting key: BASEDOMAIN"},
      {"language", "ru", "unsupported setting key: language"},
  };
  for (const auto& c : cases) {
    auto r = service_.SetSetting(c.key, c.value);
    ASSERT_FALSE(r.ok()) << c.key;
    EXPECT_EQ(r.error().Message(), c.error);
    EXPECT_EQ(Text(), before) << c.key;
  }
  auto get = service_.GetSetting("Scheme");
  ASSERT_FALSE(get.ok());
  EXPECT_EQ(get.error().Message(), "unsupported setting key: Scheme");
}

TEST_F(SettingsTest, ChangingTheDomainDropsTheToken) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"example.org", true},   // same domain: token kept
      {"other.org", false},    // another domain: token removed
      {"", false},             // even an empty one
  };
  for (const auto& [domain, kept] : cases) {
    // Seeds the file anew for each case, since the previous one may have removed the token or
    // changed the domain.
    Write(R"({"baseDomain":"example.org","scheme":"https","token":{"access_token":"A"}})");
    ASSERT_TRUE(service_.SetSetting("baseDomain", domain).ok());
    EXPECT_EQ(Stored()["baseDomain"], domain);
    EXPECT_EQ(Stored().contains("token"), kept) << domain;
  }
  // The log names the old and the new domain; this is the line from the "other.org" case.
  EXPECT_TRUE(log_.Contains("msg=\"Домен изменился с example.org на other.org. Сбрасываю токен.\""));
}

TEST_F(SettingsTest, HotkeysAreKeptAsTheyAre) {
  // A setting that was never stored reads as empty text, not as an error.
  EXPECT_EQ(*service_.GetSetting("hotkeys"), "");
  const json hotkeys = json::parse(R"([{"action":"send_message","enabled":true,"id":"a","keys":"Ctrl+Enter","name":"Отправить"}])");
  ASSERT_TRUE(service_.SetSetting("hotkeys", hotkeys).ok());
  EXPECT_EQ(json::parse(*service_.GetSetting("hotkeys")), hotkeys);
  EXPECT_EQ(Stored()["hotkeys"], hotkeys);
  // Null removes hotkeys altogether, unlike token, where null stores an empty record.
  ASSERT_TRUE(service_.SetSetting("hotkeys", nullptr).ok());
  EXPECT_FALSE(Stored().contains("hotkeys"));
}

TEST_F(SettingsTest, HotkeysNestedDeeperThanTheFileMayHoldAreRefused) {
  // nested(1) is [], and each further step wraps it once more, so nested(3) is [[[]]].
  // json::array({v}) is spelled out because plain braces around a single json value may copy it
  // instead of wrapping it.
  const auto nested = [](std::size_t depth) {
    json v = json::array();
    for (std::size_t i = 1; i < depth; ++i) v = json::array({v});
    return v;
  };
  // The file's own object is the first level.
  ASSERT_TRUE(service_.SetSetting("hotkeys", nested(kMaxSettingsDepth - 1)).ok());
  // The write limit and the read limit have to agree: a value accepted at the deepest allowed
  // level must also load again, or a successful write would leave an unreadable file.
  ASSERT_TRUE(service_.LoadAllSettings().ok());
  EXPECT_EQ(Stored()["hotkeys"], nested(kMaxSettingsDepth - 1));
  const std::string before = Text();
  auto deeper = service_.SetSetting("hotkeys", nested(kMaxSettingsDepth));
  ASSERT_FALSE(deeper.ok());
  // The text spells out 63, so look at it again whenever kMaxSettingsDepth changes.
  EXPECT_EQ(deeper.error().Message(), "hotkeys: nested deeper than 63 levels");
  EXPECT_EQ(Text(), before);
}

// Takes each broken file through the whole recovery: loading reports it, GetSetting reports it
// under its own prefix, the start-up check deletes it, and the next read starts over with
// defaults. Note that a token stored as a string is an error in the file, though SetSetting
// accepts one as text.
TEST_F(SettingsTest, UnreadableFilesAndTheStartUpCheck) {
  struct Case {
    const char* name;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"scheme is a number", R"({"baseDomain":"example.org","scheme":5})"},
      {"token is a string", R"({"baseDomain":"example.org","token":"x"})"},
      {"expires_in is a fraction", R"({"token":{"expires_in":2.5}})"},
      {"truncated", R"({"baseDomain":"exa)"},
      {"empty", ""},
      {"not an object", "[1,2]"},
      // Copying or printing a value nested this deep would exhaust the stack.
      {"nested too deep", R"({"hotkeys":)" + std::string(100000, '[') + std::string(100000, ']') + "}"},
  };
  for (const auto& c : cases) {
    Write(c.content);
    auto loaded = service_.LoadAllSettings();
    ASSERT_FALSE(loaded.ok()) << c.name;
    EXPECT_EQ(loaded.error().Message().rfind("error parsing settings file: ", 0), 0u) << loaded.error().Message();
    auto get = service_.GetSetting("scheme");
    ASSERT_FALSE(get.ok());
    EXPECT_EQ(get.error().Message().rfind("error loading settings: error parsing settings file: ", 0), 0u);

    service_.CheckOrDeleteSettings();
    EXPECT_FALSE(fs::exists(File())) << c.name;
    EXPECT_TRUE(log_.Contains("level=error msg=\"Ошибка загрузки настроек. Удаляю файл настроек... Ошибка: error parsing settings file: "));
    // The next read recreates the defaults.
    EXPECT_EQ(*service_.GetSetting("scheme"), kScheme) << c.name;
    EXPECT_EQ(Stored()["baseDomain"], kDomain);
  }
}

TEST_F(SettingsTest, LoadLogsTheRecordWithoutTheTokensContent) {
  Write(R"({"baseDomain":"example.org","scheme":"https","token":{"access_token":"SECRET-ACCESS","refresh_token":"SECRET-REFRESH"}})");
  ASSERT_TRUE(service_.LoadAllSettings().ok());
  const std::string log = log_.All();
  // The token is logged only as "present". The derived fields appear empty here, although the
  // loaded record has them filled for this same domain.
  EXPECT_NE(log.find("msg=\"Loaded settings from file: {BaseDomain:example.org Scheme:https Token:present Hotkeys:<nil> "
                     "Protocol: ApiServer: PaymentCallback: AuthServer: Oauth2TokenPath: AuthCallback: CodeCallback: "
                     "LoginUrl: ClientID: ClientSecret:}\""),
            std::string::npos);
  // Both planted values share this prefix, so one search covers them.
  EXPECT_EQ(log.find("SECRET-"), std::string::npos);
}

// All settings share one file, so a change means rewriting the others too. If two changes
// overlapped, the later write would bring back an old value of the other's key. Each of the three
// keys has a single writer, which must therefore read back exactly what it just set.
TEST_F(SettingsTest, ConcurrentChangesOnDifferentKeysAreNeverLost) {
  Write(R"({"baseDomain":"example.org","scheme":"https"})");
  constexpr int kPerWriter = 250;  // three writers of their own key
  constexpr int kSameDomainWriters = 5, kPerSameDomain = 50;  // plus rewrites of the unchanged domain
  // The threads only count problems; the checks run once they have all finished.
  std::atomic<int> mismatches{0}, failures{0};
  {
    // A jthread joins when destroyed, so leaving this block waits for every writer before the
    // results are read.
    std::vector<std::jthread> threads;
    threads.emplace_back([&] {
      for (int i = 0; i < kPerWriter; ++i) {
        const std::string v = "scheme" + std::to_string(i);
        if (!service_.SetSetting("scheme", v).ok()) ++failures;
        if (*service_.GetSetting("scheme") != v) ++mismatches;
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < kPerWriter; ++i) {
        if (!service_.SetSetting("hotkeys", json::array({i})).ok()) ++failures;
        if (*service_.GetSetting("hotkeys") != "[" + std::to_string(i) + "]") ++mismatches;
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < kPerWriter; ++i) {
        if (!service_.SetSetting("token", json{{"expires_in", i}}).ok()) ++failures;
        if (json::parse(*service_.GetSetting("token"))["expires_in"] != i) ++mismatches;
      }
    });
    // These writers never change the domain, so they must not drop the token; they add 5 * 50 =
    // 250 rewrites that could undo another thread's change.
    for (int t = 0; t < kSameDomainWriters; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kPerSameDomain; ++i) {
          if (!service_.SetSetting("baseDomain", "example.org").ok()) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(mismatches.load(), 0);
  const json stored = Stored();
  // The last value written is for i = 249, so the file must end with "scheme249", [249] and 249.
  EXPECT_EQ(stored["scheme"], "scheme" + std::to_string(kPerWriter - 1));
  EXPECT_EQ(stored["hotkeys"], json::array({kPerWriter - 1}));
  EXPECT_EQ(stored["token"]["expires_in"], kPerWriter - 1);
  EXPECT_EQ(stored["baseDomain"], "example.org");
}

TEST_F(SettingsTest, AKilledWriteNeverLeavesAFileThatFailsToParse) {
  // A large hotkeys value makes each write long enough to be cut in the middle.
  json big = json::array();
  for (int i = 0; i < 20000; ++i) big.push_back(json{{"id", i}, {"keys", "Ctrl+Shift+Alt+F12"}});
  ASSERT_TRUE(service_.SetSetting("hotkeys", big).ok());

  const std::string before = Text();

  // A write that the system cuts off halfway: past the file-size limit the
  // rest of the new content is refused (EFBIG).
  const pid_t cut = ::fork();
  ASSERT_GE(cut, 0);
  // With SIGXFSZ ignored, passing the limit makes the write fail instead of killing the child. The
  // limit applies to the child alone, and _exit keeps it from running the rest of the test and the
  // fixture's destructors.
  if (cut == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{before.size() / 2, before.size() / 2};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const auto r = SettingsService().SetSetting("scheme", "cut-off");
    ::_exit(r.ok() ? 0 : 3);
  }
  int cut_status = 0;
  ::waitpid(cut, &cut_status, 0);
  // Status 3 means SetSetting noticed the failure and reported it; 0 would mean it claimed success
  // for a cut-off write.
  ASSERT_TRUE(WIFEXITED(cut_status) && WEXITSTATUS(cut_status) == 3) << "status " << cut_status;
  // A plain comparison, because EXPECT_EQ would print both large texts on failure.
  EXPECT_TRUE(Text() == before) << "the settings file changed after a failed write";

  // Writers killed at random moments.
  std::mt19937 rng(42);
  // The fixed seed repeats the same delays on every run, but where in a write the kill lands still
  // depends on scheduling.
  for (int round = 0; round < 15; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      SettingsService s;
      // Never ends by itself; only the parent's SIGKILL stops it.
      for (int i = 0;; ++i) (void)s.SetSetting("scheme", "s" + std::to_string(i));
    }
    // Waits 5 to 44 ms, so the kills are spread over different stages of the writes.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 40));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The child has been reaped by now, so nothing is writing during this load.
    auto loaded = service_.LoadAllSettings();
    ASSERT_TRUE(loaded.ok()) << "round " << round << ": " << loaded.error().Message();
    // The child changes only the scheme, yet every write carries the big list along; a full count
    // shows that the file is a complete one.
    EXPECT_EQ(loaded->Hotkeys->size(), big.size());
  }
}

}  // namespace
}  // namespace kelvoran::settings
