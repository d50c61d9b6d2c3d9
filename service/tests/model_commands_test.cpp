// The service's model commands: parsed from the command line, and run as the
// real program against a synthetic model archive (a file and an address).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "model_commands.hpp"
#include "options.hpp"
#include "support/model_archive.hpp"
#include "support/range_server.hpp"
#include "support/temp_home.hpp"

namespace kelvoran::service {
namespace {

namespace fs = std::filesystem;
using speech_models::InstallProgress;
using Stage = InstallProgress::Stage;

// Reads in binary, so two archives can be compared byte for byte. A file that can't be opened
// gives an empty string.
std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Quotes one argument for the shell. A single quote can't stand inside single quotes, so it closes
// them, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
std::string Quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Covers each option with a value of its own, so that two fields swapped in the parser would show,
// then the command lines that must be refused.
TEST(ModelCommandLine, ParsesTheThreeCommands) {
  auto install = ParseCommandLine({"model", "install", "ru-small", "--sha256", "AB", "--name", "mine", "--language",
                                   "en", "--model-type", "zipformer2", "--title", "T", "--licence", "L", "--data",
                                   "/d", "--database", "postgresql://x"});
  ASSERT_TRUE(install.ok()) << install.error().Message();
  EXPECT_EQ(install->kind, CommandLine::Kind::kModelInstall);
  EXPECT_EQ(install->model, "ru-small");
  EXPECT_EQ(install->sha256, "AB");
  EXPECT_EQ(install->name, "mine");
  EXPECT_EQ(install->language, "en");
  EXPECT_EQ(install->model_type, "zipformer2");
  EXPECT_EQ(install->title, "T");
  EXPECT_EQ(install->licence, "L");
  EXPECT_EQ(install->data_dir, "/d");

  auto list = ParseCommandLine({"model", "list"});
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->kind, CommandLine::Kind::kModelList);
  auto remove = ParseCommandLine({"model", "remove", "ru-small"});
  ASSERT_TRUE(remove.ok());
  EXPECT_EQ(remove->kind, CommandLine::Kind::kModelRemove);
  EXPECT_EQ(remove->model, "ru-small");

  // In order: no command, no name, one name too many, an extra word after list, no name to remove,
  // an unknown command, an option without its value, an install option without a command, and an
  // install option given to list.
  const std::vector<std::vector<std::string>> wrong = {
      {"model"},
      {"model", "install"},
      {"model", "install", "a", "b"},
      {"model", "list", "extra"},
      {"model", "remove"},
      {"model", "fetch", "x"},
      {"model", "install", "x", "--sha256"},
      {"--sha256", "00"},
      {"model", "list", "--language", "ru"},
  };
  for (const auto& args : wrong) {
    std::string shown;
    // Joined for the failure message, which would otherwise not tell which command line was
    // accepted.
    for (const auto& a : args) shown += a + " ";
    EXPECT_FALSE(ParseCommandLine(args).ok()) << shown;
  }
  EXPECT_NE(Usage().find("model install NAME|URL|FILE"), std::string::npos);
  EXPECT_NE(Usage().find("model list"), std::string::npos);
  EXPECT_NE(Usage().find("model remove NAME"), std::string::npos);
}

TEST(ModelCommandProgress, PlainLinesComeAtEachStageAndEveryTenPointsOrFiveSeconds) {
  using std::chrono::milliseconds;
  // A fixed starting point, with each step's time added to it, lets the test check the five-second
  // rule without sleeping.
  const auto t0 = std::chrono::steady_clock::time_point{};
  struct Step {
    Stage stage;
    std::uint64_t done, total;
    int at_ms;
    // Whether this step should give a line.
    bool line;
  };
  const Step steps[] = {
      {Stage::kDownloading, 0, 1000, 0, true},         // a new stage
      {Stage::kDownloading, 50, 1000, 200, false},     // 5 %
      {Stage::kDownloading, 99, 1000, 400, false},     // 9 %
      {Stage::kDownloading, 100, 1000, 600, true},     // 10 %
      {Stage::kDownloading, 150, 1000, 5000, false},   // 15 %, 4.4 s after the last line
      {Stage::kDownloading, 160, 1000, 5600, true},    // 5 s after it
      {Stage::kDownloading, 1000, 1000, 5800, true},   // 100 %
      {Stage::kVerifying, 0, 1000, 5900, true},        // a new stage
      {Stage::kUnpacking, 0, 1000, 6000, true},
      {Stage::kUnpacking, 10, 0, 6100, false},         // no total: time only
      {Stage::kUnpacking, 20, 0, 11100, true},
      {Stage::kChecking, 0, 0, 11200, true},
      {Stage::kDone, 1000, 1000, 11300, false},        // the result line says it
  };
  // One object goes through all the steps, since each decision depends on the stage, the share and
  // the time of the line before. After the line at 600 ms, the step at 5000 ms is 4400 ms later
  // and stays silent; the one at 5600 ms is exactly 5000 ms later and speaks, though 16 % is still
  // within the same ten points.
  ProgressLines lines;
  for (const auto& s : steps) {
    InstallProgress p;
    p.stage = s.stage;
    p.done = s.done;
    p.total = s.total;
    const auto line = lines.Line(p, t0 + milliseconds(s.at_ms));
    EXPECT_EQ(line.has_value(), s.line) << "at " << s.at_ms << " ms: " << line.value_or("(none)");
  }
}

// The numbers are picked to show the rounding: 12.06 of 24.1 MB is 50.04 %, so 12 of the 24 cells
// are filled, 12.06 is shown as 12.1, and 3.8 seconds as 4.
TEST(ModelCommandProgress, TheTerminalLineShowsBarShareAmountsSpeedAndTimeLeft) {
  InstallProgress p;
  p.stage = Stage::kDownloading;
  p.done = 12'060'000;
  p.total = 24'100'000;
  p.bytes_per_second = 3'200'000;
  p.seconds_left = 3.8;
  EXPECT_EQ(ProgressBar(p), "Downloading [############------------]  50%  12.1/24.1 MB, 3.2 MB/s, 4 s left");
  // The amounts and the speed are still set from the download, yet a checking stage shows none of
  // them.
  p.stage = Stage::kChecking;
  EXPECT_EQ(ProgressBar(p), "Checking the model");
}

// The real program, with its data in a temporary folder.
class ModelCommands : public ::testing::Test {
 protected:
  struct Run {
    int code;
    std::string out, err;
  };

  // Runs the program through the shell and collects its exit code and both outputs. The arguments
  // go in as they are, so callers must quote paths themselves. HOME and XDG_DATA_HOME point into
  // the temporary folder to keep the user's own data out of the test. Each run overwrites the two
  // output files, which is why they are read before returning.
  Run Service(const std::string& args) {
    const fs::path out = home_.Path() / "out.txt";
    const fs::path err = home_.Path() / "err.txt";
    const std::string cmd = "env HOME=" + Quoted(home_.Path().string()) +
                            " XDG_DATA_HOME=" + Quoted((home_.Path() / "share").string()) + " " +
                            Quoted(KELVORAN_SERVICE_BINARY) + " " + args + " --data " + Quoted(Data().string()) +
                            " >" + Quoted(out.string()) + " 2>" + Quoted(err.string()) + " </dev/null";
    const int status = std::system(cmd.c_str());
    // A program ended by a signal has no exit code; -1 keeps it from passing as a success.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, Read(out), Read(err)};
  }

  fs::path Data() const { return home_.Path() / "service-data"; }

  void SetUp() override {
    auto packed = testing::PackSyntheticModel(work_.Path(), "synthetic-ru");
    ASSERT_TRUE(packed);
    archive_ = *packed;
  }

  testing::TempHome home_;
  // The archive is packed outside home_, so the program meets it as a file from elsewhere and not
  // among its own data.
  testing::TempDir work_;
  testing::ModelArchive archive_;
};

// Follows one model through its whole life, with a separate process for each command, so what list
// and remove see must have come from the disk.
TEST_F(ModelCommands, InstallListAndRemoveAModelFromAFile) {
  auto installed = Service("model install " + Quoted(archive_.path.string()) + " --sha256 " + archive_.sha256 +
                           " --name ru-test --title 'Тестовая модель'");
  ASSERT_EQ(installed.code, 0) << installed.err;
  const fs::path folder = Data() / "models" / "ru-test";
  EXPECT_EQ(installed.out, "Model ru-test installed in " + folder.string() + "\n");
  EXPECT_EQ(Read(folder / "ru-test.tar.bz2"), Read(archive_.path));  // kept, to be served
  EXPECT_NE(installed.err.find("Verifying"), std::string::npos) << installed.err;
  EXPECT_NE(installed.err.find("Checking the model"), std::string::npos) << installed.err;
  EXPECT_FALSE(fs::exists(Data() / "service.db"));  // the models need no database

  auto listed = Service("model list");
  ASSERT_EQ(listed.code, 0) << listed.err;
  EXPECT_NE(listed.out.find("ru-test"), std::string::npos) << listed.out;
  // The spaces around it match the language column; a bare "ru" would already be found in the
  // name.
  EXPECT_NE(listed.out.find("  ru  "), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find(archive_.sha256.substr(0, 12)), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("synthetic-ru.tar.bz2"), std::string::npos) << listed.out;  // the origin
  // One model makes one line, which also shows that the list has no heading.
  EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), 1) << listed.out;

  auto removed = Service("model remove ru-test");
  ASSERT_EQ(removed.code, 0) << removed.err;
  EXPECT_EQ(removed.out, "Model ru-test removed\n");
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(Service("model list").out, "");

  // Removing what is no longer there is an error, reported under the program's name, and not a
  // silent success.
  auto again = Service("model remove ru-test");
  EXPECT_NE(again.code, 0);
  EXPECT_NE(again.err.find("kelvoran-service: "), std::string::npos) << again.err;
}

TEST_F(ModelCommands, AWrongSumFailsNamingBothSums) {
  // Sixty-four hex digits are the length of a SHA-256, so the sum is well formed and just doesn't
  // match.
  const std::string wrong(64, 'a');
  auto run = Service("model install " + Quoted(archive_.path.string()) + " --sha256 " + wrong);
  EXPECT_NE(run.code, 0);
  EXPECT_NE(run.err.find("kelvoran-service: checksum mismatch"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(wrong), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(archive_.sha256), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");
  // A failed check must leave no model behind that list would show.
  EXPECT_EQ(Service("model list").out, "");
}

TEST_F(ModelCommands, InstallsFromAnAddressWithItsSum) {
  testing::RangeServer server(Read(archive_.path));
  const std::string url = server.Url("/models/synthetic-ru.tar.bz2");

  auto without_sum = Service("model install " + Quoted(url));
  EXPECT_NE(without_sum.code, 0);
  EXPECT_NE(without_sum.err.find("--sha256"), std::string::npos) << without_sum.err;
  // The missing sum is noticed before the download, so the server has sent nothing.
  EXPECT_EQ(server.BytesServed(), 0u);

  auto run = Service("model install " + Quoted(url) + " --sha256 " + archive_.sha256);
  ASSERT_EQ(run.code, 0) << run.err;
  // Without --name the model is called after the file in the address, less ".tar.bz2".
  EXPECT_EQ(run.out, "Model synthetic-ru installed in " + (Data() / "models" / "synthetic-ru").string() + "\n");
  EXPECT_NE(run.err.find("Downloading: "), std::string::npos) << run.err;  // plain lines: not a terminal
  // A carriage return would mean the redrawn terminal line had been written to a file.
  EXPECT_EQ(run.err.find('\r'), std::string::npos);
  // Equal to one archive's size: nothing was fetched twice, neither by this run nor by the refused
  // one.
  EXPECT_EQ(server.BytesServed(), archive_.size);
  EXPECT_TRUE(fs::is_empty(Data() / "models" / ".downloads"));  // the archive moved into the model
  EXPECT_TRUE(fs::exists(Data() / "models" / "synthetic-ru" / "synthetic-ru.tar.bz2"));
}

TEST_F(ModelCommands, AnUnknownNameIsNeitherInTheCatalogueNorAFile) {
  auto run = Service("model install no-such-model");
  EXPECT_NE(run.code, 0);
  EXPECT_NE(run.err.find("ru-small"), std::string::npos) << run.err;  // names what the catalogue has
}

}  // namespace
}  // namespace kelvoran::service
