/*
 * Exercises the logger through its public calls: most tests build a logger over a fresh temporary
 * directory, log a few lines, then read kelvoran.log back and match its text. Formatting and
 * masking are plain functions, so they are checked with tables of input and expected output. The
 * file is read while the logger is still alive and mostly without a Flush, so these tests rely on
 * a line being on disk once the logging call returns. TZ, HOME and the logger behind Log() are
 * shared by the whole process.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "logger/kelvoran_logger.hpp"
#include "logger/logfmt.hpp"
#include "logger/masking.hpp"
#include "logger/rotating_file_sink.hpp"
#include "support/temp_home.hpp"

namespace kelvoran::logger {
namespace {

namespace fs = std::filesystem;
using kelvoran::testing::ReadFileText;
using kelvoran::testing::TempDir;

// getline drops the line feed and yields no extra element after a final one, so the size of the
// result is the number of records written.
std::vector<std::string> Lines(const fs::path& file) {
  std::vector<std::string> lines;
  std::istringstream in(ReadFileText(file));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Level, size limit and write mode keep their defaults; a test that needs another value changes
// the returned copy before building its logger.
LoggerOptions FileOnly(const fs::path& dir) {
  LoggerOptions o;
  o.directory = dir;
  o.to_stdout = false;
  return o;
}

TEST(Logfmt, ValuesAreBareOnlyWhenEveryCharacterIsSafe) {
  struct Case {
    std::string value;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"server_stop", "server_stop"},
      {"a-b.c/d@e^f_g+h09AZ", "a-b.c/d@e^f_g+h09AZ"},
      {"", ""},
      {"two words", "\"two words\""},
      {"Привет", "\"Привет\""},
      {"Ошибка: нет \"порта\"", "\"Ошибка: нет \\\"порта\\\"\""},
      {"a=b", "\"a=b\""},
      {"10:20", "\"10:20\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"line\nbreak\ttab\r", "\"line\\nbreak\\ttab\\r\""},
      {std::string("nul\x01\x7f", 5), "\"nul\\x01\\x7f\""},
      {"bad\xff utf8", "\"bad\\xff utf8\""},
      {"nbsp\xc2\xa0here", "\"nbsp\\u00a0here\""},
      {"zero\xe2\x80\x8bwidth", "\"zero\\u200bwidth\""},
      {"emoji \xf0\x9f\x98\x80", "\"emoji \xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendPair(out, "k", c.value);
    EXPECT_EQ(out, "k=" + c.written) << "value: " << c.value;
  }
}

// An empty key differs from an empty value: it is written as a pair of quotes, so the line never
// has a pair that starts with '='.
TEST(Logfmt, KeysAreQuotedLikeValuesWhenTheyAreNotBare) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"request_id", "request_id=v"},
      {"", "\"\"=v"},
      {"two words", "\"two words\"=v"},
      {"a=b", "\"a=b\"=v"},
      {"new\nline", "\"new\\nline\"=v"},
      {"ключ", "\"ключ\"=v"},
  };
  for (const auto& [key, written] : cases) {
    std::string out;
    AppendPair(out, key, "v");
    EXPECT_EQ(out, written) << "key: " << key;
  }
}

TEST(KelvoranLogger, LineHasTimeLevelMessageAndSortedFields) {
  TempDir dir;
  KelvoranLogger log(FileOnly(dir.Path()));
  // The fields are given out of order on purpose: zeta, alpha, mid, ratio must come out as alpha,
  // mid, ratio, zeta, after the message.
  log.WithFields({{"zeta", 3}, {"alpha", "x y"}, {"mid", true}, {"ratio", 0.5}}).Warning("Привет мир");
  log.WithRequestID("0123abcd").Info("server_stop");
  log.Error("plain");

  const auto lines = Lines(dir.Path() / "kelvoran.log");
  ASSERT_EQ(lines.size(), 3u);
  // The pattern ends in a space so that the rest of a line can be appended directly. regex_match
  // must cover the whole line, so an extra field would fail the test.
  const std::string time = R"(time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d" )";
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(time + R"(level=warning msg="Привет мир" alpha="x y" mid=true ratio=0.5 zeta=3)")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(time + "level=info msg=server_stop request_id=0123abcd"))) << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(time + "level=error msg=plain"))) << lines[2];
}

TEST(KelvoranLogger, TimeCarriesTheLocalOffset) {
  const char* old_tz = std::getenv("TZ");
  // The value is copied because setenv may invalidate the pointer that getenv returned.
  const std::string saved = old_tz ? old_tz : "";
  // POSIX TZ strings count the hours to add to local time to reach UTC, so the sign is the reverse
  // of the one in the log: EST5 gives -05:00 and IST-5:30 gives +05:30.
  for (const auto& [tz, offset] : std::vector<std::pair<std::string, std::string>>{
           {"UTC0", "+00:00"}, {"EST5", "-05:00"}, {"IST-5:30", "+05:30"}}) {
    ::setenv("TZ", tz.c_str(), 1);
    ::tzset();
    TempDir dir;
    KelvoranLogger log(FileOnly(dir.Path()));
    log.Info("x");
    const auto line = Lines(dir.Path() / "kelvoran.log").at(0);
    EXPECT_NE(line.find(offset + "\" level=info"), std::string::npos) << tz << ": " << line;
  }
  // An unset TZ is not the same as an empty one, so the two are restored differently.
  if (old_tz) ::setenv("TZ", saved.c_str(), 1); else ::unsetenv("TZ");
  ::tzset();
}

TEST(KelvoranLogger, DebugAndTraceAreNotWrittenAtTheDefaultLevel) {
  TempDir dir;
  KelvoranLogger log(FileOnly(dir.Path()));
  EXPECT_EQ(log.GetLevel(), Level::kInfo);
  log.Debug("hidden");
  log.Trace("hidden");
  // The level also has to hold for the entry that WithFields returns, not just for calls on the
  // logger itself.
  log.WithFields({{"a", 1}}).Debug("hidden");
  log.Print("shown");
  const auto lines = Lines(dir.Path() / "kelvoran.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=info msg=shown"), std::string::npos);
}

TEST(KelvoranLogger, FatalWritesTheLineAndExitsWithOne) {
  TempDir dir;
  // The block runs in a child process, since Fatal ends the process it is called in. The parent
  // then reads the file the child left, which shows that the line was written before the exit.
  EXPECT_EXIT(
      {
        KelvoranLogger log(FileOnly(dir.Path()));
        log.Fatal("fatal_end");
      },
      ::testing::ExitedWithCode(1), "");
  const auto lines = Lines(dir.Path() / "kelvoran.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=fatal msg=fatal_end"), std::string::npos);
}

TEST(KelvoranLogger, CreatesAPrivateDirectory) {
  TempDir dir;
  const fs::path nested = dir.Path() / "a" / "b";
  KelvoranLogger log(FileOnly(nested));
  log.Info("x");
  struct stat st {};
  ASSERT_EQ(::stat(nested.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::exists(nested / "kelvoran.log"));
}

TEST(KelvoranLogger, AnUnwritableDirectoryNeverStopsTheProgram) {
  for (const bool write_behind : {false, true}) {
    TempDir dir;
    // A regular file where the directory should be: nothing below it can be created, even as root.
    kelvoran::testing::WriteFileText(dir.Path() / "blocker", "x");
    LoggerOptions options = FileOnly(dir.Path() / "blocker" / ".kelvoran");
    options.write_behind = write_behind;
    KelvoranLogger log(options);
    std::vector<std::string> seen;
    // The view is copied into an owned string because a view does not keep its text alive after
    // the callback. seen is declared before the observer that refers to it.
    auto observing = log.Observe([&](std::string_view line) { seen.emplace_back(line); });
    for (int i = 0; i < 3; ++i) log.WithFields({{"i", i}}).Info("still running");
    log.Error("and errors");
    // With write_behind the lines may arrive after the logging calls return, so the flush has to
    // come before seen is read.
    log.Flush();

    // The file is missing, not the lines: every one still reaches the logger's other destinations, in order.
    ASSERT_EQ(seen.size(), 4u) << "write_behind=" << write_behind;
    for (int i = 0; i < 3; ++i) EXPECT_NE(seen[i].find("level=info msg=\"still running\" i=" + std::to_string(i)), std::string::npos) << seen[i];
    EXPECT_NE(seen[3].find("level=error msg=\"and errors\""), std::string::npos) << seen[3];
    // The path is reported as configured even though nothing could be created there.
    EXPECT_EQ(log.FilePath(), dir.Path() / "blocker" / ".kelvoran" / "kelvoran.log");
    EXPECT_EQ(ReadFileText(dir.Path() / "blocker"), "x");
  }
}

TEST(KelvoranLogger, LinesFromManyThreadsStayWhole) {
  TempDir dir;
  KelvoranLogger log(FileOnly(dir.Path()));
  constexpr int kThreads = 8, kPerThread = 500;
  {
    // jthread joins in its destructor, so the end of this inner scope waits for the writers before
    // the file is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop changes it while earlier threads are still
      // running.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) log.WithFields({{"thread", t}, {"i", i}}).Info("параллельная запись");
      });
    }
  }
  const auto lines = Lines(dir.Path() / "kelvoran.log");
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kPerThread));
  // One digit is enough for the thread, as the numbers run from 0 to 7. Text from two writers
  // mixed into one line would not match.
  const std::regex whole(R"(time="[^"]+" level=info msg="параллельная запись" i=\d+ thread=\d)");
  std::set<std::pair<int, int>> seen;
  for (const auto& l : lines) {
    ASSERT_TRUE(std::regex_match(l, whole)) << l;
    const auto i = std::stoi(l.substr(l.find(" i=") + 3));
    const auto t = std::stoi(l.substr(l.find("thread=") + 7));
    seen.emplace(t, i);
  }
  // 8 threads with 500 lines give 4000 lines; 4000 distinct pairs mean that none was lost and
  // replaced by a duplicate.
  EXPECT_EQ(seen.size(), lines.size());
}

TEST(RotatingFileSink, BackupNameUsesUtcWithMilliseconds) {
  using namespace std::chrono;
  const sys_days day = year(2025) / March / 4;
  const auto when = system_clock::time_point(day) + hours(10) + minutes(20) + seconds(30) + milliseconds(123);
  EXPECT_EQ(fs::path(RotatingFileSink::BackupName("/x/kelvoran.log", when)).filename(),
            "kelvoran-2025-03-04T10-20-30.123.log");
}

TEST(RotatingFileSink, KeepsOnlyTheFiveNewestOldFiles) {
  TempDir dir;
  LoggerOptions o = FileOnly(dir.Path());
  o.max_bytes = 1000;
  KelvoranLogger log(o);
  const std::string filler(100, 'x');
  // About 140 bytes a line, 7 lines a file: 60 lines make 8 rotations.
  for (int i = 0; i < 60; ++i) log.WithFields({{"n", i}, {"pad", filler}}).Info("rotation");

  std::vector<std::string> backups;
  const std::regex name(R"(kelvoran-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log)");
  for (const auto& e : fs::directory_iterator(dir.Path())) {
    const auto f = e.path().filename().string();
    if (f == "kelvoran.log") continue;
    EXPECT_TRUE(std::regex_match(f, name)) << f;
    // The limit holds for the moved files too, so the switch must happen before the line that
    // would pass 1000 bytes, not after it.
    EXPECT_LE(fs::file_size(e.path()), 1000u);
    backups.push_back(f);
  }
  EXPECT_EQ(backups.size(), 5u);
  EXPECT_LE(fs::file_size(dir.Path() / "kelvoran.log"), 1000u);

  // What is kept is the newest lines: the last line is in the current file, and
  // the oldest kept file holds no line older than the ones deleted.
  std::sort(backups.begin(), backups.end());
  const auto current = Lines(dir.Path() / "kelvoran.log");
  ASSERT_FALSE(current.empty());
  EXPECT_NE(current.back().find("n=59 "), std::string::npos);
  // Backup names hold a fixed-width time, so the sorted order is also the order of age and front()
  // is the oldest. Line n=0 went into the first file, which is among the three deleted when eight
  // rotations leave five backups.
  EXPECT_EQ(ReadFileText(dir.Path() / backups.front()).find("n=0 "), std::string::npos);
}

TEST(RotatingFileSink, AnOversizedFileFromBeforeIsMovedAsideFirst) {
  TempDir dir;
  // The old file has 991 bytes, still under the limit of 1000. The new line takes about 60 more,
  // which would make some 1050, so the old file is moved aside before the line is written.
  kelvoran::testing::WriteFileText(dir.Path() / "kelvoran.log", std::string(990, 'o') + "\n");
  LoggerOptions o = FileOnly(dir.Path());
  o.max_bytes = 1000;
  KelvoranLogger log(o);
  log.Info("fresh start");
  const auto lines = Lines(dir.Path() / "kelvoran.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("fresh start"), std::string::npos);
  // Two entries: the new kelvoran.log and the one backup.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 2);
}

TEST(KelvoranLogger, RequestIdsAreRandom32LowercaseHex) {
  const std::string a = KelvoranLogger::GenerateRequestID();
  const std::string b = KelvoranLogger::GenerateRequestID();
  const std::regex hex("[0-9a-f]{32}");
  EXPECT_TRUE(std::regex_match(a, hex)) << a;
  EXPECT_TRUE(std::regex_match(b, hex)) << b;
  EXPECT_NE(a, b);
}

TEST(KelvoranLogger, TheProcessLoggerExistsBeforeMainInTheHomeDirectory) {
  // ctest points HOME at the build tree's test home before the process starts.
  const fs::path expected = fs::path(std::getenv("HOME")) / ".kelvoran";
  // The logger's path was fixed at startup while the expected one is read from HOME now, so a test
  // that changes HOME has to restore it.
  EXPECT_EQ(Log().FilePath(), expected / "kelvoran.log");
  struct stat st {};
  ASSERT_EQ(::stat(expected.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Masking, TokenAndEnvironmentValuesInJsonText) {
  // A key must match exactly, so "mytoken" and "tokens" are left alone. Its value is replaced
  // whole, whether string, number, null or object, and the spacing around it is kept. Under "env"
  // the names stay and the values go; the nested {"a":"}"} shows that a brace inside a string must
  // not end the value early.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"action":"recognition.start_session","data":{"options":{"token":"t0p-s3cret","languages":["ru-RU"]}}})",
       R"({"action":"recognition.start_session","data":{"options":{"token":"***","languages":["ru-RU"]}}})"},
      {R"({"token" : "a\"b", "x": 1})", R"({"token" : "***", "x": 1})"},
      {R"({"token":12345})", R"({"token":"***"})"},
      {R"({"token":{"access_token":"x"}})", R"({"token":"***"})"},
      {R"({"token":null,"b":{"token":"y"}})", R"({"token":"***","b":{"token":"***"}})"},
      {R"(["token","value"])", R"(["token","value"])"},                 // a value, not a key
      {R"({"mytoken":"keep","tokens":"keep"})", R"({"mytoken":"keep","tokens":"keep"})"},
      {R"({"token":"unterminated)", R"({"token":"***")"},           // not valid JSON: still masked
      {"not json at all", "not json at all"},
      // A tool server's environment: every value masked, the names kept.
      {R"({"mcpServers":{"gh":{"command":"npx","env":{"GITHUB_TOKEN":"ghp_x","N":{"a":"}"},"E":""},"args":["env"]}}})",
       R"({"mcpServers":{"gh":{"command":"npx","env":{"GITHUB_TOKEN":"***","N":"***","E":"***"},"args":["env"]}}})"},
      {R"({"container":{"env" : { "K" : "v" , "L":1 }}})", R"({"container":{"env" : { "K" : "***" , "L":"***" }}})"},
      {R"({"env":"A=1","envs":{"x":"keep"}})", R"({"env":"***","envs":{"x":"keep"}})"},
      {R"({"env":{"K":"unterminated)", R"({"env":{"K":"***")"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(MaskSecrets(in), out) << in;
}

TEST(Masking, CodeParameterOfADeepLink) {
  // A parameter starts after '?', '&' or ';', which is why "barcode=5" and the "code=1" inside the
  // value of x are kept. The ';' also ends a value, so "code=a;code=b" becomes two masked
  // parameters.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"kelvoran://exchangeToken/callback?code=abc123&state=S", "kelvoran://exchangeToken/callback?code=***&state=S"},
      {"kelvoran://exchangeToken/callback?state=S&code=abc", "kelvoran://exchangeToken/callback?state=S&code=***"},
      {"kelvoran://exchangeToken/callback?state=S&code=a;code=b", "kelvoran://exchangeToken/callback?state=S&code=***;code=***"},
      {"kelvoran://auth/callback?x=code=1", "kelvoran://auth/callback?x=code=1"},
      {"kelvoran://auth/callback", "kelvoran://auth/callback"},
      {"kelvoran://payment/callback?barcode=5", "kelvoran://payment/callback?barcode=5"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(MaskCodeParameter(in), out) << in;
}

}  // namespace
}  // namespace kelvoran::logger
