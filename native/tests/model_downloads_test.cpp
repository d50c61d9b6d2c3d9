// The speech models' actions of the local service, spoken to from outside
// over WebSocket: the list (the service's offers, then the catalogue's), a
// download that installs into the store through the real model check, the
// one-at-a-time rule, a cancel and its resumption, and the failures in the
// user's words. The deployment's service is stood in for by a loopback server
// of its catalogue, and the archive by a server of byte ranges.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "audio/local_recognizer.hpp"
#include "local/model_downloads.hpp"
#include "local/websocket_server.hpp"
#include "support/eventually.hpp"
#include "support/http_test_server.hpp"
#include "support/model_archive.hpp"
#include "support/quiet_provider.hpp"
#include "support/range_server.hpp"
#include "support/temp_home.hpp"
#include "support/ws_client.hpp"

namespace kelvoran::local {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using kelvoran::testing::WsClient;

// A null `data` leaves the field out altogether, while an empty object is still sent as `data`;
// the request without a name further down relies on that difference.
json Request(const std::string& action, const std::string& key, const json& data = nullptr) {
  json r = {{"action", action}, {"actionKey", key}};
  if (!data.is_null()) r["data"] = data;
  return r;
}

// Gives each test its own folder, archive and byte server. A test calls ServeCatalogue before
// Start, because Start looks at `service_` once to decide whether the local service gets an
// address to ask; the client connects after that, when the port is known.
class ModelDownloadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A model that weighs about a megabyte, so that its download takes more than one piece.
    auto archive = testing::PackSyntheticModel(dir_.Path(), "synthetic-model", "--work 1");
    ASSERT_TRUE(archive.has_value());
    archive_ = *archive;
    files_ = std::make_unique<testing::RangeServer>(testing::ReadFileText(archive_.path));
  }
  // Runs before the members are destroyed, so the local service is stopped while the servers and
  // the folder it uses still exist. The pointer is null when a test ended before Start had set it.
  void TearDown() override {
    if (server_) server_->Stop();
  }

  // What the deployment's service offers: the synthetic model as `name`, with `sha256`.
  json Catalogue(const std::string& name, const std::string& sha256) const {
    // In this JSON library a braced list of pairs that begin with strings becomes an object, so
    // the additional braces after "models" make an array holding one object. The size and the
    // address describe the real archive whatever `sha256` is given, which lets a test make the sum
    // alone wrong.
    return {{"models",
             {{{"name", name},
               {"title", "Синтетическая"},
               {"language", "ru"},
               {"files",
                {{"encoder", "encoder.chunk64.onnx"},
                 {"decoder", "decoder.chunk64.onnx"},
                 {"joiner", "joiner.chunk64.onnx"},
                 {"tokens", "tokens.txt"}}},
               {"modelType", ""},
               {"sampleRate", 16000},
               {"origin", "the deployment's service"},
               {"licence", "Apache-2.0"},
               {"archiveSha256", sha256},
               {"archiveSize", archive_.size},
               {"url", files_->Url("/api/v1/models/" + name + ".tar.bz2")}}}}};
  }
  // The service's catalogue answers `catalogue`, or never answers when it is null.
  void ServeCatalogue(json catalogue) {
    // Kept in a member and read by the handler at each request, so a test can replace the
    // catalogue while the service is running.
    catalogue_ = catalogue;
    service_ = std::make_unique<testing::HttpTestServer>([this](testing::HttpExchange& x) {
      if (catalogue_.is_null()) {
        // Holds the request open without sending even a head, until the client gives up or 30
        // seconds pass. The limit under test has to be well below that.
        x.WaitForClientToLeave(30s);
        return;
      }
      x.Head(200, {{"Content-Type", "application/json"}});
      x.Chunk(catalogue_.dump());
      x.End();
    });
  }
  void Start(ModelDownloadsOptions o = {}) {
    // The store folder and the model check are set here over whatever the caller passed; the other
    // options, such as the fetch limit and the report gap, stay as the test chose them.
    o.store_root = store();
    o.check = audio::CheckInstalledModel;
    if (service_) o.service_address = [this] { return service_->Url(""); };
    WebsocketServerOptions w;
    w.provider = std::make_shared<testing::QuietProvider>();
    w.models = std::make_shared<ModelDownloads>(std::move(o));
    auto s = StartWebsocketServer(std::move(w));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    server_ = *s;
  }
  std::filesystem::path store() const { return dir_.Path() / "models"; }

  // The download callbacks that come until (and with) one whose state is in `last`, or a failure.
  static std::vector<json> Callbacks(WsClient& c, const std::set<std::string>& last = {"done", "cancelled"}) {
    std::vector<json> got;
    // When nothing more can be read the loop ends and returns what has come so far, which may be
    // an empty list.
    while (auto m = c.Read(60s)) {
      // Messages of other actions are dropped, not kept for later. A test that needs the answer to
      // its request has to read it before calling this.
      if ((*m)["action"] != "models.download_callback") continue;
      got.push_back(*m);
      // The code is tested first because a failure's data has no state: reading one as a string
      // would throw. With the default set, "downloading" keeps the loop going and "done" ends it.
      if ((*m)["code"] != 0 || last.count((*m)["data"]["state"].get<std::string>())) break;
    }
    return got;
  }
  // Failures are passed over, so a download that failed shows up as a list that lacks its final
  // state.
  static std::vector<std::string> States(const std::vector<json>& callbacks) {
    std::vector<std::string> states;
    for (const auto& c : callbacks) {
      if (c["code"] == 0) states.push_back(c["data"]["state"]);
    }
    return states;
  }

  // Members are destroyed in reverse order, so the folder outlives everything that may have files
  // open in it, and `catalogue_` outlives the service whose handler reads it.
  testing::TempDir dir_;
  testing::ModelArchive archive_;
  std::unique_ptr<testing::RangeServer> files_;
  json catalogue_;
  std::unique_ptr<testing::HttpTestServer> service_;
  std::shared_ptr<WebsocketServer> server_;
};

TEST_F(ModelDownloadsTest, TheListOffersTheServicesModelsFirstThenTheCatalogues) {
  ServeCatalogue(Catalogue("ru-test", archive_.sha256));
  Start();
  WsClient c(server_->Port());
  c.Send(Request("models.list", "l1"));
  auto answer = c.ReadAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["code"], 0) << answer->dump();
  const json& d = (*answer)["data"];
  EXPECT_EQ(d["installed"], json::array());
  EXPECT_TRUE(d["download"].is_null());
  ASSERT_EQ(d["available"].size(), 2u) << d.dump();
  const json& mine = d["available"][0];
  // The whole object is compared, so an additional field fails as surely as a missing one.
  // `archiveSize` and `archiveSha256` come out as `size` and `sha256`, while `files`, `modelType`
  // and `sampleRate` are not passed on to the page.
  EXPECT_EQ(mine, (json{{"name", "ru-test"},
                        {"title", "Синтетическая"},
                        {"language", "ru"},
                        {"size", archive_.size},
                        {"sha256", archive_.sha256},
                        {"origin", "the deployment's service"},
                        {"licence", "Apache-2.0"},
                        {"url", files_->Url("/api/v1/models/ru-test.tar.bz2")},
                        {"source", "service"}}));
  const json& builtin = d["available"][1];
  EXPECT_EQ(builtin["name"], "ru-small");
  EXPECT_EQ(builtin["source"], "catalogue");
  EXPECT_EQ(builtin["size"], 24110855);
  EXPECT_EQ(builtin["sha256"], "6ba68a01ff3c5445aaf2d61e9b97b026f1149dcc9049d11af3f44f55176341d8");

  // A model the service offers under a catalogue model's name takes its place.
  catalogue_ = Catalogue("ru-small", archive_.sha256);
  // The count falls from two to one because the names now collide. It also shows that the
  // catalogue is asked for again at each list: an answer remembered from the first request would
  // still give two.
  c.Send(Request("models.list", "l2"));
  answer = c.ReadAnswer();
  ASSERT_TRUE(answer);
  ASSERT_EQ((*answer)["data"]["available"].size(), 1u) << answer->dump();
  EXPECT_EQ((*answer)["data"]["available"][0]["source"], "service");
}

TEST_F(ModelDownloadsTest, AServiceThatDoesNotAnswerIsLeftOut) {
  ServeCatalogue(nullptr);
  ModelDownloadsOptions o;
  // Far shorter than the 30 seconds for which the silent service holds a request, so it is this
  // limit that ends the wait.
  o.fetch_limit = 300ms;
  Start(o);
  WsClient c(server_->Port());
  c.Send(Request("models.list", "l1"));
  auto answer = c.ReadAnswer(30s);
  ASSERT_TRUE(answer);
  ASSERT_EQ((*answer)["data"]["available"].size(), 1u) << answer->dump();
  EXPECT_EQ((*answer)["data"]["available"][0]["name"], "ru-small");
  // The connection was answered from a worker: its next request is served too.
  c.Send(Request("get_info", "i1"));
  auto info = c.ReadAnswer();
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["actionKey"], "i1");
}

TEST_F(ModelDownloadsTest, ADownloadReportsEachStageAndInstallsTheModel) {
  ServeCatalogue(Catalogue("ru-test", archive_.sha256));
  ModelDownloadsOptions o;
  o.report_gap = 1h;  // only the changes of stage
  Start(o);
  WsClient c(server_->Port());
  c.Send(Request("models.download", "d1", {{"name", "ru-test"}}));
  auto answer = c.ReadAnswer();
  ASSERT_TRUE(answer);
  // This answer only says that the download was accepted; its progress and its outcome arrive
  // afterwards as callbacks.
  EXPECT_EQ(*answer, (json{{"action", "models.download"}, {"actionKey", "d1"}, {"code", 0}, {"data", {{"name", "ru-test"}}}}));
  const auto callbacks = Callbacks(c);
  // An exact sequence can be expected only because the long report gap keeps repeated
  // "downloading" reports out of it.
  EXPECT_EQ(States(callbacks), (std::vector<std::string>{"downloading", "verifying", "unpacking", "checking", "done"}));
  const json& done = callbacks.back()["data"];
  EXPECT_EQ(done["name"], "ru-test");
  EXPECT_EQ(done["received"], archive_.size);
  EXPECT_EQ(done["total"], archive_.size);
  for (const auto& cb : callbacks) {
    EXPECT_EQ(cb["data"].size(), 6u) << cb.dump();  // name, state, received, total, bytesPerSecond, secondsLeft
    EXPECT_TRUE(cb["data"]["secondsLeft"].is_number() || cb["data"]["secondsLeft"].is_null()) << cb.dump();
  }

  c.Send(Request("models.list", "l1"));
  auto list = c.ReadAnswer();
  ASSERT_TRUE(list);
  ASSERT_EQ((*list)["data"]["installed"].size(), 1u) << list->dump();
  EXPECT_EQ((*list)["data"]["installed"][0]["name"], "ru-test");
  EXPECT_EQ((*list)["data"]["installed"][0]["sha256"], archive_.sha256);
  EXPECT_TRUE((*list)["data"]["download"].is_null());
  // What the next on-device session finds.
  const auto model = audio::FindLocalModel(store(), {"ru-RU"});
  ASSERT_TRUE(model);
  EXPECT_EQ(model->name, "ru-test");
}

TEST_F(ModelDownloadsTest, OneDownloadAtATimeACancelKeepsWhatCameAndTheNextResumes) {
  ServeCatalogue(Catalogue("ru-test", archive_.sha256));
  Start();
  WsClient c(server_->Port());
  // The server holds its answer after a part: the download waits there.
  const std::uint64_t part = archive_.size / 3;
  files_->BreakNextAfter(part, /*close=*/false);
  c.Send(Request("models.download", "d1", {{"name", "ru-test"}}));
  ASSERT_TRUE(c.ReadAnswer());
  const auto first = Callbacks(c, {"downloading"});
  ASSERT_EQ(States(first), std::vector<std::string>{"downloading"});
  // "downloading" is told as the request starts: the part has come only once the server has sent it.
  ASSERT_TRUE(testing::Eventually([&] { return files_->BytesServed() == part; }, 20s));

  struct Case {
    std::string name;
    std::string error;
  };
  for (const auto& [name, error] : std::vector<Case>{{"ru-small", "Модель уже загружается"},
                                                     {"nothing", "Модель уже загружается"}}) {
    c.Send(Request("models.download", "busy", {{"name", name}}));
    auto refused = c.ReadAnswer();
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["code"], 1) << refused->dump();
    EXPECT_EQ((*refused)["error"], (json{{"message", "models_download_error"}, {"description", error}}));
  }
  // The same model asked for by another page: that page hears the rest.
  WsClient other(server_->Port());
  other.Send(Request("models.download", "d2", {{"name", "ru-test"}}));
  auto same = other.ReadAnswer();
  ASSERT_TRUE(same);
  EXPECT_EQ((*same)["data"], (json{{"name", "ru-test"}}));
  other.Send(Request("models.list", "l1"));
  auto list = other.ReadAnswer();
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)["data"]["download"]["name"], "ru-test");
  EXPECT_EQ((*list)["data"]["download"]["state"], "downloading");
  EXPECT_EQ((*list)["data"]["download"]["total"], archive_.size);

  other.Send(Request("models.cancel_download", "x1", {{"name", "ru-test"}}));
  const auto cancelled = Callbacks(other);
  ASSERT_FALSE(cancelled.empty());
  EXPECT_EQ(cancelled.back()["data"]["state"], "cancelled");
  EXPECT_FALSE(std::filesystem::exists(store() / "ru-test"));

  // Again: it goes on from what came before.
  other.Send(Request("models.download", "d3", {{"name", "ru-test"}}));
  ASSERT_TRUE(other.ReadAnswer());
  EXPECT_EQ(States(Callbacks(other)).back(), "done");
  const auto ranges = files_->Ranges();
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[1], "bytes=" + std::to_string(part) + "-");
  EXPECT_TRUE(std::filesystem::exists(store() / "ru-test" / "manifest.json"));

  c.Send(Request("models.download", "u1", {{"name", "nothing"}}));
  auto unknown = c.ReadAnswer(30s);
  ASSERT_TRUE(unknown);
  EXPECT_EQ((*unknown)["error"],
            (json{{"message", "models_download_error"}, {"description", "Модель «nothing» не найдена в каталоге"}}));
  c.Send(Request("models.download", "n1", json::object()));
  auto nameless = c.ReadAnswer();
  ASSERT_TRUE(nameless);
  EXPECT_EQ((*nameless)["error"], (json{{"message", "bad_request"}, {"description", "name обязателен"}}));
}

TEST_F(ModelDownloadsTest, AnArchiveWhoseSumDiffersIsRefusedInTheUsersWords) {
  // Has the length and the digits of a SHA-256 sum but is not the archive's. The size and the
  // bytes are right, so the download runs to its end and fails at the verification.
  ServeCatalogue(Catalogue("ru-test", std::string(64, 'a')));
  Start();
  WsClient c(server_->Port());
  c.Send(Request("models.download", "d1", {{"name", "ru-test"}}));
  ASSERT_TRUE(c.ReadAnswer());
  const auto callbacks = Callbacks(c);
  ASSERT_FALSE(callbacks.empty());
  // The failure comes as a callback after the request was accepted, with an empty `actionKey` in
  // place of "d1" and no state in its data. Its message is `download_error`, whereas a refused
  // request carries `models_download_error`.
  EXPECT_EQ(callbacks.back(), (json{{"action", "models.download_callback"},
                                    {"actionKey", ""},
                                    {"code", 1},
                                    {"data", {{"name", "ru-test"}}},
                                    {"error",
                                     {{"message", "download_error"},
                                      {"description", "Скачанный файл повреждён (контрольная сумма не совпала)"}}}}));
  // Reads the folder through a store of its own, so the result does not depend on what the running
  // service reports.
  EXPECT_TRUE(speech_models::ModelStore(store()).List().empty());
}

}  // namespace
}  // namespace kelvoran::local
