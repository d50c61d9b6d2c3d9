// The speech-model store and installer against real archives: the synthetic
// model packed as the published archives are, served over loopback HTTP with
// byte ranges, and hand-made tar archives that try to escape the store.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "audio/local_recognizer.hpp"
#include "platform/file.hpp"
#include "speech_models/archive_download.hpp"
#include "speech_models/model_installer.hpp"
#include "speech_models/model_store.hpp"
#include "support/model_archive.hpp"
#include "support/range_server.hpp"
#include "support/temp_home.hpp"

namespace kelvoran::speech_models {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::TempHome;

// A file that is missing or cannot be opened reads as an empty string, not as an error, so a
// comparison with expected content fails where the file is absent.
std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The folders come first because a stream does not create them. The stream is a temporary, closed
// at the end of its statement, so the bytes are in the file when this returns.
void WriteBytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Every path under `root` (relative), folders included.
std::set<std::string> Tree(const fs::path& root) {
  // A set, because directory iteration has no fixed order and two trees should compare by content
  // alone. A missing root throws.
  std::set<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    paths.insert(fs::relative(entry.path(), root).string());
  }
  return paths;
}

// Tests use this to ask whether work was left behind, and a folder that was never made is as good
// as an empty one. The existence test must come first, since is_empty throws on a missing path.
bool IsEmptyOrMissing(const fs::path& dir) { return !fs::exists(dir) || fs::is_empty(dir); }

// The least an install accepts: the language cannot be found in an archive, while the name and the
// file roles can be derived from what is unpacked.
Manifest Russian() {
  Manifest m;
  m.language = "ru";
  return m;
}

// ---- Manifest and catalogue ----

TEST(ModelManifest, RoundTripsThroughJson) {
  // Going through dump and parse makes this a trip through text, and also turns the ordered JSON
  // that is written into the plain JSON that is read.
  const Manifest& builtin = BuiltInCatalogue().at(0).manifest;
  auto back = ManifestFromJson(nlohmann::json::parse(ManifestToJson(builtin).dump()));
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(ManifestToJson(*back), ManifestToJson(builtin));
  // Literal values as well, because a field that the writer leaves out would be missing on both
  // sides of the comparison above and go unnoticed.
  EXPECT_EQ(back->name, "ru-small");
  EXPECT_EQ(back->files.encoder, "encoder.int8.onnx");
  EXPECT_EQ(back->model_type, "zipformer2");
  EXPECT_EQ(back->archive_size, 24110855u);
}

// Names and files from a manifest become paths in the store, so anything with a separator, a
// parent step or a leading dot has to fail while it is read.
TEST(ModelManifest, RefusesWhatCannotNameAFolderOrAFile) {
  const auto good = ManifestToJson(BuiltInCatalogue().at(0).manifest);
  struct Case {
    const char* what;
    std::function<void(nlohmann::ordered_json&)> spoil;
  };
  // Each case breaks one thing in a manifest that is otherwise good. ".staging", for instance,
  // would fall on the store's own work folder, and 65 letters are too many for a name.
  const Case cases[] = {
      {"no name", [](auto& j) { j.erase("name"); }},
      {"a path as name", [](auto& j) { j["name"] = "../models"; }},
      {"a capital letter", [](auto& j) { j["name"] = "Ru"; }},
      {"a hidden name", [](auto& j) { j["name"] = ".staging"; }},
      {"a name too long", [](auto& j) { j["name"] = std::string(65, 'a'); }},
      {"no language", [](auto& j) { j["language"] = ""; }},
      {"a language that is not a code", [](auto& j) { j["language"] = "russian"; }},
      {"no files", [](auto& j) { j.erase("files"); }},
      {"an empty role", [](auto& j) { j["files"]["joiner"] = ""; }},
      {"a file in a subfolder", [](auto& j) { j["files"]["encoder"] = "sub/encoder.onnx"; }},
      {"a file above the folder", [](auto& j) { j["files"]["tokens"] = ".."; }},
      {"a number as a name", [](auto& j) { j["name"] = 7; }},
      {"a negative size", [](auto& j) { j["archiveSize"] = -1; }},
      {"a zero sample rate", [](auto& j) { j["sampleRate"] = 0; }},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that one spoiled field does not carry over and make the next
    // case fail for the wrong reason.
    auto j = good;
    c.spoil(j);
    EXPECT_FALSE(ManifestFromJson(nlohmann::json::parse(j.dump())).ok()) << c.what;
  }
}

TEST(ModelCatalogue, ServedEntriesResolveAgainstTheServiceAndSkipWhatIsIncomplete) {
  const auto builtin = BuiltInCatalogue().at(0);
  // The service lists its archives by path alone; the reader turns that into a full address with
  // the one the catalogue was fetched from.
  auto served = CatalogueToJson({{builtin.manifest, "/api/v1/models/ru-small.tar.bz2"}});
  ASSERT_EQ(served["models"].size(), 1u);
  EXPECT_EQ(served["models"][0]["url"], "/api/v1/models/ru-small.tar.bz2");
  EXPECT_EQ(served["models"][0]["archiveSha256"], builtin.manifest.archive_sha256);

  // The variants are all copied from the good entry before any is appended, and each differs from
  // it in one respect, apart from the absolute one, which also takes another name to be a model of
  // its own.
  auto no_sum = served["models"][0];
  no_sum["archiveSha256"] = "";
  auto bad_name = served["models"][0];
  bad_name["name"] = "../x";
  auto absolute = served["models"][0];
  absolute["name"] = "other";
  absolute["url"] = "https://mirror.example/other.tar.bz2";
  auto no_url = served["models"][0];
  no_url.erase("url");
  served["models"].push_back(no_sum);
  served["models"].push_back(bad_name);
  served["models"].push_back(absolute);
  served["models"].push_back(no_url);

  const auto entries =
      CatalogueFromJson(nlohmann::json::parse(served.dump()), "http://api.localhost:8787/api/v1/models");
  // Of five entries two remain: the one with a path and the one with an absolute address. A
  // missing sum, a bad name or a missing address drops that entry only and does not fail the whole
  // catalogue.
  ASSERT_EQ(entries.size(), 2u);
  // The path starts with a slash, so it replaces the whole path of the catalogue's address and
  // keeps its host and port; the absolute address below passes through unchanged.
  EXPECT_EQ(entries[0].url, "http://api.localhost:8787/api/v1/models/ru-small.tar.bz2");
  EXPECT_EQ(entries[0].manifest.name, "ru-small");
  EXPECT_EQ(entries[1].url, "https://mirror.example/other.tar.bz2");
}

// ---- The store ----

// A prepared model folder under the store's staging area, its encoder holding `content`.
fs::path Prepare(const ModelStore& store, const std::string& folder, const std::string& content) {
  // `folder` is only the name of the work folder; the published name comes from the manifest
  // handed to Publish.
  const fs::path dir = store.StagingDir() / folder;
  WriteBytes(dir / "encoder.onnx", content);
  WriteBytes(dir / "decoder.onnx", "d");
  WriteBytes(dir / "joiner.onnx", "j");
  WriteBytes(dir / "tokens.txt", "t");
  return dir;
}

Manifest Named(const std::string& name, const std::string& language = "ru") {
  Manifest m;
  m.name = name;
  m.language = language;
  // In the order encoder, decoder, joiner, tokens, and with the names that Prepare writes; a model
  // named here but prepared otherwise would be refused.
  m.files = {"encoder.onnx", "decoder.onnx", "joiner.onnx", "tokens.txt"};
  return m;
}

TEST(ModelStore, ListsOnlyCompleteModelsAndFindsThemByLanguage) {
  TempDir dir;
  ModelStore store(dir.Path() / "models");
  EXPECT_TRUE(store.List().empty());  // no root yet

  // The models are published out of name order, zz-en first and ru-a last, so the sorted list
  // further down cannot come from the order of arrival.
  ASSERT_TRUE(store.Publish(Prepare(store, "a", "1"), Named("zz-en", "en")).ok());
  ASSERT_TRUE(store.Publish(Prepare(store, "b", "1"), Named("ru-b")).ok());
  ASSERT_TRUE(store.Publish(Prepare(store, "c", "1"), Named("ru-a")).ok());
  // Not models: a folder without its encoder, one whose manifest names another, and the work folders.
  ASSERT_TRUE(store.Publish(Prepare(store, "d", "1"), Named("broken")).ok());
  // Spoiled only after publishing, because Publish itself refuses a folder that lacks one of its
  // files.
  fs::remove(store.Root() / "broken" / "encoder.onnx");
  fs::create_directories(store.Root() / "renamed");
  // The copy brings ru-a's manifest along, so the folder is complete but its manifest gives
  // another name than the folder has.
  fs::copy(store.Root() / "ru-a", store.Root() / "renamed", fs::copy_options::recursive);
  fs::create_directories(store.DownloadsDir());

  std::vector<std::string> names;
  for (const auto& m : store.List()) names.push_back(m.manifest.name);
  EXPECT_EQ(names, (std::vector<std::string>{"ru-a", "ru-b", "zz-en"}));
  EXPECT_FALSE(store.Find("broken"));
  EXPECT_FALSE(store.Find("renamed"));
  // As a path this would lead to a real model, but a lookup takes names and not paths.
  EXPECT_FALSE(store.Find("../models/ru-a"));

  // Only the language part counts, in either case and with either separator: "ru_RU" and "RU" both
  // find "ru". Of the two Russian models the first by name wins, though ru-b was published
  // earlier.
  for (const char* language : {"ru", "ru-RU", "ru_RU", "RU"}) {
    auto found = store.ForLanguage(language);
    ASSERT_TRUE(found) << language;
    EXPECT_EQ(found->manifest.name, "ru-a") << language;
  }
  EXPECT_EQ(store.ForLanguage("en-US")->manifest.name, "zz-en");
  EXPECT_FALSE(store.ForLanguage("de"));
  // An empty language matches nothing and does not stand for any model.
  EXPECT_FALSE(store.ForLanguage(""));
}

TEST(ModelStore, PublishRefusesAFolderWithoutTheModelsFiles) {
  TempDir dir;
  ModelStore store(dir.Path() / "models");
  const fs::path prepared = Prepare(store, "p", "1");
  fs::remove(prepared / "tokens.txt");
  // Here the name is good and a file is missing; in the next line the files are complete and the
  // name is bad. Each refusal thus has one cause.
  EXPECT_FALSE(store.Publish(prepared, Named("ru")).ok());
  EXPECT_FALSE(store.Publish(Prepare(store, "q", "1"), Named("../escape")).ok());
  EXPECT_TRUE(store.List().empty());
  // "../escape" taken from the store's root would land exactly here.
  EXPECT_FALSE(fs::exists(dir.Path() / "escape"));
}

TEST(ModelStore, PublishReplacesAModelInOneStep) {
  TempDir dir;
  ModelStore store(dir.Path() / "models");
  ASSERT_TRUE(store.Publish(Prepare(store, "v0", "version 0"), Named("ru")).ok());

  // A reader looking all the while never finds the model missing or half there.
  std::atomic<bool> done{false};
  // Counted on the reader's thread and checked after the join, since the reader only gathers
  // evidence while the main thread publishes.
  std::atomic<int> misses{0};
  std::atomic<int> looks{0};
  std::thread reader([&] {
    while (!done) {
      auto m = store.Find("ru");
      // Any version is right at this moment, so only the common start of the content is tested. A
      // missing file reads as an empty string and counts as a miss too.
      if (!m || ReadBytes(m->File("encoder.onnx")).rfind("version ", 0) != 0) ++misses;
      ++looks;
    }
  });
  // Each round prepares a new folder, since publishing takes the prepared one away, and replaces
  // the model under the same name.
  for (int i = 1; i <= 40; ++i) {
    auto published = store.Publish(Prepare(store, "v" + std::to_string(i), "version " + std::to_string(i)), Named("ru"));
    ASSERT_TRUE(published.ok()) << published.error().Message();
  }
  while (looks < 100) std::this_thread::yield();
  // Set only after at least a hundred looks, so that zero misses cannot mean that the reader
  // hardly ran.
  done = true;
  reader.join();
  EXPECT_EQ(misses, 0);
  EXPECT_EQ(ReadBytes(store.Find("ru")->File("encoder.onnx")), "version 40");
  EXPECT_TRUE(IsEmptyOrMissing(store.StagingDir()));  // the replaced ones went
  // Owner only, 0700; masking with `all` leaves the set-id and sticky bits out of the comparison.
  EXPECT_EQ((fs::status(store.Root() / "ru").permissions() & fs::perms::all), fs::perms::owner_all);
}

TEST(ModelStore, RemoveTakesTheModelAwayAndRefusesAnUnknownName) {
  TempDir dir;
  ModelStore store(dir.Path() / "models");
  ASSERT_TRUE(store.Publish(Prepare(store, "a", "1"), Named("ru")).ok());
  ASSERT_TRUE(store.Remove("ru").ok());
  EXPECT_FALSE(fs::exists(store.Root() / "ru"));
  EXPECT_TRUE(store.List().empty());
  EXPECT_TRUE(IsEmptyOrMissing(store.StagingDir()));
  // A second removal is an error, not a silent success.
  EXPECT_FALSE(store.Remove("ru").ok());
  EXPECT_FALSE(store.Remove("..").ok());
  // ".." under the root would be this folder, the parent of the store, which has to survive.
  EXPECT_TRUE(fs::exists(dir.Path()));
}

TEST(ModelStore, TheDesktopStoreFollowsXdgDataHome) {
  TempHome home;
  const char* old = std::getenv("XDG_DATA_HOME");
  // Copied at once, because the pointer from getenv may no longer be good after setenv. `old`
  // itself later serves only to tell unset from empty.
  const std::string saved = old != nullptr ? old : "";
  struct Case {
    const char* xdg;  // nullptr: unset
    fs::path expected;
  };
  // Only an absolute path is taken, so "/srv/data" leads to "/srv/data/kelvoran/models". A
  // relative, empty or unset value falls back to .local/share in the home folder, which is the
  // temporary one here.
  const Case cases[] = {
      {"/srv/data", "/srv/data/kelvoran/models"},
      {"relative/data", home.Path() / ".local/share/kelvoran/models"},
      {"", home.Path() / ".local/share/kelvoran/models"},
      {nullptr, home.Path() / ".local/share/kelvoran/models"},
  };
  for (const auto& c : cases) {
    if (c.xdg != nullptr) {
      ::setenv("XDG_DATA_HOME", c.xdg, 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
    EXPECT_EQ(DesktopModelRoot(), c.expected) << (c.xdg != nullptr ? c.xdg : "(unset)");
  }
  // An unset variable is unset again and not left empty, so later tests find the environment as it
  // was.
  if (old != nullptr) {
    ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
}

// ---- Installing ----

struct Stages {
  // Repeats in a row are folded into one, so many reports of a running download give a single
  // entry; a stage that came back after another would show up twice.
  std::vector<InstallProgress::Stage> seen;
  std::uint64_t last_done = 0;
  // The function holds a pointer to this object, which must therefore outlive the install that
  // reports to it.
  ProgressFunc Func() {
    return [this](const InstallProgress& p) {
      if (seen.empty() || seen.back() != p.stage) seen.push_back(p.stage);
      last_done = p.done;
    };
  }
};

// Packs a small synthetic model once per test and serves its bytes over loopback, so an install
// runs through real HTTP, real unpacking and a store of its own. The server records ranges and
// bytes sent, which lets tests prove what was fetched and what was not.
class ServedModel : public ::testing::Test {
 protected:
  void SetUp() override {
    auto packed = testing::PackSyntheticModel(dir_.Path(), "sherpa-onnx-synthetic-test-model");
    ASSERT_TRUE(packed) << "packing the synthetic model failed";
    archive_ = *packed;
    bytes_ = ReadBytes(archive_.path);
    // Held by pointer because it can be made only once the archive's bytes are known, and because
    // one test takes it down early to get a dead address.
    server_ = std::make_unique<testing::RangeServer>(bytes_);
  }

  // Leaves the name, the file roles and the archive size unset, so the installer has to find them
  // out. Tests that depend on a known size set it themselves.
  InstallSource Source(std::string sha256) const {
    InstallSource source;
    source.location = server_->Url("/models/synthetic.tar.bz2");
    source.sha256 = std::move(sha256);
    source.manifest = Russian();
    return source;
  }
  // A part is named after the expected sum, so an interrupted download is continued only by an
  // install that expects the same archive. Tests use the path to look at a part or to plant one.
  fs::path Part() const { return store_.DownloadsDir() / (archive_.sha256 + ".part"); }

  TempHome home_;
  TempDir dir_;
  testing::ModelArchive archive_;
  std::string bytes_;
  std::unique_ptr<testing::RangeServer> server_;
  // Built from `dir_`, so it must stay declared after it; members are initialised in the order of
  // declaration.
  ModelStore store_{dir_.Path() / "store"};
};

TEST_F(ServedModel, InstallsADownloadedArchiveWithTheRightSum) {
  ModelInstaller installer(store_, audio::CheckInstalledModel);
  Stages stages;
  auto out = installer.Install(Source(archive_.sha256), stages.Func(), {});
  ASSERT_TRUE(out.ok()) << out.message;

  // The source gave no name, so the model is called after the top folder in the archive.
  auto model = store_.Find("sherpa-onnx-synthetic-test-model");
  ASSERT_TRUE(model);
  EXPECT_EQ(model->folder, store_.Root() / "sherpa-onnx-synthetic-test-model");
  const Manifest& m = model->manifest;
  EXPECT_EQ(m.language, "ru");
  // The roles were not given either; they come from the names of the unpacked files.
  EXPECT_EQ(m.files.encoder, "encoder.chunk64.onnx");
  EXPECT_EQ(m.files.decoder, "decoder.chunk64.onnx");
  EXPECT_EQ(m.files.joiner, "joiner.chunk64.onnx");
  EXPECT_EQ(m.files.tokens, "tokens.txt");
  EXPECT_EQ(m.archive_sha256, archive_.sha256);
  EXPECT_EQ(m.archive_size, archive_.size);
  EXPECT_EQ(m.origin, Source("").location);
  EXPECT_EQ(m.sample_rate, 16000);

  // The samples and notes stay out; what is there is private; the model check passed.
  EXPECT_FALSE(fs::exists(model->folder / "test_wavs"));
  EXPECT_FALSE(fs::exists(model->folder / "README.md"));
  // Exactly 0600: neither the permissions in the archive nor extra bits for group or others may
  // come through.
  EXPECT_EQ(fs::status(model->File(m.files.encoder)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(store_.Archive(*model));  // not kept unless asked

  // Downloaded once, nothing left of the work.
  EXPECT_EQ(server_->BytesServed(), archive_.size);
  EXPECT_FALSE(fs::exists(Part()));
  EXPECT_TRUE(IsEmptyOrMissing(store_.StagingDir()));
  using S = InstallProgress::Stage;
  // The order matters as much as the set: the sum is verified before anything is unpacked, and the
  // model is checked before it is done.
  EXPECT_EQ(stages.seen, (std::vector<S>{S::kDownloading, S::kVerifying, S::kUnpacking, S::kChecking, S::kDone}));
}

TEST_F(ServedModel, AWrongSumUnpacksNothingAndDropsTheDownload) {
  // Well formed as a sum, so the source is accepted and the mismatch shows only after the
  // download, as a checksum failure and not as a bad source.
  const std::string wrong(64, '0');
  ModelInstaller installer(store_, audio::CheckInstalledModel);
  auto out = installer.Install(Source(wrong), {}, {});
  EXPECT_EQ(out.failure, InstallFailure::kChecksum);
  // The message names both sums, the expected and the computed one, so a user can compare them.
  EXPECT_NE(out.message.find(wrong), std::string::npos) << out.message;
  EXPECT_NE(out.message.find(archive_.sha256), std::string::npos) << out.message;
  EXPECT_TRUE(store_.List().empty());
  EXPECT_TRUE(IsEmptyOrMissing(store_.StagingDir()));
  // Unlike after a broken connection, the part goes: kept, it would be complete and fail the same
  // check on each new attempt.
  EXPECT_TRUE(IsEmptyOrMissing(store_.DownloadsDir()));
}

TEST_F(ServedModel, ADownloadCutInTheMiddleResumesWithTheRest) {
  const std::uint64_t half = archive_.size / 2;
  // The connection closes after half the bytes. With an archive of 24000 bytes the part holds
  // 12000 and the next attempt asks for "bytes=12000-".
  server_->BreakNextAfter(half, /*close=*/true);
  ModelInstaller installer(store_, audio::CheckInstalledModel);
  auto first = installer.Install(Source(archive_.sha256), {}, {});
  EXPECT_EQ(first.failure, InstallFailure::kNetwork) << first.message;
  EXPECT_EQ(fs::file_size(Part()), half);
  EXPECT_TRUE(store_.List().empty());

  auto second = installer.Install(Source(archive_.sha256), {}, {});
  ASSERT_TRUE(second.ok()) << second.message;
  // The empty string stands for the first request, which had no range; the second asks from the
  // first missing byte to the end.
  EXPECT_EQ(server_->Ranges(), (std::vector<std::string>{"", "bytes=" + std::to_string(half) + "-"}));
  EXPECT_EQ(server_->BytesServed(), archive_.size);  // each byte once
  EXPECT_FALSE(fs::exists(Part()));
}

TEST_F(ServedModel, CancelKeepsThePartForTheNextAttempt) {
  const std::uint64_t third = archive_.size / 3;
  // With the connection open and silent, the download can neither finish nor fail by itself, so
  // the cancellation is what ends it.
  server_->BreakNextAfter(third, /*close=*/false);  // then the server goes quiet
  std::stop_source cancel;
  ModelInstaller installer(store_, audio::CheckInstalledModel);
  auto out = installer.Install(
      Source(archive_.sha256),
      [&](const InstallProgress& p) {
        // The stop comes from inside the progress report once the last byte the server will send
        // has arrived, so the part's size is exactly `third` and does not depend on timing.
        if (p.stage == InstallProgress::Stage::kDownloading && p.done >= third) cancel.request_stop();
      },
      cancel.get_token());
  EXPECT_EQ(out.failure, InstallFailure::kCancelled);
  EXPECT_EQ(fs::file_size(Part()), third);
  EXPECT_TRUE(store_.List().empty());
  EXPECT_TRUE(IsEmptyOrMissing(store_.StagingDir()));

  auto again = installer.Install(Source(archive_.sha256), {}, {});
  ASSERT_TRUE(again.ok()) << again.message;
  // The total over both attempts equals one archive, so the second one fetched only the missing
  // bytes.
  EXPECT_EQ(server_->BytesServed(), archive_.size);
}

TEST_F(ServedModel, ACompletePartIsNotFetchedAgain) {
  // Size known: no request at all. Size unknown: the server answers the range past the end with 416.
  for (const std::uint64_t known_size : {archive_.size, std::uint64_t{0}}) {
    fs::create_directories(store_.DownloadsDir());
    // A whole archive is planted as the part, as if an earlier install had stopped between
    // download and unpacking.
    fs::copy_file(archive_.path, Part(), fs::copy_options::overwrite_existing);
    InstallSource source = Source(archive_.sha256);
    source.manifest.archive_size = known_size;
    // A name for each round, so that the second does not replace or meet the model of the first.
    source.manifest.name = "synthetic-" + std::to_string(known_size);
    ModelInstaller installer(store_, audio::CheckInstalledModel);
    auto out = installer.Install(source, {}, {});
    ASSERT_TRUE(out.ok()) << known_size << ": " << out.message;
  }
  // The single request belongs to the round with size 0: there the installer cannot know that the
  // part is complete and asks from its end onward. With the size known, it compares and asks
  // nothing.
  EXPECT_EQ(server_->Ranges(), (std::vector<std::string>{"bytes=" + std::to_string(archive_.size) + "-"}));
  EXPECT_EQ(server_->BytesServed(), 0u);
}

TEST_F(ServedModel, APartIsStartedOverWhenItCannotBeContinued) {
  // A part longer than the archive is emptied before asking; a server that
  // answers a range with the whole archive (200) has its answer written from the start.
  struct Case {
    const char* what;
    std::string part;
    bool server_honours_ranges;
    std::vector<std::string> ranges;
  };
  const std::string third = bytes_.substr(0, bytes_.size() / 3);
  const Case cases[] = {
      {"longer than the archive", bytes_ + "garbage", true, {""}},
      {"a server without ranges", third, false, {"bytes=" + std::to_string(third.size()) + "-"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ModelStore store(dir.Path() / "store");
    // A server and a store for each case, so the recorded ranges and bytes start from nothing; the
    // fixture's own server takes no part.
    testing::RangeServer server(bytes_);
    server.HonourRanges(c.server_honours_ranges);
    fs::create_directories(store.DownloadsDir());
    WriteBytes(store.DownloadsDir() / (archive_.sha256 + ".part"), c.part);
    InstallSource source = Source(archive_.sha256);
    source.location = server.Url("/m.tar.bz2");
    // Only a known size lets the installer see that the part is too long before it asks.
    source.manifest.archive_size = archive_.size;
    ModelInstaller installer(store, audio::CheckInstalledModel);
    auto out = installer.Install(source, {}, {});
    ASSERT_TRUE(out.ok()) << out.message;
    EXPECT_EQ(server.Ranges(), c.ranges);
    EXPECT_EQ(server.BytesServed(), archive_.size);
  }
}

TEST_F(ServedModel, AServerSendingMoreThanAModelCanBeIsStopped) {
  InstallOptions options;
  // Less than the archive itself, so the limit is passed before the download could be complete.
  options.max_unpacked_bytes = archive_.size / 2;
  ModelInstaller installer(store_, audio::CheckInstalledModel, options);
  auto out = installer.Install(Source(archive_.sha256), {}, {});
  EXPECT_EQ(out.failure, InstallFailure::kTooLarge) << out.message;
  // Too much data is final, so the part is not kept for another attempt as it is after a
  // cancellation.
  EXPECT_FALSE(fs::exists(Part()));
  EXPECT_TRUE(store_.List().empty());
}

TEST_F(ServedModel, AnInstallClearsWhatInterruptedWorkLeftBehind) {
  const fs::path staging = store_.StagingDir();
  // Folders of removed and replaced models are leftovers at any age. An install folder might
  // belong to an install that is still running, so only its age tells that it was abandoned.
  for (const char* name : {".removed-ru-1a2b", ".replaced-ru-3c4d", "install-old", "install-young"}) {
    WriteBytes(staging / name / "encoder.onnx", "x");
  }
  const auto two_days_ago = fs::file_time_type::clock::now() - std::chrono::hours(48);
  // Set after the file is written, since creating a file in a folder renews the folder's time.
  fs::last_write_time(staging / "install-old", two_days_ago);
  ModelInstaller installer(store_, audio::CheckInstalledModel);
  ASSERT_TRUE(installer.Install(Source(archive_.sha256), {}, {}).ok());
  // Forty-eight hours are past the age limit, while the folder just made stays with its content.
  // The install's own work folder is gone as well.
  EXPECT_EQ(Tree(staging), (std::set<std::string>{"install-young", "install-young/encoder.onnx"}));
}

TEST_F(ServedModel, NetworkFailuresNameTheirCause) {
  ModelInstaller installer(store_, audio::CheckInstalledModel);
  InstallSource missing = Source(archive_.sha256);
  missing.location = server_->Url("/nothing-here");
  auto not_found = installer.Install(missing, {}, {});
  EXPECT_EQ(not_found.failure, InstallFailure::kNetwork);
  EXPECT_NE(not_found.message.find("404"), std::string::npos) << not_found.message;

  // Built before the server goes, because Source asks it for the address; afterwards nothing
  // listens there.
  InstallSource unreachable = Source(archive_.sha256);
  server_.reset();
  auto refused = installer.Install(unreachable, {}, {});
  EXPECT_EQ(refused.failure, InstallFailure::kNetwork);
  EXPECT_FALSE(refused.message.empty());
  EXPECT_TRUE(store_.List().empty());
}

TEST_F(ServedModel, ALocalFileIsReadInPlaceAndKeptWhenAsked) {
  InstallOptions options;
  // Off by default, as the first install test shows, since the archive takes space and the model
  // does not need it.
  options.keep_archive = true;
  ModelInstaller installer(store_, audio::CheckInstalledModel, options);
  InstallSource source;
  source.location = archive_.path.string();  // no sum: the computed one is recorded
  source.manifest = Russian();
  source.manifest.name = "kept";
  source.manifest.model_type = "lstm";
  auto out = installer.Install(source, {}, {});
  ASSERT_TRUE(out.ok()) << out.message;
  EXPECT_EQ(out.model->manifest.archive_sha256, archive_.sha256);
  // Only the file name is recorded, without the folders of this machine; for a download the origin
  // is the full address.
  EXPECT_EQ(out.model->manifest.origin, archive_.path.filename().string());
  EXPECT_EQ(out.model->manifest.model_type, "lstm");
  auto kept = store_.Archive(*out.model);
  ASSERT_TRUE(kept);
  // Inside the model's folder and named after the model, not after the source file, so it goes
  // when the model is removed.
  EXPECT_EQ(*kept, out.model->folder / "kept.tar.bz2");
  EXPECT_EQ(ReadBytes(*kept), bytes_);
  EXPECT_TRUE(fs::exists(archive_.path));  // the source stays where it was
  EXPECT_EQ(server_->BytesServed(), 0u);
}

TEST_F(ServedModel, AModelTheCheckRefusesIsNotInstalled) {
  // The archive is sound and its sum is right, so verifying and unpacking both succeed and only
  // the model check can object.
  auto broken = testing::PackSyntheticModel(dir_.Path(), "broken-model", "--break no-model-type");
  ASSERT_TRUE(broken);
  ModelInstaller installer(store_, audio::CheckInstalledModel);
  InstallSource source;
  source.location = broken->path.string();
  source.sha256 = broken->sha256;
  source.manifest = Russian();
  auto out = installer.Install(source, {}, {});
  EXPECT_EQ(out.failure, InstallFailure::kBadModel);
  EXPECT_NE(out.message.find("model check"), std::string::npos) << out.message;
  EXPECT_TRUE(store_.List().empty());
  EXPECT_TRUE(IsEmptyOrMissing(store_.StagingDir()));
}

TEST(ModelInstaller, RefusesASourceItCannotTrust) {
  TempDir dir;
  ModelStore store(dir.Path() / "store");
  ModelInstaller installer(store, {});
  struct Case {
    const char* what;
    InstallSource source;
  };
  // A download needs a sum, while a local file may come without one, as the test of the kept
  // archive shows.
  InstallSource no_sum{"http://127.0.0.1:9/x.tar.bz2", std::nullopt, Russian()};
  InstallSource bad_sum{"http://127.0.0.1:9/x.tar.bz2", "not-a-sum", Russian()};
  InstallSource no_file{(dir.Path() / "missing.tar.bz2").string(), std::nullopt, Russian()};
  InstallSource bad_name{(dir.Path() / "missing.tar.bz2").string(), std::nullopt, Russian()};
  bad_name.manifest.name = "../up";
  InstallSource no_language{(dir.Path() / "missing.tar.bz2").string(), std::nullopt, Manifest{}};
  for (const Case& c : {Case{"an address without a sum", no_sum}, Case{"not a sum", bad_sum},
                        Case{"no such file", no_file}, Case{"a name that is a path", bad_name},
                        Case{"no language", no_language}}) {
    auto out = installer.Install(c.source, {}, {});
    EXPECT_EQ(out.failure, InstallFailure::kBadSource) << c.what << ": " << out.message;
  }
  // All of them are turned down before the installer makes a place for downloads, so a refused
  // source leaves no trace of it.
  EXPECT_FALSE(fs::exists(store.Root() / ".downloads"));
}

// ---- Archives that must not be unpacked ----

// A tar archive written header by header, for archives no tar program would write.
class TarBuilder {
 public:
  // The one-character types are those of the tar header: '5' a folder, '0' a file, '2' a symbolic
  // and '1' a hard link, '6' a fifo, '3' a character device.
  TarBuilder& Folder(const std::string& name) { return Entry(name, '5', 0, "", ""); }
  TarBuilder& File(const std::string& name, const std::string& data) { return Entry(name, '0', data.size(), "", data); }
  TarBuilder& Link(const std::string& name, const std::string& target, char type = '2') {
    return Entry(name, type, 0, target, "");
  }
  TarBuilder& Special(const std::string& name, char type) { return Entry(name, type, 0, "", ""); }
  // A header that declares `size` bytes and none that follow.
  TarBuilder& Declared(const std::string& name, std::uint64_t size) { return Entry(name, '0', size, "", ""); }

  // bzip2-compressed, as the published archives are.
  void WriteBz2(const fs::path& path) const {
    // Two blocks of 512 zero bytes mark the end of a tar archive.
    std::string tar = bytes_ + std::string(1024, '\0');
    archive* a = archive_write_new();
    archive_write_add_filter_bzip2(a);
    // The tar bytes are finished already, so libarchive only compresses them as one raw entry; its
    // own tar writer would build the headers anew and might not write such entries as they stand.
    archive_write_set_format_raw(a);
    ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, "data");
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_size(e, static_cast<la_int64_t>(tar.size()));
    ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK);
    ASSERT_EQ(archive_write_data(a, tar.data(), tar.size()), static_cast<la_ssize_t>(tar.size()));
    archive_entry_free(e);
    // Flushes the compressor; the file is complete only after this and can then be hashed or read.
    archive_write_close(a);
    archive_write_free(a);
  }

 private:
  TarBuilder& Entry(const std::string& name, char type, std::uint64_t size, const std::string& link,
                    const std::string& data) {
    // Zeroed, so fields left unset are empty and shorter strings are already ended. Names and link
    // targets longer than 99 characters would be cut by the calls below.
    char h[512] = {};
    std::snprintf(h, 100, "%s", name.c_str());
    std::snprintf(h + 100, 8, "%07o", type == '5' ? 0755 : 0644);
    std::snprintf(h + 108, 8, "%07o", 0);
    std::snprintf(h + 116, 8, "%07o", 0);
    // The field holds eleven octal digits, which is 33 bits, so sizes up to one byte below 8 GiB
    // fit in the usual form.
    if (size < (1ull << 33)) {
      std::snprintf(h + 124, 12, "%011llo", static_cast<unsigned long long>(size));
    } else {  // base-256, for sizes past 8 GB
      // The high bit of the first byte marks a binary size, stored with its lowest byte last, at
      // 135. For 10 GiB, 0x280000000, that puts 0x80 at 132 and 0x02 at 131.
      h[124] = static_cast<char>(0x80);
      for (int i = 0; i < 8; ++i) h[135 - i] = static_cast<char>((size >> (8 * i)) & 0xff);
    }
    std::snprintf(h + 136, 12, "%011o", 0);
    h[156] = type;
    std::snprintf(h + 157, 100, "%s", link.c_str());
    // Six bytes, so the closing zero of "ustar" is included, while the version after it is two
    // digits without one.
    std::memcpy(h + 257, "ustar", 6);
    std::memcpy(h + 263, "00", 2);
    // The checksum is defined over the header with its own field filled with spaces, so this must
    // come after all other fields and before the sum.
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    // Six digits and a zero byte take seven places; the eighth keeps its space, as the format has
    // it.
    std::snprintf(h + 148, 8, "%06o", sum);
    bytes_.append(h, 512);
    bytes_ += data;
    // Data fills whole blocks: 3000 bytes leave 440 in the last one and get 72 zeros. An exact
    // multiple, or no data at all, gets none.
    if (data.size() % 512 != 0) bytes_.append(512 - data.size() % 512, '\0');
    return *this;
  }

  std::string bytes_;
};

// The smallest archive that has all four roles under one top folder. Cases add a single bad thing
// to it, so the refusal comes from that and not from an incomplete model.
TarBuilder ModelFolder(const std::string& top = "model") {
  TarBuilder tar;
  tar.Folder(top + "/")
      .File(top + "/encoder.onnx", "e")
      .File(top + "/decoder.onnx", "d")
      .File(top + "/joiner.onnx", "j")
      .File(top + "/tokens.txt", "t");
  return tar;
}

TEST(ModelInstaller, RefusesUnsafeArchivesAndLeavesNothingBehind) {
  // The process id keeps a file left by another run, or by one running at the same time, from
  // being taken for an escape of this one.
  const std::string outside = "kelvoran-escaped-" + std::to_string(::getpid());
  struct Case {
    const char* what;
    TarBuilder archive;
    InstallFailure failure;
    std::uint64_t limit = 4ull << 30;
  };
  // The declared 10 GiB have no data behind them, so the header alone must be enough to refuse.
  // With a limit of 2048, the three pads are each small enough: the model's 4 bytes and two pads
  // make 2004, and the third brings 3004.
  const Case cases[] = {
      {"a path up and out", ModelFolder().File("model/../../../" + outside, "x"), InstallFailure::kUnsafeArchive},
      {"a path up inside the folder", ModelFolder().File("model/sub/../tokens2.txt", "x"),
       InstallFailure::kUnsafeArchive},
      {"an absolute path", ModelFolder().File("/tmp/" + outside, "x"), InstallFailure::kUnsafeArchive},
      {"an absolute path into /etc", ModelFolder().File("/etc/" + outside, "x"), InstallFailure::kUnsafeArchive},
      {"a symbolic link out, then a file through it",
       ModelFolder().Link("model/out", "/tmp").File("model/out/" + outside, "x"), InstallFailure::kUnsafeArchive},
      {"a symbolic link within", ModelFolder().Link("model/tokens2.txt", "tokens.txt"),
       InstallFailure::kUnsafeArchive},
      {"a hard link", ModelFolder().Link("model/passwd", "/etc/passwd", '1'), InstallFailure::kUnsafeArchive},
      {"a fifo", ModelFolder().Special("model/fifo", '6'), InstallFailure::kUnsafeArchive},
      {"a character device", ModelFolder().Special("model/null", '3'), InstallFailure::kUnsafeArchive},
      {"an entry twice", ModelFolder().File("model/tokens.txt", "again"), InstallFailure::kUnsafeArchive},
      {"10 GB declared", ModelFolder().Declared("model/encoder.big.onnx", 10ull << 30), InstallFailure::kTooLarge},
      {"one entry past the limit", ModelFolder().File("model/padding.bin", std::string(3000, 'p')),
       InstallFailure::kTooLarge, 2048},
      {"entries past the limit together",
       ModelFolder()
           .File("model/pad1.bin", std::string(1000, 'p'))
           .File("model/pad2.bin", std::string(1000, 'p'))
           .File("model/pad3.bin", std::string(1000, 'p')),
       InstallFailure::kTooLarge, 2048},
      {"two top folders", ModelFolder().Folder("other/").File("other/x", "x"), InstallFailure::kBadModel},
      {"a file beside the folder", ModelFolder().File("NOTES", "x"), InstallFailure::kBadModel},
      {"no tokens", TarBuilder().Folder("model/").File("model/encoder.onnx", "e").File("model/decoder.onnx", "d")
                        .File("model/joiner.onnx", "j"),
       InstallFailure::kBadModel},
      {"nothing", TarBuilder(), InstallFailure::kBadModel},
      {"a flood of empty files",
       [] {
         TarBuilder tar = ModelFolder();
         // Empty files add nothing to the unpacked size, so a limit on bytes would never stop
         // them; their number has to be limited as well.
         for (int i = 0; i < 10000; ++i) tar.File("model/empty" + std::to_string(i), "");
         return tar;
       }(),
       InstallFailure::kTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path archive = dir.Path() / "model.tar.bz2";
    c.archive.WriteBz2(archive);
    // The true sum of the archive is passed along, so no case can end early as a checksum failure.
    auto sha = testing::FileSha256(archive);
    ASSERT_FALSE(sha.empty());
    ModelStore store(dir.Path() / "store");
    // Made before the snapshot, so the root is in both trees and only what the install adds can
    // make a difference.
    ASSERT_TRUE(platform::MakePrivateDirectory(store.Root()).ok());
    const auto before = Tree(dir.Path());

    InstallOptions options;
    options.max_unpacked_bytes = c.limit;
    ModelInstaller installer(store, {}, options);
    // No model check is given, so each refusal comes from the unpacking or from the search for the
    // file roles.
    auto out = installer.Install({archive.string(), sha, Russian()}, {}, {});
    EXPECT_EQ(out.failure, c.failure) << out.message;
    EXPECT_TRUE(store.List().empty());
    EXPECT_TRUE(IsEmptyOrMissing(store.StagingDir()));
    auto after = Tree(dir.Path());
    // The empty staging folder may stay; that it is empty was checked above, so ignoring it hides
    // nothing.
    after.erase("store/.staging");
    EXPECT_EQ(after, before);
    // The tree covers only the test's own folder. These two look where the absolute paths and the
    // link would have put the file.
    EXPECT_FALSE(fs::exists(fs::temp_directory_path() / outside));
    EXPECT_FALSE(fs::exists(fs::path("/etc") / outside));
  }
}

TEST(ModelInstaller, FindsTheFileRolesPreferringInt8) {
  TempDir dir;
  TarBuilder tar;
  // The int8 encoder comes after its plain twin and the int8 joiner before it, so the choice
  // cannot rest on the order in the archive. The decoder has only a plain file, which is then
  // taken.
  tar.Folder("Mixed-Case/")
      .File("Mixed-Case/encoder-epoch-99.onnx", "e")
      .File("Mixed-Case/encoder-epoch-99.int8.onnx", "e8")
      .File("Mixed-Case/decoder-epoch-99.onnx", "d")
      .File("Mixed-Case/joiner-epoch-99.int8.onnx", "j8")
      .File("Mixed-Case/joiner-epoch-99.onnx", "j")
      .File("Mixed-Case/tokens.txt", "t")
      .Folder("Mixed-Case/test_wavs/")
      .File("Mixed-Case/test_wavs/0.wav", "RIFF")
      .File("Mixed-Case/README.md", "notes");
  const fs::path archive = dir.Path() / "m.tar.bz2";
  tar.WriteBz2(archive);
  ModelStore store(dir.Path() / "store");
  ModelInstaller installer(store, {});
  auto out = installer.Install({archive.string(), std::nullopt, Russian()}, {}, {});
  ASSERT_TRUE(out.ok()) << out.message;
  // Taken from the top folder and put in lower case, because a name with a capital letter is
  // refused.
  EXPECT_EQ(out.model->manifest.name, "mixed-case");
  EXPECT_EQ(out.model->manifest.files.encoder, "encoder-epoch-99.int8.onnx");
  EXPECT_EQ(out.model->manifest.files.decoder, "decoder-epoch-99.onnx");
  EXPECT_EQ(out.model->manifest.files.joiner, "joiner-epoch-99.int8.onnx");
  // Both variants of a model file stay, chosen or not; the samples and notes are left out, and the
  // manifest is the one file that the installer adds.
  EXPECT_EQ(Tree(out.model->folder),
            (std::set<std::string>{"encoder-epoch-99.onnx", "encoder-epoch-99.int8.onnx", "decoder-epoch-99.onnx",
                                   "joiner-epoch-99.int8.onnx", "joiner-epoch-99.onnx", "tokens.txt",
                                   "manifest.json"}));

  // Roles the manifest names must be there.
  Manifest named = Russian();
  named.name = "named";
  named.files.encoder = "encoder.onnx";
  auto missing = installer.Install({archive.string(), std::nullopt, named}, {}, {});
  // A role that the manifest names is not replaced by a file that merely looks right, although
  // this archive has two encoders.
  EXPECT_EQ(missing.failure, InstallFailure::kBadModel);
  EXPECT_NE(missing.message.find("encoder.onnx"), std::string::npos) << missing.message;
}

TEST(TransferRate, SpansTheLastFewSeconds) {
  using namespace std::chrono_literals;
  TransferRate rate(3s);
  const auto t0 = std::chrono::steady_clock::time_point{};
  // Without samples there is no span to divide by, and the rate is 0.
  EXPECT_EQ(rate.BytesPerSecond(), 0);
  rate.Add(t0, 0);
  rate.Add(t0 + 1s, 10'000'000);  // a fast start
  // The samples are running totals, not amounts since the last one. At 7 s the total is 16 million
  // and at 10 s it is 19 million, so three seconds give 1 million a second; over the whole time it
  // would be 1.9 million.
  for (int s = 2; s <= 10; ++s) rate.Add(t0 + std::chrono::seconds(s), 10'000'000 + (s - 1) * 1'000'000);
  EXPECT_DOUBLE_EQ(rate.BytesPerSecond(), 1'000'000);  // the start has left the window
}

}  // namespace
}  // namespace kelvoran::speech_models
