// The sound server connection on a real, private PulseAudio daemon: its
// devices in the server's terms, and the news of devices that come and go.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include "platform/sound_server.hpp"
#include "support/collector.hpp"
#include "support/pulse_rig.hpp"
#include "support/temp_home.hpp"
#include "support/unix_socket.hpp"

namespace kelvoran::platform {

// Readable failures.
void PrintTo(const DeviceChange& c, std::ostream* os) {
  // The text is picked by the numeric value of `kind`, so these strings have to stand in the order
  // of the enumerators, and a new kind needs its string here or the index runs past the array.
  static constexpr const char* kKinds[] = {"added", "removed", "default"};
  *os << kKinds[static_cast<int>(c.kind)] << (c.side == DeviceChange::Side::kSink ? " sink " : " source ") << c.name;
}
// Lives beside the type and outside the unnamed namespace because GoogleTest finds PrintTo by
// argument-dependent lookup, which would not look in there. The sample format prints as its
// number.
void PrintTo(const SoundDevice& d, std::ostream* os) {
  *os << d.name << " \"" << d.description << "\"" << (d.is_default ? " default " : " ") << static_cast<int>(d.spec.format)
      << "/" << d.spec.channels << "/" << d.spec.rate << " monitor=" << d.monitor;
}

namespace {

using namespace std::chrono_literals;
using Kind = DeviceChange::Kind;
using Side = DeviceChange::Side;

// The changes a watch reported, as they came.
using Changes = kelvoran::testing::Collector<DeviceChange>;

// GoogleTest builds a new fixture for each test, so each one gets its own rig and may load modules
// or move the defaults without disturbing the next. The tests act on the daemon from outside
// through pactl and watch the result through the connection.
class SoundServerTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test talks to a daemon that is
  // not there.
  void SetUp() override { ASSERT_TRUE(rig_.Running()) << "the PulseAudio rig did not start"; }
  // A shell prefix that sets the variable for one command only; the space at its end parts it from
  // the command that the callers append.
  std::string Env() const { return "PULSE_SERVER=unix:" + (rig_.Dir() / "native").string() + " "; }
  // Returns the result of the run, which callers compare with 0; the output is thrown away.
  int Pactl(const std::string& args) const { return rig_.Run(Env() + "pactl " + args + " >/dev/null"); }
  // Loads a module; its index, for unloading it alone.
  std::string Load(const std::string& args) const {
    // pactl prints the index with a newline after it. Trimmed, "23\n" becomes "23" and can be
    // appended to "unload-module " as it is; an empty string is what the callers take as a failed
    // load.
    std::string index = kelvoran::testing::CommandOutput(Env() + "pactl load-module " + args);
    while (!index.empty() && (index.back() == '\n' || index.back() == ' ')) index.pop_back();
    return index;
  }

  kelvoran::testing::PulseRig rig_;
};

// Whole lists are compared, so the order, the default flags and the absence of further devices all
// count. A monitor such as rig_speaker.monitor may appear as a field of its sink, but not as a
// source.
TEST_F(SoundServerTest, ListsSourcesWithoutMonitorsAndSinksWithTheirMonitors) {
  auto server = ConnectSoundServer();
  ASSERT_TRUE(server.ok()) << server.error().Message();
  auto devices = (*server)->ListDevices();
  ASSERT_TRUE(devices.ok()) << devices.error().Message();
  EXPECT_EQ(devices->sources,
            (std::vector<SoundDevice>{{"rig_mic", "RigMic", true, {SampleFormat::kS16LE, 1, 16000}, ""},
                                      {"rig_pipe_mic", "RigPipeMic", false, {SampleFormat::kS16LE, 1, 16000}, ""}}));
  EXPECT_EQ(devices->sinks,
            (std::vector<SoundDevice>{
                {"rig_speaker", "RigSpeaker", true, {SampleFormat::kS16LE, 2, 48000}, "rig_speaker.monitor"},
                {"rig_mic_feed", "RigMicFeed", false, {SampleFormat::kS16LE, 1, 16000}, "rig_mic_feed.monitor"}}));
}

// The watch begins before the first module is loaded, so each step below should yield one change,
// in the order of the commands.
TEST_F(SoundServerTest, ReportsDevicesThatComeAndGoAndANewDefaultInOrder) {
  auto server = ConnectSoundServer();
  ASSERT_TRUE(server.ok()) << server.error().Message();
  Changes changes;
  ASSERT_TRUE((*server)->WatchDevices([&](const DeviceChange& c) { changes.Add(c); }).ok());
  // A second watch of the same connection is refused.
  EXPECT_FALSE((*server)->WatchDevices([](const DeviceChange&) {}).ok());

  // The index is kept because the module is unloaded by it at the end; the device name serves only
  // for the default commands and the expected changes.
  const std::string sink = Load("module-null-sink sink_name=rig_extra_sink norewinds=1");
  ASSERT_FALSE(sink.empty());
  const std::string source = Load("module-null-source source_name=rig_extra_source");
  ASSERT_FALSE(source.empty());
  ASSERT_EQ(Pactl("set-default-sink rig_extra_sink"), 0);
  ASSERT_EQ(Pactl("set-default-source rig_extra_source"), 0);
  // The defaults go back to the rig's own devices before the extra ones are unloaded. Otherwise
  // removing a default device would make the daemon choose another, and further default changes
  // would mix with the removals.
  ASSERT_EQ(Pactl("set-default-sink rig_speaker"), 0);
  ASSERT_EQ(Pactl("set-default-source rig_mic"), 0);
  ASSERT_EQ(Pactl("unload-module " + source), 0);
  ASSERT_EQ(Pactl("unload-module " + sink), 0);
  const std::vector<DeviceChange> expected{
      {Kind::kAdded, Side::kSink, "rig_extra_sink"},  // and no source for its monitor
      {Kind::kAdded, Side::kSource, "rig_extra_source"},
      {Kind::kDefault, Side::kSink, "rig_extra_sink"},
      {Kind::kDefault, Side::kSource, "rig_extra_source"},
      {Kind::kDefault, Side::kSink, "rig_speaker"},
      {Kind::kDefault, Side::kSource, "rig_mic"},
      {Kind::kRemoved, Side::kSource, "rig_extra_source"},
      {Kind::kRemoved, Side::kSink, "rig_extra_sink"},
  };
  // Changes arrive through the callback and not with the end of a pactl command, so the test waits
  // for as many as it expects before comparing.
  EXPECT_EQ(changes.WaitFor(expected.size()), expected);
}

TEST_F(SoundServerTest, FailuresAreErrorsAndAStopWhileConnectingIsACancellation) {
  auto server = ConnectSoundServer();
  ASSERT_TRUE(server.ok()) << server.error().Message();
  const SampleSpec spec{SampleFormat::kS16LE, 1, 16000};
  const auto ignore = [](const std::uint8_t*, std::size_t) {};
  // The format is valid here, so the unknown source name is what has to fail.
  auto missing = (*server)->Capture("no_such_source", spec, ignore, [](const std::string&) {});
  ASSERT_FALSE(missing.ok());
  // rfind with position 0 can match only at the start, so this tests for a prefix and leaves the
  // rest of the message, the cause, open.
  EXPECT_EQ(missing.error().Message().rfind("cannot open the audio device: ", 0), 0u) << missing.error().Message();
  // The reverse of the case above: the source exists and only the format is unusable.
  auto unsupported = (*server)->Capture("rig_mic", {SampleFormat::kUnknown, 1, 16000}, ignore, [](const std::string&) {});
  ASSERT_FALSE(unsupported.ok());
  EXPECT_EQ(unsupported.error().Message(), "unsupported capture format");

  // A failure to connect is an error of its own; a stop while the server keeps
  // the connection waiting is a cancellation.
  const std::string rig_server = std::getenv("PULSE_SERVER");
  ::setenv("PULSE_SERVER", "unix:/nonexistent/native", 1);
  // Without an argument the server comes from PULSE_SERVER, which now names a socket that does not
  // exist.
  auto refused = ConnectSoundServer();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message().rfind("cannot connect to the sound server: ", 0), 0u) << refused.error().Message();
  // Callers can tell a failure from a stop only by this code, so a plain failure must not carry
  // it.
  EXPECT_NE(refused.error().Code(), std::errc::operation_canceled);

  kelvoran::testing::TempDir tmp;
  // Something does listen on this socket, so connecting is not refused as above, but no answer
  // comes to complete the connection.
  const int fd = kelvoran::testing::ListenWithoutAnswering(tmp.Path() / "hung");
  ASSERT_GE(fd, 0);
  ::setenv("PULSE_SERVER", ("unix:" + (tmp.Path() / "hung").string()).c_str(), 1);
  // The stop is requested before the call, so the token is already set when connecting begins and
  // the test needs neither a second thread nor timing.
  std::stop_source stop;
  stop.request_stop();
  auto cancelled = ConnectSoundServer(stop.get_token());
  ::setenv("PULSE_SERVER", rig_server.c_str(), 1);
  ::close(fd);
  // Checked only after the variable is restored and the socket closed, since a failed ASSERT
  // returns at once and would skip both.
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().Code(), std::errc::operation_canceled);
}

}  // namespace
}  // namespace kelvoran::platform
