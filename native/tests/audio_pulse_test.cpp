// The sound server's AudioProvider and sessions on a real, private PulseAudio daemon.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <fstream>
#include <future>
#include <thread>

#include "audio/recognition_session_manager.hpp"
#include "audio/sound_server_audio_provider.hpp"
#include "support/log_capture.hpp"
#include "support/eventually.hpp"
#include "support/pulse_rig.hpp"
#include "support/scripted_recognizer.hpp"
#include "support/test_model.hpp"
#include "support/temp_home.hpp"
#include "support/unix_socket.hpp"

namespace kelvoran::audio {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kelvoran::testing::CommandOutput;
using kelvoran::testing::ReadFileText;

const std::string kRigMic = DeviceIdFromBytes("rig_mic");
const std::string kPipeMic = DeviceIdFromBytes("rig_pipe_mic");
const std::string kSpeaker = DeviceIdFromBytes("rig_speaker");

// Items of a stream with the time each arrived.
struct Received {
  Clock::time_point at;
  AudioItem item;
};

class PulseTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(rig_.Running()) << "the PulseAudio rig did not start"; }
  std::string Env() const {
    return "PULSE_SERVER=unix:" + (rig_.Dir() / "native").string() + " PULSE_RUNTIME_PATH=" + rig_.Dir().string() + " ";
  }

  // Collects a stream's items on a worker until it completes.
  std::future<std::vector<Received>> Collect(const std::shared_ptr<CaptureStream>& stream) {
    auto queue = stream->Subscribe();
    stream->Connect();
    // The collector keeps the stream (and so its forwarding) alive until it completes.
    return std::async(std::launch::async, [queue, stream] {
      std::vector<Received> got;
      while (auto i = queue->Pop()) got.push_back({Clock::now(), std::move(*i)});
      return got;
    });
  }

  // Speech as raw signed 16-bit mono 16 kHz, made by espeak-ng and sox.
  std::vector<std::int16_t> Speech(const std::string& text, const std::filesystem::path& raw) {
    const std::string cmd = "espeak-ng -v ru --stdout '" + text + "' | sox -t wav - -r 16000 -c 1 -b 16 -e signed-integer -L -t raw '" +
                            raw.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    const std::string bytes = ReadFileText(raw);
    std::vector<std::int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
  }

  kelvoran::testing::PulseRig rig_;
  SoundServerAudioProvider provider_;
  kelvoran::testing::TempDir tmp_;
};

TEST_F(PulseTest, ListsInputsAndLoopbacksWithTheServersDefaults) {
  auto inputs = provider_.GetAllInputDevices();
  ASSERT_TRUE(inputs.ok()) << inputs.error().Message();
  auto loopbacks = provider_.GetAllLoopbackDevices();
  ASSERT_TRUE(loopbacks.ok()) << loopbacks.error().Message();

  EXPECT_EQ(*inputs, (std::vector<DeviceDispInfo>{{2, kRigMic, "RigMic", true}, {2, kPipeMic, "RigPipeMic", false}}));
  EXPECT_EQ(*loopbacks, (std::vector<DeviceDispInfo>{{4, kSpeaker, "RigSpeaker", true},
                                                     {4, DeviceIdFromBytes("rig_mic_feed"), "RigMicFeed", false}}));
  EXPECT_EQ(provider_.GetDefaultInputDevice()->ID, kRigMic);
  EXPECT_EQ(provider_.GetDefaultLoopbackDevice()->ID, kSpeaker);
  EXPECT_EQ(provider_.GetDeviceByID(4, kSpeaker)->Name, "RigSpeaker");
  EXPECT_EQ(provider_.GetDeviceByID(2, kSpeaker).error().Message(), "устройство не найдено");
  auto formats = provider_.GetDeviceDataFormats(4, kSpeaker);
  ASSERT_TRUE(formats.ok());
  EXPECT_EQ(*formats, (std::vector<CaptureFormat>{{kFormatS16, 2, 48000, 0}}));

  // A server whose default source is gone has no default input.
  ASSERT_EQ(rig_.Run(Env() + "pactl set-default-source rig_speaker.monitor"), 0);
  EXPECT_EQ(provider_.GetDefaultInputDevice().error().Message(), "устройство по умолчанию не найдено");
}

TEST_F(PulseTest, WithoutAServerEnumerationFails) {
  ::setenv("PULSE_SERVER", "unix:/nonexistent/native", 1);
  auto inputs = provider_.GetAllInputDevices();
  ASSERT_FALSE(inputs.ok());
  EXPECT_NE(inputs.error().Message().find("cannot connect to the sound server"), std::string::npos);
  // A stream on no server: one error item, then the end.
  std::stop_source stop;
  auto got = Collect(provider_.GetAudioObservable(stop.get_token(), kRigMic, kSessionFormat));
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  const auto items = got.get();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(items[0].item.IsError());
}

TEST_F(PulseTest, TheMicrophoneDeliversTheFedSamplesInWholeFrames) {
  const auto speech = Speech("привет мир", tmp_.Path() / "speech.raw");
  ASSERT_GT(speech.size(), 8000u);
  std::stop_source stop;
  auto got = Collect(provider_.GetAudioObservable(stop.get_token(), kRigMic, kSessionFormat));
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(rig_.Run(Env() + "pacat -d rig_mic_feed --format=s16le --rate=16000 --channels=1 --raw '" +
                     (tmp_.Path() / "speech.raw").string() + "'"),
            0);
  std::this_thread::sleep_for(500ms);
  stop.request_stop();
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  const auto items = got.get();

  std::vector<std::int16_t> captured;
  for (const auto& r : items) {
    ASSERT_FALSE(r.item.IsError()) << r.item.error->Message();
    ASSERT_EQ(r.item.chunk->size() % 2, 0u);
    const auto* p = reinterpret_cast<const std::int16_t*>(r.item.chunk->data());
    captured.insert(captured.end(), p, p + r.item.chunk->size() / 2);
  }
  // The speech appears sample for sample (the silence around it aside).
  auto first_sound = [](const std::vector<std::int16_t>& v) {
    return std::find_if(v.begin(), v.end(), [](std::int16_t s) { return s != 0; }) - v.begin();
  };
  const auto fs = first_sound(speech), fc = first_sound(captured);
  ASSERT_LT(fc, static_cast<long>(captured.size()));
  const long n = static_cast<long>(speech.size()) - fs;
  ASSERT_GE(static_cast<long>(captured.size()) - fc, n);
  EXPECT_TRUE(std::equal(speech.begin() + fs, speech.end(), captured.begin() + fc));
  // Chunks flow in small pieces, not in bursts of seconds.
  std::size_t largest = 0;
  for (const auto& r : items) largest = std::max(largest, r.item.chunk->size());
  EXPECT_LE(largest, 32000u);
}

TEST_F(PulseTest, APlaybackDeviceIsCapturedThroughItsMonitor) {
  Speech("проверка записи", tmp_.Path() / "speech.raw");
  ASSERT_EQ(std::system(("sox -t raw -r 16000 -c 1 -b 16 -e signed-integer -L '" + (tmp_.Path() / "speech.raw").string() +
                         "' '" + (tmp_.Path() / "speech.wav").string() + "'")
                            .c_str()),
            0);
  std::stop_source stop;
  auto got = Collect(provider_.GetAudioObservable(stop.get_token(), kSpeaker, kSessionFormat));
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(rig_.Run(Env() + "paplay -d rig_speaker '" + (tmp_.Path() / "speech.wav").string() + "'"), 0);
  std::this_thread::sleep_for(300ms);
  stop.request_stop();
  const auto items = got.get();
  double energy = 0;
  for (const auto& r : items) {
    ASSERT_FALSE(r.item.IsError());
    const auto* p = reinterpret_cast<const std::int16_t*>(r.item.chunk->data());
    for (std::size_t i = 0; i < r.item.chunk->size() / 2; ++i) energy += std::abs(p[i]);
  }
  EXPECT_GT(energy, 1e6);
}

TEST_F(PulseTest, AQuietDeviceGetsSilenceAfterThreeSecondsThenEverySecond) {
  std::stop_source stop;
  const auto opened = Clock::now();
  auto got = Collect(provider_.GetAudioObservable(stop.get_token(), kPipeMic, kSessionFormat));
  std::this_thread::sleep_for(5500ms);
  stop.request_stop();
  const auto items = got.get();
  ASSERT_GE(items.size(), 3u);
  for (const auto& r : items) {
    ASSERT_FALSE(r.item.IsError());
    EXPECT_EQ(r.item.chunk->size() % 2, 0u);
    EXPECT_TRUE(std::all_of(r.item.chunk->begin(), r.item.chunk->end(), [](auto b) { return b == 0; }));
  }
  const double first_at = std::chrono::duration<double>(items[0].at - opened).count();
  EXPECT_NEAR(first_at, 3.0, 0.5);
  EXPECT_NEAR(static_cast<double>(items[0].item.chunk->size()), 96000, 6400);
  for (std::size_t i = 1; i < items.size(); ++i) {
    EXPECT_NEAR(static_cast<double>(items[i].item.chunk->size()), 32000, 3200) << i;
    EXPECT_NEAR(std::chrono::duration<double>(items[i].at - items[i - 1].at).count(), 1.0, 0.35) << i;
  }
}

TEST_F(PulseTest, AnUnknownDeviceGivesOneErrorThenTheEnd) {
  std::stop_source stop;
  auto got = Collect(provider_.GetAudioObservable(stop.get_token(), "deadbeef", kSessionFormat));
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  const auto items = got.get();
  ASSERT_EQ(items.size(), 1u);
  ASSERT_TRUE(items[0].item.IsError());
  EXPECT_EQ(items[0].item.error->Message(), "устройство не найдено");
}

// A device that goes away is told (the stream goes on, with silence), and the
// stream takes it again when it comes back; a stream that follows the default
// moves to each new default. What reaches the stream tells which device it is:
// each rig source carries a tone of its own.
TEST_F(PulseTest, AStreamTakesItsDeviceAgainWhenItComesBackAndFollowsTheDefault) {
  std::mutex mu;
  std::vector<DevicePresence> news;
  std::stop_source stop;
  auto stream = provider_.GetAudioObservable(stop.get_token(), kRigMic, kSessionFormat);
  stream->OnDevicePresence([&](const DevicePresence& p) {
    std::lock_guard lock(mu);
    news.push_back(p);
  });
  auto got = Collect(stream);
  auto told = [&] {
    std::lock_guard lock(mu);
    return news;
  };
  std::this_thread::sleep_for(500ms);
  const std::string module = CommandOutput(Env() + "pactl list short modules | awk '/module-remap-source/ {print $1}'");
  ASSERT_FALSE(module.empty());
  const auto gone_at = Clock::now();
  ASSERT_EQ(rig_.Run(Env() + "pactl unload-module " + module), 0);
  ASSERT_TRUE(kelvoran::testing::Eventually([&] { return told().size() == 1; }));
  EXPECT_FALSE(told()[0].present);
  EXPECT_EQ(told()[0].reason, "аудиоустройство «RigMic» отключено — запись продолжится, когда оно вернётся");
  ASSERT_EQ(rig_.Run(Env() + "pactl load-module module-remap-source source_name=rig_mic master=rig_mic_feed.monitor "
                            "source_properties=device.description=RigMic"),
            0);
  ASSERT_TRUE(kelvoran::testing::Eventually([&] { return told().size() == 2; }));
  EXPECT_TRUE(told()[1].present);
  const auto back_at = Clock::now();
  std::this_thread::sleep_for(300ms);
  stop.request_stop();
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  const auto items = got.get();
  ASSERT_FALSE(items.empty());
  for (const auto& r : items) EXPECT_FALSE(r.item.IsError());
  // The device's audio flows again once it is back (the idle virtual microphone delivers every 20 ms).
  EXPECT_GT(std::count_if(items.begin(), items.end(), [&](const Received& r) { return r.at > back_at; }), 5);
  EXPECT_TRUE(std::any_of(items.begin(), items.end(), [&](const Received& r) { return r.at < gone_at; }));

  // Following the default input: the pipe microphone becomes the default, and its bytes arrive.
  {
    std::lock_guard lock(mu);
    news.clear();
  }
  auto follower = provider_.GetAudioObservable({}, kRigMic, kSessionFormat, CaptureOptions{true});
  auto queue = follower->Subscribe();
  follower->Connect();
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(rig_.Run(Env() + "pactl set-default-source rig_pipe_mic"), 0);
  std::this_thread::sleep_for(500ms);
  const std::string marker(3200, '\x5a');  // 100 ms of a constant the idle microphone never makes
  const auto fifo = rig_.Dir() / "mic.fifo";
  std::thread writer([&] {
    for (int i = 0; i < 10; ++i) {
      std::ofstream(fifo, std::ios::binary | std::ios::app) << marker;
      std::this_thread::sleep_for(100ms);
    }
  });
  bool heard = false;
  const auto until = Clock::now() + 10s;
  while (!heard && Clock::now() < until) {
    auto item = queue->PopUntil(until);
    if (!item) break;
    if (item->chunk) heard = std::string(item->chunk->begin(), item->chunk->end()).find(std::string(64, '\x5a')) != std::string::npos;
  }
  writer.join();
  EXPECT_TRUE(heard) << "the stream did not move to the new default input";
  EXPECT_TRUE(told().empty()) << "moving to a new default is no loss";
}

// A consumer that stops reading costs the stream its oldest audio, never the
// device its thread; cancelling still ends the capture and completes the stream.
TEST_F(PulseTest, AStalledConsumerNeverHoldsUpTheDeviceAndCancellingCompletesTheStream) {
  kelvoran::testing::LogCapture log;
  std::stop_source stop;
  auto stream = provider_.GetAudioObservable(stop.get_token(), kRigMic, kSessionFormat);
  auto stalled = stream->Subscribe();  // not read until the end
  stream->Connect();
  // The idle virtual microphone delivers every 20 ms: the queue soon overflows.
  ASSERT_TRUE(log.WaitFor("Capture overrun: dropping audio")) << log.All();

  stop.request_stop();
  // What was queued, then the end: the capture worker has ended and closed the source queue.
  auto rest = std::async(std::launch::async, [&] {
    std::size_t n = 0;
    while (auto item = stalled->Pop()) {
      EXPECT_FALSE(item->IsError());
      ++n;
    }
    return n;
  });
  ASSERT_EQ(rest.wait_for(10s), std::future_status::ready);
  EXPECT_LE(rest.get(), CaptureStream::kSourceCapacity + 1);  // the queue and the one being handed over
  EXPECT_TRUE(log.Contains("Audio observable cancel requested"));
  // One episode of dropping, told as it started and as the capture ended.
  EXPECT_EQ(log.Count("Capture overrun: dropping audio"), 1) << log.All();
  EXPECT_EQ(log.Count("Capture overrun: dropped "), 1) << log.All();
}

// Nobody cancels this stream: letting go of it ends its capture, and the
// capture worker has been joined by the time the stream is gone.
TEST_F(PulseTest, DroppingAStreamEndsItsCaptureBeforeTheDropReturns) {
  kelvoran::testing::LogCapture log;
  std::stop_source never;
  auto stream = provider_.GetAudioObservable(never.get_token(), kRigMic, kSessionFormat);
  auto queue = stream->Subscribe();
  stream->Connect();
  ASSERT_TRUE(queue->PopUntil(Clock::now() + 10s).has_value());  // capturing
  stream.reset();
  EXPECT_TRUE(log.Contains("Audio observable cancel requested"));
  EXPECT_TRUE(queue->Closed());
}

// A server that takes the connection but never answers: cancelling the stream
// completes it without waiting for the server.
TEST_F(PulseTest, CancellingWhileTheServerHangsCompletesTheStream) {
  const auto path = tmp_.Path() / "hung";
  const int fd = kelvoran::testing::ListenWithoutAnswering(path);
  ASSERT_GE(fd, 0);
  ::setenv("PULSE_SERVER", ("unix:" + path.string()).c_str(), 1);

  std::stop_source stop;
  auto got = Collect(provider_.GetAudioObservable(stop.get_token(), kRigMic, kSessionFormat));
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(got.wait_for(0s), std::future_status::timeout);  // still waiting for the server
  stop.request_stop();
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(got.get().empty());  // cancelled: nothing to report
  ::close(fd);
}

TEST_F(PulseTest, ASessionRecordsExactlyWhatTheStreamDelivered) {
  const auto wav = (tmp_.Path() / "session.wav").string();
  auto record = std::make_shared<testing::ScriptRecord>();
  RecognitionSessionManager m(std::make_shared<SoundServerAudioProvider>(), testing::ScriptedRecognizers(record));
  auto s = m.StartSession("local", kRigMic, nullptr, nlohmann::json{{"file", wav}});
  ASSERT_TRUE(s.ok()) << s.error().Message();
  Speech("раз два три", tmp_.Path() / "speech.raw");
  ASSERT_EQ(rig_.Run(Env() + "pacat -d rig_mic_feed --format=s16le --rate=16000 --channels=1 --raw '" +
                     (tmp_.Path() / "speech.raw").string() + "'"),
            0);
  m.StopSession(s->id);
  const auto delivered = record->Bytes();
  ASSERT_GT(delivered.size(), 16000u);
  const std::string file = ReadFileText(wav);
  // The stop may cut the forwarding of the last chunk between the two
  // subscribers, so the recording may hold one fragment more than the recognizer got.
  ASSERT_GE(file.size(), 44 + delivered.size());
  EXPECT_LE(file.size() - 44 - delivered.size(), 640u);
  EXPECT_EQ(file.substr(44, delivered.size()), std::string(delivered.begin(), delivered.end()));
  const auto le32 = [&](std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, file.data() + at, 4);
    return v;
  };
  EXPECT_EQ(le32(4), file.size() - 8);
  EXPECT_EQ(le32(40), file.size() - 44);
}

TEST_F(PulseTest, ARecordingKilledMidwayKeepsItsDataWithZeroSizes) {
  const auto wav = (tmp_.Path() / "killed.wav").string();
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl(KELVORAN_RECORD_HELPER, KELVORAN_RECORD_HELPER, kRigMic.c_str(), wav.c_str(), nullptr);
    ::_exit(127);
  }
  std::this_thread::sleep_for(1500ms);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  const std::string file = ReadFileText(wav);
  ASSERT_GT(file.size(), 44u + 16000u);  // well over half a second of audio
  EXPECT_EQ((file.size() - 44) % 2, 0u);
  EXPECT_EQ(file.substr(0, 4), "RIFF");
  EXPECT_EQ(file.substr(4, 4), std::string(4, '\0'));
  EXPECT_EQ(file.substr(40, 4), std::string(4, '\0'));
  EXPECT_EQ(file.substr(36, 4), "data");
}

// The on-device recognizer with the synthetic model hears two bursts played
// into the virtual microphone as two phrases.
TEST_F(PulseTest, TheOnDeviceRecognizerHearsEachBurstAsOnePhrase) {
  kelvoran::testing::ModelWorkdir work;
  ASSERT_TRUE(work.WriteModel());
  using kelvoran::testing::Noise;
  using kelvoran::testing::Quiet;
  const auto audio = kelvoran::testing::Join({Quiet(0.3), Noise(0.4, 1), Quiet(1.5), Noise(0.4, 2), Quiet(1.5)});
  kelvoran::testing::WriteFileText(tmp_.Path() / "bursts.raw", std::string(audio.begin(), audio.end()));

  std::mutex mu;
  std::condition_variable cv;
  std::vector<RecognitionResult> got;
  RecognitionSessionManager m(std::make_shared<SoundServerAudioProvider>(), DefaultRecognizerFactory());
  auto s = m.StartSession(
      "local", kRigMic,
      [&](const std::optional<std::string>&, const std::optional<RecognitionResult>& r, const std::optional<Error>&) {
        std::lock_guard lock(mu);
        if (r) got.push_back(*r);
        cv.notify_all();
      },
      nlohmann::json{{"languages", {"ru-RU"}}, {"pause", 500}});
  ASSERT_TRUE(s.ok()) << s.error().Message();
  ASSERT_EQ(rig_.Run(Env() + "pacat -d rig_mic_feed --format=s16le --rate=16000 --channels=1 --raw '" +
                     (tmp_.Path() / "bursts.raw").string() + "'"),
            0);
  {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 10s, [&] { return got.size() >= 4; });
  }
  std::this_thread::sleep_for(300ms);  // anything after the second phrase would show up now
  m.StopSession(s->id);
  std::lock_guard lock(mu);
  EXPECT_EQ(got, (std::vector<RecognitionResult>{
                     RecognitionResult::MakePartial("beep"), RecognitionResult::MakeFinalRefinement("beep"),
                     RecognitionResult::MakePartial("beep"), RecognitionResult::MakeFinalRefinement("beep")}));
}

// The samples of a recording (a WAV file of 16-bit mono: its data after the 44-byte header).
std::vector<std::int16_t> WavSamples(const std::filesystem::path& file) {
  const std::string bytes = ReadFileText(file);
  std::vector<std::int16_t> samples(bytes.size() > 44 ? (bytes.size() - 44) / 2 : 0);
  if (!samples.empty()) std::memcpy(samples.data(), bytes.data() + 44, samples.size() * 2);
  return samples;
}

double Energy(const std::vector<std::int16_t>& s, std::size_t from, std::size_t to) {
  double e = 0;
  for (std::size_t i = from; i < std::min(to, s.size()); ++i) e += static_cast<double>(s[i]) * s[i];
  return e;
}

// Where `b` is in step with `a`: the shift of b (in samples, ±0.5 s) that matches a best over [from, to).
long Shift(const std::vector<std::int16_t>& a, const std::vector<std::int16_t>& b, std::size_t from, std::size_t to) {
  long best = 0;
  double best_dot = -1;
  for (long shift = -8000; shift <= 8000; shift += 4) {
    double dot = 0;
    for (std::size_t i = from; i < to; i += 4) {
      const long j = static_cast<long>(i) + shift;
      if (j >= 0 && j < static_cast<long>(b.size()) && i < a.size()) dot += static_cast<double>(a[i]) * b[static_cast<std::size_t>(j)];
    }
    if (dot > best_dot) {
      best_dot = dot;
      best = shift;
    }
  }
  return best;
}

// A voice plays into the speakers; the microphone hears it again 90 ms later
// and 6 dB quieter (as from loudspeakers in the room), then the user's own
// voice alone. With echo suppression the microphone's far-only part drops by
// at least 25 dB and the on-device model hears nothing in it; the user's own
// voice passes within 1 dB. The same microphone without suppression, recorded
// beside it, is the measure.
TEST_F(PulseTest, EchoSuppressionTakesTheSpeakersOutOfTheMicrophoneAndLeavesTheVoice) {
  kelvoran::testing::ModelWorkdir work;
  ASSERT_TRUE(work.WriteModel());
  const auto far = Speech("Добрый день. Расскажите, пожалуйста, о вашем опыте работы с распределёнными системами и о "
                          "самом сложном проекте за последние два года.",
                          tmp_.Path() / "far-voice.raw");
  const auto near = Speech("Да, конечно. Я три года занимался сервисом платежей.", tmp_.Path() / "near-voice.raw");
  constexpr std::size_t kRate = 16000;
  constexpr std::size_t kDelay = kRate * 90 / 1000;
  constexpr std::size_t kGap = kRate * 2;
  // The speakers: the far voice, then quiet. The microphone: its echo, then the near voice.
  std::vector<std::int16_t> speakers(far.size() + kGap + near.size() + kRate, 0);
  std::vector<std::int16_t> mic(speakers.size(), 0);
  std::copy(far.begin(), far.end(), speakers.begin());
  for (std::size_t i = 0; i < far.size(); ++i) mic[i + kDelay] = static_cast<std::int16_t>(far[i] / 2);
  const std::size_t near_at = far.size() + kGap;
  std::copy(near.begin(), near.end(), mic.begin() + static_cast<std::ptrdiff_t>(near_at));
  auto write = [&](const char* name, const std::vector<std::int16_t>& v) {
    kelvoran::testing::WriteFileText(tmp_.Path() / name,
                                     std::string(reinterpret_cast<const char*>(v.data()), v.size() * 2));
  };
  write("speakers.raw", speakers);
  write("mic.raw", mic);

  std::mutex mu;
  std::vector<std::pair<Clock::time_point, RecognitionResult>> heard;
  RecognitionSessionManager m(std::make_shared<SoundServerAudioProvider>(), DefaultRecognizerFactory());
  const auto raw_wav = tmp_.Path() / "raw.wav", clean_wav = tmp_.Path() / "clean.wav";
  auto raw = m.StartSession("local", kRigMic, nullptr,
                            nlohmann::json{{"languages", {"ru-RU"}}, {"file", raw_wav.string()}});
  auto clean = m.StartSession(
      "local", kRigMic,
      [&](const std::optional<std::string>&, const std::optional<RecognitionResult>& r, const std::optional<Error>&) {
        std::lock_guard lock(mu);
        if (r) heard.emplace_back(Clock::now(), *r);
      },
      nlohmann::json{{"languages", {"ru-RU"}}, {"file", clean_wav.string()}, {"echoReference", kSpeaker}});
  ASSERT_TRUE(raw.ok() && clean.ok());
  std::this_thread::sleep_for(1s);
  const auto played_at = Clock::now();
  const std::string pacat = Env() + "pacat --format=s16le --rate=16000 --channels=1 --raw ";
  ASSERT_EQ(rig_.Run("(" + pacat + "-d rig_speaker '" + (tmp_.Path() / "speakers.raw").string() + "' & " + pacat +
                     "-d rig_mic_feed '" + (tmp_.Path() / "mic.raw").string() + "'; wait)"),
            0);
  std::this_thread::sleep_for(1s);
  m.StopSession(raw->id);
  m.StopSession(clean->id);

  const auto before = WavSamples(raw_wav), after = WavSamples(clean_wav);
  ASSERT_GT(before.size(), speakers.size() / 2);
  // Where the echo begins in the plain recording (the first loud 10 ms), and the clean one in step with it.
  std::size_t start = 0;
  while (start + 160 < before.size() && Energy(before, start, start + 160) / 160 < 300.0 * 300.0) start += 160;
  ASSERT_LT(start, before.size() / 2) << "the microphone heard no echo";
  const std::size_t voice_from = start + near_at - kDelay;
  const long shift = Shift(before, after, voice_from, voice_from + near.size());
  auto in_clean = [&](std::size_t i) { return static_cast<std::size_t>(std::max(0L, static_cast<long>(i) + shift)); };
  // Far only, after the suppression had its first two seconds to learn the room.
  const std::size_t far_from = start + 2 * kRate, far_to = start + far.size();
  ASSERT_LT(far_from + kRate, far_to);
  const double far_drop = 10 * std::log10(Energy(before, far_from, far_to) / std::max(1.0, Energy(after, in_clean(far_from), in_clean(far_to))));
  const double voice_change = 10 * std::log10(Energy(after, in_clean(voice_from), in_clean(voice_from + near.size())) /
                                              Energy(before, voice_from, voice_from + near.size()));
  std::printf("echo suppression: far only %.1f dB lower, the near voice %+.2f dB\n", far_drop, voice_change);
  EXPECT_GE(far_drop, 25.0) << "the echo dropped by " << far_drop << " dB";
  EXPECT_LE(std::abs(voice_change), 1.0) << "the user's own voice changed by " << voice_change << " dB";
  // The model heard nothing while only the speakers talked (it hears the near voice later).
  const auto near_starts = played_at + std::chrono::milliseconds((near_at - kDelay) * 1000 / kRate);
  std::lock_guard lock(mu);
  const auto during_far = std::count_if(heard.begin(), heard.end(), [&](const auto& h) { return h.first < near_starts; });
  EXPECT_EQ(during_far, 0) << "the model heard the speakers in the microphone";
  EXPECT_GT(heard.size(), 0u) << "the model heard nothing at all, not even the user";
}

TEST_F(PulseTest, AnOnDeviceSessionWithoutTheModelFailsToStartAndAModelThatAppearsServesTheNext) {
  kelvoran::testing::ModelWorkdir work;  // no model in it
  RecognitionSessionManager m(std::make_shared<SoundServerAudioProvider>(), DefaultRecognizerFactory());
  const nlohmann::json options{{"languages", {"ru-RU"}}};
  auto s = m.StartSession("local", kRigMic, nullptr, options);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "ошибка инициализации LocalRecognizer: не удалось инициализировать sherpa-onnx recognizer");
  EXPECT_EQ(m.SessionCount(), 0u);

  ASSERT_TRUE(work.WriteModel());  // no restart: the next session tries the model that appeared
  auto next = m.StartSession("local", kRigMic, nullptr, options);
  ASSERT_TRUE(next.ok()) << next.error().Message();
  EXPECT_EQ(m.SessionCount(), 1u);
  m.StopSession(next->id);
}

}  // namespace
}  // namespace kelvoran::audio
