// The storage suite: every case runs against SQLite (a file in a temporary
// folder) and against PostgreSQL (a fresh database on the suite's private
// server). "Another instance" is a second Storage opened on the same database,
// as a second service process would.
#include "storage.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/private_postgres.hpp"
#include "support/sqlite_script.hpp"
#include "support/temp_home.hpp"

namespace kelvoran::service {
namespace {

using kelvoran::testing::TempDir;

// The value of a call that must succeed; a failure ends the test with its message.
template <typename T>
T Ok(Result<T> result) {
  if (!result.ok()) throw std::runtime_error("storage call failed: " + result.error().Message());
  return std::move(result).value();
}
void Ok(const Status& status) {
  if (!status.ok()) throw std::runtime_error("storage call failed: " + status.error().Message());
}

// Bodies that a careless layer would change: quoting, escapes, non-ASCII text,
// placeholders of either SQL dialect, whitespace at the ends.
const std::vector<std::string> kAwkwardBodies = {
    R"({"name":"Собеседование","prompt":"Отвечай «кратко», по-русски"})",
    R"({"a":{"b":[1,{"c":"d\"e"}],"f":null},"g":"it's \\ ok"})",
    "  {\"tabs\":\"\\t\",\"raw\":\"line\nbreak\"}  ",
    R"({"sql":"'); DROP TABLE templates; --","marks":"? $1 :name @p"})",
    "{\"emoji\":\"🎙️\",\"empty\":\"\"}",
};

class StorageTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "sqlite") {
      url_ = "sqlite:" + (dir_.Path() / "data" / "service.db").string();
    } else {
      auto url = kelvoran::testing::NewDatabaseUrl();
      ASSERT_TRUE(url.ok()) << "no PostgreSQL for the suite: " << url.error().Message();
      url_ = *url;
    }
    storage_ = OpenAnother();
    ASSERT_NE(storage_, nullptr);
  }

  // A further Storage on the same database, as another service instance has.
  std::unique_ptr<Storage> OpenAnother() {
    auto opened = OpenStorage(url_);
    if (!opened.ok()) ADD_FAILURE() << "cannot open " << url_ << ": " << opened.error().Message();
    return opened.ok() ? std::move(*opened) : nullptr;
  }

  std::int64_t AddUser(const std::string& login, std::int64_t balance = 0) {
    auto id = Ok(storage_->CreateUser({login, "Name of " + login, login + "@example.org", "hash-" + login, balance}));
    if (!id) throw std::runtime_error("login taken: " + login);
    return *id;
  }

  TempDir dir_;
  std::string url_;
  std::unique_ptr<Storage> storage_;
};

// Runs `call(storage, thread)` on `threads` threads at once, spread over two
// instances, and answers what each thread got.
template <typename T>
std::vector<T> Race(Storage& first, Storage& second, int threads, const std::function<T(Storage&, int)>& call) {
  std::vector<T> results(static_cast<std::size_t>(threads));
  std::latch start(threads);
  std::vector<std::jthread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      start.arrive_and_wait();
      try {
        results[static_cast<std::size_t>(t)] = call(t % 2 == 0 ? first : second, t);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "thread " << t << ": " << e.what();
      }
    });
  }
  pool.clear();
  return results;
}

TEST_P(StorageTest, UsersHaveUniqueLoginsAndKeepTheirFields) {
  const NewUser alice{"alice", "Алиса О'Нил", "alice@example.org", "$argon2id$v=19$m=65536", 30};
  const auto id = Ok(storage_->CreateUser(alice));
  ASSERT_TRUE(id.has_value());
  const auto bob = AddUser("bob");
  EXPECT_NE(*id, bob);

  // A taken login answers nullopt and leaves the first user as it was.
  EXPECT_EQ(Ok(storage_->CreateUser({"alice", "Other", "other@example.org", "other", 99})), std::nullopt);
  for (const auto& found : {Ok(storage_->FindUserByLogin("alice")), Ok(storage_->FindUser(*id))}) {
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->id, *id);
    EXPECT_EQ(found->login, alice.login);
    EXPECT_EQ(found->name, alice.name);
    EXPECT_EQ(found->email, alice.email);
    EXPECT_EQ(found->password_hash, alice.password_hash);
    EXPECT_EQ(found->balance, 30);
  }
  EXPECT_EQ(Ok(storage_->FindUserByLogin("Alice")), std::nullopt);
  EXPECT_EQ(Ok(storage_->FindUserByLogin("")), std::nullopt);
  EXPECT_EQ(Ok(storage_->FindUser(bob + *id + 100)), std::nullopt);

  EXPECT_TRUE(Ok(storage_->SetBalance("alice", 5)));
  EXPECT_FALSE(Ok(storage_->SetBalance("nobody", 5)));
  EXPECT_EQ(Ok(storage_->AddBalance(*id, 7)), 12);
  EXPECT_EQ(Ok(storage_->AddBalance(*id, -2)), 10);
  EXPECT_EQ(Ok(storage_->AddBalance(bob + *id + 100, 7)), std::nullopt);
  EXPECT_EQ(Ok(storage_->FindUser(*id))->balance, 10);
  EXPECT_EQ(Ok(storage_->FindUser(bob))->balance, 0);  // only the named user changed
}

// Codes, refresh tokens and tickets are taken: the first take answers the
// grant while it is live, and no later take answers anything, expired or not.
TEST_P(StorageTest, CodesRefreshTokensAndTicketsWorkOnceAndNotAfterTheyExpire) {
  const auto user = AddUser("alice");
  struct Kind {
    const char* name;
    std::function<void(const std::string& hash, std::int64_t expires_at)> store;
    std::function<bool(const std::string& hash, std::int64_t now)> take;  // a grant, checked, came back
  };
  const CodeGrant code{user, "desktop", "http://127.0.0.1:5000/callback", "openid balance", "challenge-of-the-code"};
  const TokenGrant token{user, "desktop", "openid balance", "family-7"};
  const TicketGrant ticket{user, "payment-link"};
  const std::vector<Kind> kinds = {
      {"code", [&](const std::string& h, std::int64_t e) { Ok(storage_->StoreCode(h, code, e)); },
       [&](const std::string& h, std::int64_t now) {
         const auto got = Ok(storage_->TakeCode(h, now));
         if (got) {
           EXPECT_EQ(got->user_id, code.user_id);
           EXPECT_EQ(got->client_id, code.client_id);
           EXPECT_EQ(got->redirect_uri, code.redirect_uri);
           EXPECT_EQ(got->scope, code.scope);
           EXPECT_EQ(got->code_challenge, code.code_challenge);
         }
         return got.has_value();
       }},
      {"refresh token", [&](const std::string& h, std::int64_t e) { Ok(storage_->StoreRefreshToken(h, token, e)); },
       [&](const std::string& h, std::int64_t now) {
         const auto got = Ok(storage_->TakeRefreshToken(h, now));
         if (got) {
           EXPECT_EQ(got->user_id, token.user_id);
           EXPECT_EQ(got->client_id, token.client_id);
           EXPECT_EQ(got->scope, token.scope);
           EXPECT_EQ(got->family, token.family);
         }
         return got.has_value();
       }},
      {"ticket", [&](const std::string& h, std::int64_t e) { Ok(storage_->StoreTicket(h, ticket, e)); },
       [&](const std::string& h, std::int64_t now) {
         const auto got = Ok(storage_->TakeTicket(h, now));
         if (got) {
           EXPECT_EQ(got->user_id, ticket.user_id);
           EXPECT_EQ(got->purpose, ticket.purpose);
         }
         return got.has_value();
       }},
  };
  struct Case {
    std::int64_t now;  // of the first take; the grant expires at 1000
    bool live;
  };
  const Case cases[] = {{0, true}, {999, true}, {1000, false}, {5000, false}};
  for (const auto& kind : kinds) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(kind.name) + " first taken at " + std::to_string(c.now));
      const std::string hash = std::string(kind.name) + "-" + std::to_string(c.now);
      kind.store(hash, 1000);
      EXPECT_EQ(kind.take(hash, c.now), c.live);
      EXPECT_FALSE(kind.take(hash, 0)) << "taken again";
    }
    EXPECT_FALSE(kind.take("never stored", 0));
  }
}

TEST_P(StorageTest, AccessTokensAreFoundUntilTheyExpire) {
  const auto user = AddUser("alice");
  Ok(storage_->StoreAccessToken("access-1", {user, "desktop", "openid", "family-1"}, 1000));
  Ok(storage_->StoreAccessToken("access-2", {user, "cli", "balance", "family-2"}, 2000));
  for (int i = 0; i < 2; ++i) {  // finding does not use a token up
    const auto found = Ok(storage_->FindAccessToken("access-1", 999));
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->user_id, user);
    EXPECT_EQ(found->client_id, "desktop");
    EXPECT_EQ(found->scope, "openid");
  }
  EXPECT_EQ(Ok(storage_->FindAccessToken("access-1", 1000)), std::nullopt);
  EXPECT_EQ(Ok(storage_->FindUserByAccessToken("access-1", 999))->login, "alice");
  EXPECT_EQ(Ok(storage_->FindUserByAccessToken("access-1", 1000)), std::nullopt);
  EXPECT_EQ(Ok(storage_->FindAccessToken("access-2", 1000))->client_id, "cli");
  EXPECT_EQ(Ok(storage_->FindAccessToken("access-3", 0)), std::nullopt);
  // An access token is not a code nor a refresh token.
  EXPECT_EQ(Ok(storage_->TakeRefreshToken("access-2", 0)), std::nullopt);
  EXPECT_EQ(Ok(storage_->TakeCode("access-2", 0)), std::nullopt);
  EXPECT_TRUE(Ok(storage_->FindAccessToken("access-2", 0)).has_value());

  // Pruning removes what has expired by then, and only that.
  Ok(storage_->StoreCode("code-old", {user, "desktop", "r", "openid", ""}, 1500));
  Ok(storage_->StoreRefreshToken("refresh-new", {user, "desktop", "openid", "family-2"}, 5000));
  Ok(storage_->StoreTicket("ticket-old", {user, "payment-link"}, 1200));
  Ok(storage_->StoreTicket("ticket-new", {user, "payment-link"}, 1800));
  EXPECT_EQ(Ok(storage_->PruneExpired(1500)), 3);  // access-1, code-old and ticket-old
  EXPECT_EQ(Ok(storage_->FindAccessToken("access-1", 0)), std::nullopt);
  EXPECT_EQ(Ok(storage_->TakeCode("code-old", 0)), std::nullopt);
  EXPECT_EQ(Ok(storage_->TakeTicket("ticket-old", 0)), std::nullopt);
  EXPECT_TRUE(Ok(storage_->FindAccessToken("access-2", 0)).has_value());
  EXPECT_TRUE(Ok(storage_->TakeRefreshToken("refresh-new", 0)).has_value());
  EXPECT_TRUE(Ok(storage_->TakeTicket("ticket-new", 0)).has_value());
}

// Revoking a family ends its access and refresh tokens, and nothing of another.
TEST_P(StorageTest, RevokingAFamilyEndsEveryTokenOfItAndNoOther) {
  const auto user = AddUser("alice");
  Ok(storage_->StoreAccessToken("a1", {user, "desktop", "openid", "sign-in-1"}, 5000));
  Ok(storage_->StoreAccessToken("a2", {user, "desktop", "openid", "sign-in-1"}, 5000));
  Ok(storage_->StoreRefreshToken("r1", {user, "desktop", "openid", "sign-in-1"}, 5000));
  Ok(storage_->StoreAccessToken("b1", {user, "desktop", "openid", "sign-in-2"}, 5000));
  Ok(storage_->StoreRefreshToken("s1", {user, "desktop", "openid", "sign-in-2"}, 5000));
  EXPECT_EQ(Ok(storage_->FindAccessToken("a1", 0))->family, "sign-in-1");
  EXPECT_EQ(Ok(storage_->RevokeFamily("sign-in-1")), 3);
  EXPECT_EQ(Ok(storage_->RevokeFamily("sign-in-1")), 0);
  EXPECT_EQ(Ok(storage_->RevokeFamily("")), 0);
  EXPECT_EQ(Ok(storage_->FindAccessToken("a1", 0)), std::nullopt);
  EXPECT_EQ(Ok(storage_->FindAccessToken("a2", 0)), std::nullopt);
  EXPECT_EQ(Ok(storage_->TakeRefreshToken("r1", 0)), std::nullopt);
  EXPECT_TRUE(Ok(storage_->FindAccessToken("b1", 0)).has_value());
  EXPECT_TRUE(Ok(storage_->TakeRefreshToken("s1", 0)).has_value());
}

TEST_P(StorageTest, TemplatesKeepTheirBodiesOrderAndOwners) {
  const auto alice = AddUser("alice");
  const auto bob = AddUser("bob");
  // Bodies in an order that no sort of theirs would give.
  const auto pub_z = Ok(storage_->CreateTemplate(std::nullopt, R"({"name":"zeta"})"));
  const auto mine_1 = Ok(storage_->CreateTemplate(alice, R"({"name":"yankee"})"));
  const auto pub_a = Ok(storage_->CreateTemplate(std::nullopt, R"({"name":"alpha"})"));
  const auto theirs = Ok(storage_->CreateTemplate(bob, R"({"name":"bob's"})"));
  const auto mine_2 = Ok(storage_->CreateTemplate(alice, R"({"name":"bravo"})"));

  auto ids = [](const std::vector<TemplateRow>& rows) {
    std::vector<std::int64_t> out;
    for (const auto& r : rows) out.push_back(r.id);
    return out;
  };
  EXPECT_EQ(ids(Ok(storage_->ListPublicTemplates())), (std::vector{pub_z, pub_a}));
  EXPECT_EQ(ids(Ok(storage_->ListUserTemplates(alice))), (std::vector{mine_1, mine_2}));
  EXPECT_EQ(ids(Ok(storage_->ListUserTemplates(bob))), (std::vector{theirs}));
  EXPECT_TRUE(Ok(storage_->ListUserTemplates(bob + alice + 100)).empty());
  for (const auto& row : Ok(storage_->ListPublicTemplates())) EXPECT_EQ(row.owner_id, std::nullopt);
  EXPECT_EQ(Ok(storage_->FindTemplate(mine_2))->owner_id, alice);
  EXPECT_EQ(Ok(storage_->FindTemplate(pub_a))->body, R"({"name":"alpha"})");

  // Bodies come back byte for byte, through create, list and update.
  for (const auto& body : kAwkwardBodies) {
    SCOPED_TRACE(body);
    const auto id = Ok(storage_->CreateTemplate(alice, body));
    EXPECT_EQ(Ok(storage_->FindTemplate(id))->body, body);
    EXPECT_EQ(Ok(storage_->ListUserTemplates(alice)).back().body, body);
    ASSERT_TRUE(Ok(storage_->UpdateTemplate(mine_1, body)));
    EXPECT_EQ(Ok(storage_->FindTemplate(mine_1))->body, body);
  }
  EXPECT_EQ(Ok(storage_->FindTemplate(theirs))->body, R"({"name":"bob's"})");  // only the named one changed

  EXPECT_TRUE(Ok(storage_->DeleteTemplate(mine_2)));
  EXPECT_FALSE(Ok(storage_->DeleteTemplate(mine_2)));
  EXPECT_FALSE(Ok(storage_->UpdateTemplate(mine_2, "{}")));
  EXPECT_EQ(Ok(storage_->FindTemplate(mine_2)), std::nullopt);
  EXPECT_EQ(Ok(storage_->ListUserTemplates(alice)).front().id, mine_1);
  EXPECT_EQ(Ok(storage_->ListUserTemplates(alice)).size(), 1 + kAwkwardBodies.size());
  // A new template never takes the id of one deleted.
  EXPECT_GT(Ok(storage_->CreateTemplate(std::nullopt, "{}")), mine_2);
}

TEST_P(StorageTest, SessionsAreFoundByIdAndByTheirRecognitionToken) {
  const auto alice = AddUser("alice");
  const SessionRow remote{"s-remote", alice, "remote", 1700000000, 0, true};
  const SessionRow local{"s-local", alice, "local", 1700000100, 4, false};
  Ok(storage_->CreateSession(remote, "iam-hash-1"));
  Ok(storage_->CreateSession(local, "iam-hash-2"));
  EXPECT_FALSE(storage_->CreateSession(remote, "iam-hash-3").ok()) << "a second session with a taken id";

  auto same = [](const std::optional<SessionRow>& got, const SessionRow& want) {
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->id, want.id);
    EXPECT_EQ(got->user_id, want.user_id);
    EXPECT_EQ(got->type, want.type);
    EXPECT_EQ(got->started_at, want.started_at);
    EXPECT_EQ(got->charged_minutes, want.charged_minutes);
    EXPECT_EQ(got->active, want.active);
  };
  same(Ok(storage_->FindSession("s-remote")), remote);
  same(Ok(storage_->FindSession("s-local")), local);
  same(Ok(storage_->FindSessionByIamToken("iam-hash-1")), remote);
  same(Ok(storage_->FindSessionByIamToken("iam-hash-2")), local);
  EXPECT_EQ(Ok(storage_->FindSessionByIamToken("iam-hash-3")), std::nullopt);
  EXPECT_EQ(Ok(storage_->FindSession("s-other")), std::nullopt);
  EXPECT_EQ(Ok(storage_->FindSessionByIamToken("s-remote")), std::nullopt);
}

// One session through its life: charges raise the minutes charged and take
// from the balance as far as it goes; once closed, nothing changes.
TEST_P(StorageTest, ChargingRaisesMinutesTakesWhatTheBalanceHoldsAndStopsWhenClosed) {
  const auto alice = AddUser("alice", 10);
  const auto bob = AddUser("bob", 50);
  Ok(storage_->CreateSession({"s1", alice, "remote", 100, 0, true}, "iam-1"));
  Ok(storage_->CreateSession({"s-bob", bob, "remote", 100, 0, true}, "iam-2"));

  struct Step {
    std::int64_t top_up;  // added to the balance before the charge
    std::int64_t due;
    bool close;
    std::int64_t balance;  // answered, and stored
    bool active;
    std::int64_t charged;
  };
  const Step steps[] = {
      {0, 3, false, 7, true, 3},       // three minutes
      {0, 3, false, 7, true, 3},       // the same minutes again: nothing more
      {0, 2, false, 7, true, 3},       // fewer minutes due never lower the charge
      {0, 20, false, 0, true, 20},     // more than the balance holds: it ends at zero
      {0, 21, false, 0, true, 21},     // at zero it stays there
      {5, 23, false, 3, true, 23},     // after a top-up, only the new minutes
      {0, 25, true, 1, false, 25},     // the last minutes, and the session ends
      {10, 40, false, 11, false, 25},  // an ended session is not charged
      {0, 40, true, 11, false, 25},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE("due " + std::to_string(s.due) + (s.close ? ", closing" : ""));
    if (s.top_up != 0) Ok(storage_->AddBalance(alice, s.top_up));
    const auto result = Ok(storage_->ChargeSession("s1", s.due, s.close));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->balance, s.balance);
    EXPECT_EQ(result->active, s.active);
    EXPECT_EQ(Ok(storage_->FindUser(alice))->balance, s.balance);
    const auto session = Ok(storage_->FindSession("s1"));
    EXPECT_EQ(session->charged_minutes, s.charged);
    EXPECT_EQ(session->active, s.active);
  }
  EXPECT_EQ(Ok(storage_->ChargeSession("s-unknown", 5, false)), std::nullopt);
  EXPECT_EQ(Ok(storage_->FindUser(bob))->balance, 50);
  EXPECT_EQ(Ok(storage_->FindSession("s-bob"))->charged_minutes, 0);
}

// The sign of life moves forward only; the reaper's close ends a session that
// has been silent since before the cutoff, charged up to its last sign of life,
// and no session that spoke since (or that another instance closed already).
TEST_P(StorageTest, IdleSessionsAreClosedAndChargedUpToTheirLastSignOfLife) {
  const auto alice = AddUser("alice", 10);
  Ok(storage_->CreateSession({"quiet", alice, "remote", 1000, 0, true, 1000}, "iam-1"));
  Ok(storage_->CreateSession({"alive", alice, "remote", 1000, 0, true, 1000}, "iam-2"));
  Ok(storage_->CreateSession({"local", alice, "local", 1000, 0, true, 1000}, "iam-3"));
  // A keep-alive at 1150 (three minutes begun) and a late one that must not move the time back.
  Ok(storage_->ChargeSession("quiet", MinutesDue("remote", 1000, 1150), false, 1150));
  Ok(storage_->ChargeSession("quiet", 3, false, 1100));
  Ok(storage_->ChargeSession("alive", 1, false, 1500));
  EXPECT_EQ(Ok(storage_->FindSession("quiet"))->last_seen_at, 1150);
  const auto with_balance = Ok(storage_->FindSessionWithBalance("quiet"));
  ASSERT_TRUE(with_balance.has_value());
  EXPECT_EQ(with_balance->first.charged_minutes, 3);
  EXPECT_EQ(with_balance->second, 6);
  EXPECT_EQ(Ok(storage_->FindSessionWithBalance("nobody")), std::nullopt);

  auto idle = Ok(storage_->IdleSessions(1400, 10));
  std::sort(idle.begin(), idle.end());
  EXPECT_EQ(idle, (std::vector<std::string>{"local", "quiet"}));
  auto other = OpenAnother();
  ASSERT_NE(other, nullptr);
  // Two instances reap at once: one of them closes it.
  const auto closed = Race<int>(*storage_, *other, 4, [](Storage& s, int) {
    return Ok(s.CloseIdleSession("quiet", 1400)).has_value() ? 1 : 0;
  });
  EXPECT_EQ(std::count(closed.begin(), closed.end(), 1), 1);
  const auto quiet = Ok(storage_->FindSession("quiet"));
  EXPECT_FALSE(quiet->active);
  EXPECT_EQ(quiet->charged_minutes, 3) << "charged up to its last sign of life, not to the reaper's time";
  EXPECT_EQ(Ok(storage_->CloseIdleSession("alive", 1400)), std::nullopt) << "it spoke at 1500";
  EXPECT_TRUE(Ok(storage_->FindSession("alive"))->active);
  const auto local = Ok(storage_->CloseIdleSession("local", 1400));
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->charged_minutes, 0);
  EXPECT_EQ(Ok(storage_->FindUser(alice))->balance, 10 - 3 - 1);
  EXPECT_TRUE(Ok(storage_->IdleSessions(1400, 10)).empty());
}

// The per-user limit holds against callers of two instances at once.
TEST_P(StorageTest, OwnTemplatesStopAtTheLimit) {
  const auto alice = AddUser("alice");
  const auto bob = AddUser("bob");
  Ok(storage_->CreateOwnTemplate(bob, "{}", 5));
  auto other = OpenAnother();
  ASSERT_NE(other, nullptr);
  const auto made = Race<int>(*storage_, *other, 8, [&](Storage& s, int) {
    return Ok(s.CreateOwnTemplate(alice, R"({"title":"t"})", 3)).has_value() ? 1 : 0;
  });
  EXPECT_EQ(std::count(made.begin(), made.end(), 1), 3);
  EXPECT_EQ(Ok(storage_->ListUserTemplates(alice)).size(), 3u);
  EXPECT_EQ(Ok(storage_->CreateOwnTemplate(alice, "{}", 3)), std::nullopt);
  EXPECT_TRUE(Ok(storage_->CreateOwnTemplate(bob, "{}", 5)).has_value()) << "another user's count is their own";
}

TEST_P(StorageTest, ClaimIsTrueOnceAndSharedValuesKeepTheFirst) {
  auto other = OpenAnother();
  ASSERT_NE(other, nullptr);
  EXPECT_TRUE(Ok(storage_->Claim("seed:templates")));
  EXPECT_FALSE(Ok(storage_->Claim("seed:templates")));
  EXPECT_FALSE(Ok(other->Claim("seed:templates")));
  EXPECT_TRUE(Ok(other->Claim("seed:admin")));

  EXPECT_EQ(Ok(storage_->GetOrPut("signing-key", "ключ-1")), "ключ-1");
  EXPECT_EQ(Ok(storage_->GetOrPut("signing-key", "key-2")), "ключ-1");
  EXPECT_EQ(Ok(other->GetOrPut("signing-key", "key-3")), "ключ-1");
  EXPECT_EQ(Ok(other->GetOrPut("cookie-key", "c")), "c");
  EXPECT_EQ(Ok(storage_->GetOrPut("cookie-key", "")), "c");
}

TEST_P(StorageTest, ReopeningKeepsTheDataAndTheSchema) {
  const auto alice = AddUser("alice", 12);
  const auto id = Ok(storage_->CreateTemplate(alice, kAwkwardBodies[0]));
  EXPECT_TRUE(Ok(storage_->Claim("once")));
  storage_.reset();

  storage_ = OpenAnother();
  ASSERT_NE(storage_, nullptr);
  EXPECT_EQ(Ok(storage_->FindUserByLogin("alice"))->balance, 12);
  EXPECT_EQ(Ok(storage_->FindTemplate(id))->body, kAwkwardBodies[0]);
  EXPECT_FALSE(Ok(storage_->Claim("once")));
  EXPECT_EQ(Ok(storage_->CreateUser({"alice", "", "", "", 0})), std::nullopt);
}

// Ten threads over two instances do the same read-then-write at once: the
// storage lets exactly one of them win, or apply the change exactly once.
TEST_P(StorageTest, ConcurrentCallersNeverWinTwice) {
  constexpr int kThreads = 10;  // five for each instance: more than a pool holds
  constexpr int kRounds = 10;
  auto other = OpenAnother();
  ASSERT_NE(other, nullptr);
  const auto alice = AddUser("alice", 1000);

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string r = std::to_string(round);
    Ok(storage_->StoreCode("code-" + r, {alice, "desktop", "http://127.0.0.1/cb", "openid", ""}, 1000));
    Ok(storage_->StoreRefreshToken("refresh-" + r, {alice, "desktop", "openid", "f-" + r}, 1000));
    Ok(storage_->StoreTicket("ticket-" + r, {alice, "payment-form"}, 1000));

    // What each caller does, and whether it won.
    const std::pair<const char*, std::function<bool(Storage&, int)>> contests[] = {
        {"code", [&](Storage& s, int) { return Ok(s.TakeCode("code-" + r, 0)).has_value(); }},
        {"refresh token", [&](Storage& s, int) { return Ok(s.TakeRefreshToken("refresh-" + r, 0)).has_value(); }},
        {"ticket", [&](Storage& s, int) { return Ok(s.TakeTicket("ticket-" + r, 0)).has_value(); }},
        {"claim", [&](Storage& s, int) { return Ok(s.Claim("claim-" + r)); }},
        {"login",
         [&](Storage& s, int t) {
           return Ok(s.CreateUser({"user-" + r, "", "", "", t})).has_value();
         }},
    };
    for (const auto& [what, wins] : contests) {
      const auto won = Race<int>(*storage_, *other, kThreads, [&](Storage& s, int t) { return wins(s, t) ? 1 : 0; });
      EXPECT_EQ(std::count(won.begin(), won.end(), 1), 1) << what;
    }
    const auto values = Race<std::string>(*storage_, *other, kThreads, [&](Storage& s, int t) {
      return Ok(s.GetOrPut("value-" + r, "from thread " + std::to_string(t)));
    });
    EXPECT_EQ(std::count(values.begin(), values.end(), values.front()), kThreads) << "shared value";
  }

  // Every thread charges the same session minute by minute up to 30: each
  // minute leaves the balance once.
  Ok(storage_->CreateSession({"s1", alice, "remote", 0, 0, true}, "iam"));
  Race<int>(*storage_, *other, kThreads, [&](Storage& s, int) {
    for (int due = 1; due <= 30; ++due) Ok(s.ChargeSession("s1", due, false));
    return 0;
  });
  EXPECT_EQ(Ok(storage_->FindUser(alice))->balance, 1000 - 30);
  EXPECT_EQ(Ok(storage_->FindSession("s1"))->charged_minutes, 30);

  // A session for each thread, one owner, more minutes due than the balance
  // holds: together they take the balance to zero and no further.
  const auto bob = AddUser("bob", 20);
  for (int t = 0; t < kThreads; ++t) {
    Ok(storage_->CreateSession({"bob-" + std::to_string(t), bob, "remote", 0, 0, true}, "iam-" + std::to_string(t)));
  }
  Race<int>(*storage_, *other, kThreads, [&](Storage& s, int t) {
    for (int due = 1; due <= 10; ++due) Ok(s.ChargeSession("bob-" + std::to_string(t), due, false));
    return 0;
  });
  EXPECT_EQ(Ok(storage_->FindUser(bob))->balance, 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, StorageTest, ::testing::Values("sqlite", "postgresql"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// A database made by the first version of the service: its rows read on, old
// sessions count their start as their last sign of life, old tokens are each a
// family of their own, and a code of before PKCE has no challenge.
TEST_P(StorageTest, ADatabaseOfTheFirstSchemaIsUpgradedWithItsRows) {
  // A database of its own, which no storage has opened yet.
  storage_.reset();
  const bool pg = GetParam() == "postgresql";
  if (pg) {
    url_ = Ok(kelvoran::testing::NewDatabaseUrl());
  } else {
    url_ = "sqlite:" + (dir_.Path() / "old" / "service.db").string();
  }
  const std::string id = pg ? "BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY" : "INTEGER PRIMARY KEY AUTOINCREMENT";
  const std::string flag = pg ? "BOOLEAN" : "INTEGER";
  const std::string yes = pg ? "true" : "1";
  const std::string old_schema =
      "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
      "CREATE TABLE users (id " + id + ", login TEXT NOT NULL UNIQUE, name TEXT NOT NULL, email TEXT NOT NULL,"
      " password_hash TEXT NOT NULL, balance BIGINT NOT NULL);"
      "CREATE TABLE codes (hash TEXT PRIMARY KEY, user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,"
      " client_id TEXT NOT NULL, redirect_uri TEXT NOT NULL, scope TEXT NOT NULL, expires_at BIGINT NOT NULL);"
      "CREATE TABLE access_tokens (hash TEXT PRIMARY KEY, user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,"
      " client_id TEXT NOT NULL, scope TEXT NOT NULL, expires_at BIGINT NOT NULL);"
      "CREATE TABLE refresh_tokens (hash TEXT PRIMARY KEY, user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,"
      " client_id TEXT NOT NULL, scope TEXT NOT NULL, expires_at BIGINT NOT NULL);"
      "CREATE TABLE sessions (id TEXT PRIMARY KEY," + std::string(pg ? " seq BIGINT GENERATED ALWAYS AS IDENTITY," : "") +
      " user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE, type TEXT NOT NULL, started_at BIGINT NOT NULL,"
      " charged_minutes BIGINT NOT NULL, active " + flag + " NOT NULL, iam_token_hash TEXT NOT NULL);"
      "INSERT INTO meta VALUES ('schema_version', '1');"
      "INSERT INTO users(login, name, email, password_hash, balance) VALUES ('alice', 'A', 'a@e.org', 'h', 7);"
      "INSERT INTO codes VALUES ('code-1', 1, 'desktop', 'cb', 'openid', 9000);"
      "INSERT INTO access_tokens VALUES ('access-1', 1, 'desktop', 'openid', 9000);"
      "INSERT INTO refresh_tokens VALUES ('refresh-1', 1, 'desktop', 'openid', 9000);"
      "INSERT INTO sessions(id, user_id, type, started_at, charged_minutes, active, iam_token_hash)"
      " VALUES ('s1', 1, 'remote', 1000, 2, " + yes + ", 'iam-1');";
  if (pg) {
    auto pg_server = kelvoran::testing::SharedPostgres();
    ASSERT_TRUE(pg_server.ok());
    Ok((*pg_server)->RunSql(url_.substr(url_.rfind('/') + 1), old_schema));
  } else {
    std::filesystem::create_directories(dir_.Path() / "old");
    const auto made = kelvoran::testing::RunSqliteScript(dir_.Path() / "old" / "service.db", old_schema);
    ASSERT_TRUE(made.ok()) << made.error().Message();
  }
  storage_ = OpenAnother();
  ASSERT_NE(storage_, nullptr);
  EXPECT_EQ(Ok(storage_->FindUserByLogin("alice"))->balance, 7);
  const auto session = Ok(storage_->FindSession("s1"));
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->last_seen_at, 1000);
  EXPECT_EQ(session->charged_minutes, 2);
  EXPECT_EQ(Ok(storage_->FindAccessToken("access-1", 0))->family, "access-1");
  EXPECT_EQ(Ok(storage_->TakeCode("code-1", 0))->code_challenge, "");
  EXPECT_EQ(Ok(storage_->RevokeFamily("refresh-1")), 1);
  // And it opens again as the new schema.
  storage_.reset();
  storage_ = OpenAnother();
  ASSERT_NE(storage_, nullptr);
  EXPECT_TRUE(Ok(storage_->FindAccessToken("access-1", 0)).has_value());
}

TEST(OpenStorage, RefusesUrlsItCannotServe) {
  struct Case {
    std::string url;
    std::string says;  // part of the error text
  };
  const Case cases[] = {
      {"mysql://root:secret@db/service", "unsupported storage URL"},
      {"", "unsupported storage URL"},
      {"/var/lib/service.db", "unsupported storage URL"},
      {"sqlite:", "names no database file"},
      // Nothing listens on port 1.
      {"postgresql://user@127.0.0.1:1/service", "cannot connect to PostgreSQL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto opened = OpenStorage(c.url);
    ASSERT_FALSE(opened.ok());
    EXPECT_NE(opened.error().Message().find(c.says), std::string::npos) << opened.error().Message();
    EXPECT_EQ(opened.error().Message().find("secret"), std::string::npos) << "the password shows";
  }
}

TEST(SqliteStorage, MakesItsFolderAndKeepsTheFilesToTheOwner) {
  TempDir dir;
  const auto path = dir.Path() / "a" / "b" / "service.db";
  auto storage = Ok(OpenStorage("sqlite:" + path.string()));
  Ok(storage->CreateUser({"alice", "", "", "", 0}));
  for (const auto& file : {path, std::filesystem::path(path.string() + "-wal")}) {
    SCOPED_TRACE(file.string());
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

// A process killed with SIGKILL amid a burst of writes leaves a database that
// opens and holds every transaction it had committed.
TEST(SqliteStorage, KillingAWriterKeepsTheCommittedRows) {
  TempDir dir;
  const std::string url = "sqlite:" + (dir.Path() / "service.db").string();
  Ok(OpenStorage(url));  // the schema exists before the child starts
  int report[2];
  ASSERT_EQ(::pipe(report), 0);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    auto opened = OpenStorage(url);
    if (!opened.ok()) ::_exit(2);
    auto& storage = **opened;
    const std::string big(32 * 1024, 'x');  // spans many pages of the log
    for (std::int32_t i = 0;; ++i) {
      auto user = storage.CreateUser({"user-" + std::to_string(i), "", "", "", i});
      if (!user.ok() || !*user || !storage.CreateTemplate(**user, big).ok()) ::_exit(3);
      if (::write(report[1], &i, sizeof i) != sizeof i) ::_exit(4);
    }
  }
  ::close(report[1]);
  std::int32_t committed = -1;
  std::int32_t got = 0;
  while (committed < 50 && ::read(report[0], &got, sizeof got) == sizeof got) committed = got;
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own with status " << status;
  while (::read(report[0], &got, sizeof got) == sizeof got) committed = got;
  ::close(report[0]);
  ASSERT_GE(committed, 50);

  auto storage = Ok(OpenStorage(url));
  for (std::int32_t i = 0; i <= committed; ++i) {
    const auto user = Ok(storage->FindUserByLogin("user-" + std::to_string(i)));
    ASSERT_TRUE(user.has_value()) << "user-" << i << " of " << committed << " committed";
    EXPECT_EQ(user->balance, i);
    ASSERT_EQ(Ok(storage->ListUserTemplates(user->id)).size(), 1u) << "user-" << i;
  }
  // The database still takes writes.
  EXPECT_TRUE(Ok(storage->CreateUser({"after", "", "", "", 0})).has_value());
}

// A connection that the server dropped (a restart, a failover) is replaced on
// the next call, which then succeeds.
TEST(PostgresStorage, ReplacesAConnectionTheServerDropped) {
  auto pg = kelvoran::testing::SharedPostgres();
  ASSERT_TRUE(pg.ok()) << "no PostgreSQL for the suite: " << pg.error().Message();
  const auto url = Ok((*pg)->NewDatabaseUrl());
  const std::string database = url.substr(url.rfind('/') + 1);
  auto storage = Ok(OpenStorage(url));
  const auto id = Ok(storage->CreateUser({"alice", "", "", "", 3}));

  // The second argument waits until the server process has gone.
  Ok((*pg)->RunSql("postgres",
                   "SELECT pg_terminate_backend(pid, 10000) FROM pg_stat_activity WHERE datname = '" + database + "'"));
  EXPECT_EQ(Ok(storage->FindUser(*id))->balance, 3);
  EXPECT_EQ(Ok(storage->AddBalance(*id, 1)), 4);
}

}  // namespace
}  // namespace kelvoran::service
