/*
 * Exercises the audio path from raw device bytes to recognition results, one stage at a time and
 * then joined up. Captured bytes pass through a ring and an assembler that cuts whole frames and
 * fills quiet gaps, into a bounded source queue; a stream forwards them to its subscribers, among
 * them a file recorder and a recognizer owned by a session. Fakes for the sound server, the audio
 * provider and the recognizer let a test play the device, so no hardware is needed. Several stages
 * run on their own threads, so tests wait for a visible effect before the next step, and subscribe
 * before they connect. The detectors for dropped audio, quiet and echo delay are fed made-up time
 * or samples, so their expected values can be worked out by hand.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <numeric>
#include <ostream>
#include <regex>
#include <thread>

#include "audio/audio_recorder.hpp"
#include "audio/byte_ring.hpp"
#include "audio/capture_assembler.hpp"
#include "audio/capture_feed.hpp"
#include "audio/capture_stream.hpp"
#include "audio/delay_estimator.hpp"
#include "audio/device_info.hpp"
#include "audio/drop_episodes.hpp"
#include "audio/quiet_detector.hpp"
#include "audio/recognition_session_manager.hpp"
#include "audio/sound_server_audio_provider.hpp"
#include "audio/standard_recognizers.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/scripted_recognizer.hpp"
#include "support/temp_home.hpp"

namespace kelvoran::audio {
namespace {

using namespace std::chrono_literals;
using kelvoran::testing::Eventually;
using kelvoran::testing::ReadFileText;
using kelvoran::testing::ScriptedRecognizer;
using kelvoran::testing::TempDir;

// Takes ints so that a test can list plain literals without casts. Values must lie in 0 to 255,
// because the conversion to bytes drops higher bits without a word.
std::vector<std::uint8_t> Bytes(std::initializer_list<int> v) { return std::vector<std::uint8_t>(v.begin(), v.end()); }

// Everything a subscriber receives until its queue closes.
std::vector<AudioItem> Drain(const std::shared_ptr<AudioQueue>& q) {
  // Pop waits for an item and comes back empty only when the queue is closed and used up. The
  // caller must therefore have arranged for the close, or run this on another thread.
  std::vector<AudioItem> items;
  while (auto i = q->Pop()) items.push_back(std::move(*i));
  return items;
}

TEST(DeviceId, HexOfTheIdentifierWithoutTrailingZeros) {
  // Strings with a NUL inside are built with an explicit length, since the constructor from a
  // literal stops at the first NUL. In the first case the zero between 7b and 30 stays and the
  // three after 30 go, which gives 7b0030.
  const struct {
    std::string bytes;
    std::string id;
  } cases[] = {
      {std::string("\x7b\x00\x30\x00\x00\x00", 6), "7b0030"},
      {std::string(256, '\0'), "00"},
      {"", "00"},
      {"rig_mic", "7269675f6d6963"},
      {std::string("a\0b", 3), "610062"},
      {"\xff\x01", "ff01"},
  };
  for (const auto& c : cases) EXPECT_EQ(DeviceIdFromBytes(c.bytes), c.id);
}

// Comparing the dumped text instead of parsed values pins the order of the keys, and that a part
// without text is written as an empty text and not left out.
TEST(RecognitionResult, JsonHasAllThreeKeysInOrder) {
  EXPECT_EQ(RecognitionResult::MakePartial("привет").ToJson().dump(),
            R"({"partial":{"text":"привет"},"final":{"text":""},"finalRefinement":{"text":""}})");
  EXPECT_EQ(RecognitionResult::MakeFinalRefinement("Привет.").ToJson().dump(),
            R"({"partial":{"text":""},"final":{"text":""},"finalRefinement":{"text":"Привет."}})");
  EXPECT_EQ(RecognitionResult{}.ToJson().dump(), R"({"partial":{"text":""},"final":{"text":""},"finalRefinement":{"text":""}})");
}

TEST(CaptureStream, ForwardsToEverySubscriberInOrderAfterConnect) {
  auto source = std::make_shared<AudioQueue>(CaptureStream::kSourceCapacity);
  CaptureStream stream(source);
  auto a = stream.Subscribe();
  auto b = stream.Subscribe();
  // Items put before connect wait in the source queue.
  source->Push(AudioItem::Chunk(Bytes({1, 2})));
  source->Push(AudioItem::Failure(Error("устройство не найдено")));
  source->Push(AudioItem::Chunk(Bytes({3, 4})));
  source->Close();
  // Both readers must be running before anything is forwarded: a hand-off to one subscriber waits
  // until it is taken, so draining `a` to its end before touching `b` would block the forwarding
  // for both.
  auto got_a = std::async(std::launch::async, [&] { return Drain(a); });
  auto got_b = std::async(std::launch::async, [&] { return Drain(b); });
  stream.Connect();
  for (auto* f : {&got_a, &got_b}) {
    const auto items = f->get();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(*items[0].chunk, Bytes({1, 2}));
    EXPECT_EQ(items[1].error->Message(), "устройство не найдено");
    EXPECT_EQ(*items[2].chunk, Bytes({3, 4}));
  }
  // Completed: a later subscriber's queue is closed at once.
  EXPECT_TRUE(stream.Subscribe()->Closed());
}

TEST(CaptureStream, LateSubscribersSeeOnlyLaterItems) {
  auto source = std::make_shared<AudioQueue>(CaptureStream::kSourceCapacity);
  CaptureStream stream(source);
  auto early = stream.Subscribe();
  stream.Connect();
  source->Push(AudioItem::Chunk(Bytes({1})));
  EXPECT_EQ(*early->Pop()->chunk, Bytes({1}));  // forwarded and taken
  // Subscribing only after the pop above has returned makes the outcome certain: item 1 is already
  // through, so this queue can start with nothing but item 2.
  auto late = stream.Subscribe();
  source->Push(AudioItem::Chunk(Bytes({2})));
  // Read on another thread because this one is about to wait for the early subscriber, and the
  // test does not depend on which of the two is served first.
  auto from_late = std::async(std::launch::async, [&] { return late->Pop(); });
  EXPECT_EQ(*early->Pop()->chunk, Bytes({2}));
  EXPECT_EQ(*from_late.get()->chunk, Bytes({2}));
}

TEST(CaptureStream, DisposeClosesSubscribersEvenWhenOneHasStalled) {
  auto source = std::make_shared<AudioQueue>(CaptureStream::kSourceCapacity);
  CaptureStream stream(source);
  auto stalled = stream.Subscribe();  // never read
  const auto dispose = stream.Connect();
  source->Push(AudioItem::Chunk(Bytes({1})));
  // Gives the forwarding time to take the item and get stuck handing it to the reader that never
  // comes. Disposing sooner could pass without ever meeting the blocked hand-off this test is
  // about.
  std::this_thread::sleep_for(20ms);
  dispose();
  // The forwarding gives up its hand-off and closes every subscriber.
  ASSERT_TRUE(Eventually([&] { return stalled->Closed(); }));
  EXPECT_FALSE(stalled->TryPop().has_value());  // the cancelled hand-off delivered nothing
  // Connecting again starts nothing new.
  stream.Connect();
  EXPECT_TRUE(stream.Subscribe()->Closed());
}

// A timeline of the assembler, in milliseconds after the device opened.
constexpr int kTimer = -1;
// One input to the assembler. The time is fractional so that a gap can be chosen whose length in
// bytes is not a whole number of frames.
struct TimelineEvent {
  double at_ms;
  int bytes;  // delivered by the device, or kTimer: the silence timer ran
};
// One item that came out, reduced to what the cases compare. The defaulted equality lets whole
// vectors be checked in one expectation.
struct TimelineItem {
  double at_ms;
  std::size_t bytes;
  bool silence;
  bool operator==(const TimelineItem&) const = default;
};
// gtest finds this through argument-dependent lookup, so it has to stay in the same namespace as
// TimelineItem; otherwise a failure would print raw bytes.
void PrintTo(const TimelineItem& i, std::ostream* os) {
  *os << "{" << i.at_ms << " ms, " << i.bytes << (i.silence ? " of silence}" : " device bytes}");
}

// Silence is due 3 s after the opening or the last delivery, then 1 s after the previous silence,
// and covers all the time since. At 32000 bytes a second a first timer at 3000 ms gives 96000
// bytes; one that comes at 5250 ms after silence at 4000 ms gives 1.25 s, or 40000 bytes, and the
// next is due at 6250 ms.
TEST(CaptureAssembler, PassesWholeFramesAndFillsQuietTimeWithSilence) {
  const CaptureFormat stereo{kFormatS16, 2, 16000, 0};  // 4-byte frames, 64000 bytes a second
  const CaptureFormat s24{kFormatS24, 1, 16000, 0};     // 3-byte frames, 48000 bytes a second
  // In the stereo case 3 bytes are held back, 3 more make 6, so 4 pass and 2 wait; the next 3 make
  // 5, so 4 pass and 1 waits; 7 more make 8 and all pass. The single byte at 1000 ms completes no
  // frame, so the quiet is still counted from 30 ms and ends at 3030 ms with 3 s of 64000 bytes.
  const struct {
    const char* name;
    CaptureFormat format;
    std::vector<TimelineEvent> events;
    // Rounding worked out: 3000.1 ms of the 3-byte format is 144004.8 bytes, which holds 48001
    // whole frames, or 144003 bytes. For the 2-byte format 3000.032 ms is 96001 bytes, and the odd
    // one is cut.
    std::vector<TimelineItem> items;
  } cases[] = {
      {"a device that delivers within every 3 s gets no silence",
       kSessionFormat,
       {{20, 640}, {40, 640}, {3039, kTimer}, {3039, 640}, {6038, kTimer}, {6038, 640}, {9037, kTimer}},
       {{20, 640, false}, {40, 640, false}, {3039, 640, false}, {6038, 640, false}}},
      {"an incomplete frame waits for the rest and does not count as a delivery",
       stereo,
       {{0, 3}, {10, 3}, {20, 3}, {30, 7}, {1000, 1}, {3029, kTimer}, {3030, kTimer}},
       {{10, 4, false}, {20, 4, false}, {30, 8, false}, {3030, 192000, true}}},
      {"a quiet device: the whole gap at 3 s, then a second every second",
       kSessionFormat,
       {{2999, kTimer}, {3000, kTimer}, {3999, kTimer}, {4000, kTimer}, {5250, kTimer}, {6249, kTimer}, {6250, kTimer}},
       {{3000, 96000, true}, {4000, 32000, true}, {5250, 40000, true}, {6250, 32000, true}}},
      {"a late timer covers the whole gap",
       kSessionFormat,
       {{4500, kTimer}, {5500, kTimer}},
       {{4500, 144000, true}, {5500, 32000, true}}},
      {"a delivery restarts the 3 s",
       kSessionFormat,
       {{3000, kTimer}, {3500, 640}, {4000, kTimer}, {6499, kTimer}, {6500, kTimer}},
       {{3000, 96000, true}, {3500, 640, false}, {6500, 96000, true}}},
      {"a silence length is rounded down to whole frames",
       s24,
       {{3000.1, kTimer}, {4000.1, kTimer}},
       {{3000.1, 144003, true}, {4000.1, 48000, true}}},
      {"an odd length of a 2-byte stream loses its last byte",
       kSessionFormat,
       {{3000.032, kTimer}},
       {{3000.032, 96000, true}}},
      {"a length of 0 gives no item",
       CaptureFormat{kFormatS16, 1, 0, 0},
       {{3000, kTimer}, {4000, kTimer}, {100000, kTimer}},
       {}},
  };
  using Clock = CaptureAssembler::Clock;
  // The opening lies an hour after the clock's epoch, so a time left at its default value cannot
  // pass for it.
  const Clock::time_point opened = Clock::time_point{} + 1h;
  // The cast is needed because fractional milliseconds do not convert implicitly to the clock's
  // own duration.
  const auto at = [&](double ms) {
    return opened + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(ms));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t frame = c.format.channels * BytesPerSample(c.format.format);
    CaptureAssembler assembler(c.format, opened);
    std::vector<TimelineItem> items;
    std::vector<std::uint8_t> delivered, passed;
    for (const auto& e : c.events) {
      std::optional<AudioItem> item;
      if (e.bytes == kTimer) {
        // Read before OnTimer runs, because a silence it hands out moves the deadline on by a
        // second.
        const bool due = at(e.at_ms) >= assembler.Deadline();
        item = assembler.OnTimer(at(e.at_ms));
        // Only a timer that runs early is checked here. One that is due may still give nothing, as
        // with the format whose rate is 0, and the list of items below settles that.
        if (!due) {
          EXPECT_FALSE(item.has_value()) << "silence before the deadline at " << e.at_ms;
        }
      } else {
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(e.bytes));
        for (std::size_t i = 0; i < bytes.size(); ++i) {
          // Device bytes run from 1 to 250 and are never 0, so they cannot be mistaken for
          // silence. The count goes on from one delivery to the next, which is why `delivered`
          // must grow only after this loop.
          bytes[i] = static_cast<std::uint8_t>(1 + (delivered.size() + i) % 250);
        }
        delivered.insert(delivered.end(), bytes.begin(), bytes.end());
        item = assembler.OnBytes(at(e.at_ms), bytes);
      }
      if (!item) continue;
      ASSERT_FALSE(item->IsError());
      const auto& chunk = *item->chunk;
      // The item carries the time that was passed in, not the time at which the test happens to
      // run.
      EXPECT_EQ(item->captured_at, at(e.at_ms));
      EXPECT_EQ(chunk.size() % frame, 0u);
      if (e.bytes == kTimer) {
        EXPECT_TRUE(std::all_of(chunk.begin(), chunk.end(), [](auto b) { return b == 0; }));
      } else {
        passed.insert(passed.end(), chunk.begin(), chunk.end());
      }
      items.push_back({e.at_ms, chunk.size(), e.bytes == kTimer});
    }
    EXPECT_EQ(items, c.items);
    // The device's bytes come out in order; only an incomplete frame is still held back.
    ASSERT_LE(passed.size(), delivered.size());
    EXPECT_TRUE(std::equal(passed.begin(), passed.end(), delivered.begin()));
    // What has not come out must be less than one frame; a full frame held back would be audio
    // delayed for no reason.
    EXPECT_LT(delivered.size() - passed.size(), frame);
  }
}

// Runs a fixed script against the ring and a plain deque side by side. After 5 bytes in and 3 out,
// 2 are left, so a write of 6 fills the 8 exactly and has to run past the end of the storage to
// its start.
TEST(ByteRing, KeepsOrderAcrossTheWrapAndTakesOnlyWhatFits) {
  ByteRing ring(8);
  std::deque<std::uint8_t> model;  // what the ring should hold
  std::uint8_t next = 0;
  const struct {
    char op;  // 'w': write `n` fresh bytes, 'r': read up to `n`
    std::size_t n;
    std::size_t done;  // bytes written or read
  } steps[] = {
      {'w', 5, 5},   {'r', 3, 3}, {'w', 6, 6},  // the second write wraps
      {'w', 1, 0},                              // full
      {'r', 100, 8}, {'r', 1, 0},               // empty
      {'w', 10, 8},  {'r', 5, 5}, {'w', 7, 5}, {'r', 8, 8},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(1, s.op) + std::to_string(s.n));
    if (s.op == 'w') {
      std::vector<std::uint8_t> bytes(s.n);
      // The counter moves on for bytes the ring will refuse as well. They leave a gap in the
      // numbers, so a ring that kept one of them by mistake would show the wrong value on a later
      // read.
      for (auto& b : bytes) b = next++;
      EXPECT_EQ(ring.Write(bytes.data(), bytes.size()), s.done);
      // Only the accepted front part goes into the model: a write takes a prefix, and the caller
      // keeps the rest.
      model.insert(model.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(s.done));
    } else {
      std::vector<std::uint8_t> out(s.n);
      // This has to stop the test on a mismatch, since the loop below takes that many bytes from
      // the model and must not run it empty.
      ASSERT_EQ(ring.Read(out.data(), out.size()), s.done);
      for (std::size_t i = 0; i < s.done; ++i) {
        EXPECT_EQ(out[i], model.front());
        model.pop_front();
      }
    }
    EXPECT_EQ(ring.Readable(), model.size());
    EXPECT_EQ(ring.Room(), 8 - model.size());
  }
}

// The writer retries what was not accepted and the reader polls until it has the full total, with
// nothing but the ring between them. Any byte lost, repeated or read too early then shows as a
// wrong value at its position.
TEST(ByteRing, AWriterAndAReaderOnTwoThreadsPassEveryByteInOrder) {
  ByteRing ring(61);  // an odd size: the wrap falls everywhere
  constexpr std::size_t kTotal = 200000;
  std::thread writer([&] {
    std::vector<std::uint8_t> piece;
    // Piece sizes go round from 1 to 37, so the places where writes begin and end keep shifting
    // against the ring of 61.
    for (std::size_t sent = 0, size = 1; sent < kTotal; size = size % 37 + 1) {
      piece.resize(std::min(size, kTotal - sent));
      // The values repeat every 251 bytes, which is not a divisor of the ring's 61, so a byte that
      // is a whole lap out of place has a different value from the right one.
      for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<std::uint8_t>((sent + i) % 251);
      for (std::size_t off = 0; off < piece.size();) {
        // A write may take only part of the piece. The loop goes on from there and gives up its
        // time slice when nothing fitted, so that the reader can make room.
        const std::size_t n = ring.Write(piece.data() + off, piece.size() - off);
        if (n == 0) std::this_thread::yield();
        off += n;
      }
      sent += piece.size();
    }
  });
  std::vector<std::uint8_t> got;
  std::uint8_t buf[50];
  while (got.size() < kTotal) {
    const std::size_t n = ring.Read(buf, sizeof buf);
    if (n == 0) std::this_thread::yield();
    got.insert(got.end(), buf, buf + n);
  }
  writer.join();
  std::size_t wrong = 0;
  // Counted and checked once, so that a single shift does not print up to 200000 failures.
  for (std::size_t i = 0; i < kTotal; ++i) wrong += got[i] != i % 251 ? 1 : 0;
  EXPECT_EQ(wrong, 0u);
}

// `n` bytes of 16-bit samples counting up from `first`.
std::vector<std::uint8_t> Samples(std::size_t first, std::size_t n) {
  // Sample number first + i / 2 is written low byte first: Samples(256, 2) gives 0 and then 1.
  // Numbers past 65535 wrap round to 0, so a test that needs distinct samples must stay below
  // that.
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(((first + i / 2) >> (8 * (i % 2))) & 0xff);
  return bytes;
}

// The totals fed in only ever grow, and what is told is the difference since the episode began. An
// episode is over once 2000 ms pass without a new drop, or at the close, and it lasts from its
// first drop to its last: drops seen at 100, 1600 and 3500 ms last 3400 ms, however late the end
// is noticed.
TEST(DropEpisodes, EachEpisodeIsToldOnceAsItStartsAndOnceAsItEnds) {
  using Clock = DropEpisodes::Clock;
  // What happens, at a time in milliseconds from the start: the totals dropped
  // so far are seen (ring, queue), or the stream closes with them.
  struct Step {
    int at_ms;
    // Totals since the start of the stream, not amounts for this step; repeating the same numbers
    // means that nothing new was dropped.
    std::uint64_t ring, queue;
    bool close = false;
  };
  // A run of evenly spaced sightings in which each adds `queue_per_step`. The index starts at 1,
  // so the first one already shows a loss. From 20 to 60000 ms in steps of 20 that makes 3000
  // sightings and 3000 * 640 = 1920000 bytes, spread over 59980 ms.
  const auto every = [](int from_ms, int to_ms, int step_ms, std::uint64_t queue_per_step, std::uint64_t queue_before) {
    std::vector<Step> steps;
    for (int t = from_ms, i = 1; t <= to_ms; t += step_ms, ++i) steps.push_back({t, 0, queue_before + queue_per_step * i});
    return steps;
  };
  const auto join = [](std::initializer_list<std::vector<Step>> parts) {
    std::vector<Step> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    // Numbers belong to the episode alone: when the queue total goes from 640 to 1280 after an
    // episode has ended, the next one starts with 0+640. Drops first seen at the close get only an
    // end line, as there was no earlier moment to tell of a start.
    std::vector<std::string> told;  // "start ring+queue" or "end ring+queue in N ms"
  };
  const Case cases[] = {
      {"a minute of a stalled consumer: every delivery loses 640 bytes",
       join({every(20, 60000, 20, 640, 0), {{60010, 0, 3000 * 640, true}}}),
       {"start 0+640", "end 0+1920000 in 59980 ms"}},
      {"nothing dropped", {{0, 0, 0}, {5000, 0, 0}, {9000, 0, 0, true}}, {}},
      {"drops that pause for less than the quiet time stay one episode",
       {{0, 0, 0}, {100, 8, 0}, {1600, 16, 0}, {3500, 16, 640}, {5400, 16, 640}, {5600, 16, 640, true}},
       {"start 8+0", "end 16+640 in 3400 ms"}},
      {"a quiet time ends an episode, and the next drops start another",
       {{100, 8, 0}, {200, 8, 640}, {2199, 8, 640}, {2200, 8, 640}, {9000, 8, 640}, {9100, 8, 1280}, {9200, 8, 1280, true}},
       {"start 8+0", "end 8+640 in 100 ms", "start 0+640", "end 0+640 in 0 ms"}},
      {"drops seen first as the stream closes are told once", {{0, 0, 0}, {50, 0, 0}, {60, 4, 0, true}},
       {"end 4+0 in 0 ms"}},
      {"an episode that has ended is not told again at the close", {{10, 0, 640}, {3000, 0, 640}, {3100, 0, 640, true}},
       {"start 0+640", "end 0+640 in 0 ms"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DropEpisodes episodes;
    const auto t0 = Clock::time_point{} + std::chrono::hours(1);
    std::vector<std::string> told;
    for (const auto& s : c.steps) {
      const auto now = t0 + std::chrono::milliseconds(s.at_ms);
      const auto r = s.close ? episodes.Close(now, {s.ring, s.queue}) : episodes.Observe(now, {s.ring, s.queue});
      // Most sightings say nothing, which is the point: without a change of state there must be no
      // line.
      if (!r) continue;
      std::string line = (r->ended ? "end " : "start ") + std::to_string(r->dropped.ring) + "+" + std::to_string(r->dropped.queue);
      if (r->ended) {
        line += " in " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(r->lasted).count()) + " ms";
      }
      told.push_back(line);
    }
    EXPECT_EQ(told, c.told);
  }
}

// The writer stands for the device's callback, which must not wait for a slow consumer. When the
// queue is full its oldest items make way for new ones, and the test accounts for every byte:
// either still queued or counted as evicted.
TEST(CaptureFeed, AConsumerThatNeverReadsNeverHoldsUpTheWriter) {
  kelvoran::testing::LogCapture log;
  auto source = std::make_shared<AudioQueue>(CaptureStream::kSourceCapacity);
  constexpr std::size_t kWrites = 200, kPiece = 640;
  CaptureFeed feed(source, kSessionFormat, kWrites * kPiece);  // the ring holds it all: nothing is refused
  std::vector<std::uint8_t> written;
  for (std::size_t i = 0; i < kWrites; ++i) {
    // Going on from the samples already written numbers the whole stream. 200 pieces of 320
    // samples are 64000 numbers, below the wrap at 65536, so a match of the tail below cannot come
    // from an earlier stretch.
    const auto piece = Samples(written.size() / 2, kPiece);
    feed.Write(piece.data(), piece.size());
    written.insert(written.end(), piece.begin(), piece.end());
    // The first pieces become items of their own, so that the queue overflows.
    if (i < CaptureStream::kSourceCapacity) {
      // Waits until the worker has turned this piece into its own item. Without the wait it could
      // gather many pieces into one item, and the queue might never overflow.
      ASSERT_TRUE(Eventually([&] { return source->Size() > i; }));
    }
  }
  feed.Finish();

  // Nobody read: the oldest items were dropped; the queue holds the newest, up to the last byte written.
  std::vector<std::uint8_t> queued;
  std::size_t items = 0;
  // TryPop and not Drain, because the test has not closed the queue and a blocking pop could wait
  // for ever once it is empty.
  while (auto item = source->TryPop()) {
    ASSERT_FALSE(item->IsError());
    queued.insert(queued.end(), item->chunk->begin(), item->chunk->end());
    ++items;
  }
  EXPECT_EQ(items, CaptureStream::kSourceCapacity);
  // Proves that something was dropped, and keeps the step back from the end of `written` within
  // its bounds.
  ASSERT_LT(queued.size(), written.size());
  EXPECT_TRUE(std::equal(queued.begin(), queued.end(), written.end() - static_cast<std::ptrdiff_t>(queued.size())));
  const auto dropped = feed.Dropped();
  EXPECT_EQ(dropped.refused_bytes, 0u);
  EXPECT_EQ(dropped.evicted_bytes, written.size() - queued.size());
  // Told of per episode, not per drop: the totals of the episodes' last lines add up to what was dropped.
  std::size_t ended = 0, reported = 0;
  const std::regex overrun("Capture overrun: dropped ([0-9]+) bytes of audio");
  for (const auto& line : log.Lines()) {
    if (std::smatch m; std::regex_search(line, m, overrun)) {
      ++ended;
      reported += std::stoul(m[1]);
    }
  }
  EXPECT_EQ(reported, dropped.evicted_bytes) << log.All();
  EXPECT_GE(ended, 1u);
  // An episode that is first noticed as the feed finishes has an end line but no start line, so
  // starts may be fewer than ends but not more.
  EXPECT_LE(static_cast<std::size_t>(log.Count("Capture overrun: dropping audio")), ended) << log.All();
  EXPECT_LT(ended + log.Count("Capture overrun: dropping audio"), 190u) << "a line per drop";
}

TEST(CaptureFeed, AFailureComesOnceAfterTheAudioEvenOnAFullQueue) {
  const struct {
    const char* name;
    bool read;
    std::size_t writes;
  } cases[] = {
      {"a consumer that reads", true, 5},  // fewer items than the queue holds: nothing is dropped
      {"a consumer that never reads", false, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = std::make_shared<AudioQueue>(CaptureStream::kSourceCapacity);
    // The idle consumer returns an empty list at once. The other one pops until the source is
    // closed further down, so its result can be fetched only after that.
    auto read = std::async(std::launch::async, [&] { return c.read ? Drain(source) : std::vector<AudioItem>{}; });
    std::size_t written = 0;
    {
      // The feed is finished and gone before the source is closed, so the audio and the error it
      // still had to pass on are in the queue by then.
      CaptureFeed feed(source, kSessionFormat);
      for (std::size_t i = 0; i < c.writes; ++i) {
        const auto piece = Samples(written / 2, 640);
        feed.Write(piece.data(), piece.size());
        written += piece.size();
        if (!c.read && i < CaptureStream::kSourceCapacity) {
          // As long as the queue has room, each piece is made to fill one place, so that it is
          // certain to be full when the error arrives.
          ASSERT_TRUE(Eventually([&] { return source->Size() > i; }));
        }
      }
      feed.Finish(Error("аудиоустройство перестало отвечать: Connection terminated"));
    }
    source->Close();
    const auto items = c.read ? read.get() : Drain(source);
    ASSERT_FALSE(items.empty());
    ASSERT_TRUE(items.back().IsError());
    EXPECT_EQ(items.back().error->Message(), "аудиоустройство перестало отвечать: Connection terminated");
    std::size_t audio = 0;
    // Stops before the last item, which was checked to be the error. An error anywhere earlier
    // would mean that it was told twice or overtook the audio.
    for (std::size_t i = 0; i + 1 < items.size(); ++i) {
      ASSERT_FALSE(items[i].IsError()) << i;
      audio += items[i].chunk->size();
    }
    if (c.read) {
      EXPECT_EQ(audio, written);
    } else {
      EXPECT_EQ(items.size(), CaptureStream::kSourceCapacity);  // the error took the oldest audio's place
    }
  }
}

// The losses must keep the frames aligned. Bytes 9 to 12 find no room, and byte 13 goes with them;
// when 14 to 20 arrive there is room again, but 14 to 16 belong to the broken frame and are
// dropped too, so audio resumes at 17. That makes 8 bytes refused, 9 to 16.
TEST(CaptureFeed, BytesThatFindTheRingFullAreDroppedInWholeFramesAndLogged) {
  kelvoran::testing::LogCapture log;
  auto source = std::make_shared<AudioQueue>(CaptureStream::kSourceCapacity);
  CaptureFeed feed(source, CaptureFormat{kFormatS16, 2, 16000, 0}, 8);  // 4-byte frames, a ring of two
  std::vector<std::uint8_t> stream(20);
  std::iota(stream.begin(), stream.end(), 1);  // frames 1-4, 5-8, 9-12, 13-16, 17-20
  // 13 bytes where 8 fit: two frames pass; the third, the fourth's first byte
  // and (with the next delivery) the rest of the fourth are dropped.
  feed.Write(stream.data(), 13);
  // Waiting for this item shows that the worker has emptied the ring. Otherwise the second
  // delivery could find it still full and lose the last frame as well.
  const auto first = source->PopUntil(std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first->chunk, Bytes({1, 2, 3, 4, 5, 6, 7, 8}));
  feed.Write(stream.data() + 13, 7);
  feed.Finish();
  source->Close();
  const auto rest = Drain(source);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(*rest[0].chunk, Bytes({17, 18, 19, 20}));
  EXPECT_EQ(feed.Dropped().refused_bytes, 8u);
  EXPECT_EQ(feed.Dropped().evicted_bytes, 0u);
  // Reported by the worker (in one line or two, as the worker's rounds fall).
  std::size_t reported = 0;
  const std::regex overrun("Capture overrun: dropped ([0-9]+) bytes of audio");
  for (const auto& line : log.Lines()) {
    if (std::smatch m; std::regex_search(line, m, overrun)) reported += std::stoul(m[1]);
  }
  EXPECT_EQ(reported, 8u) << log.All();
}

TEST(AudioRecorder, HeaderForSessionFormat) {
  // The first size is the whole file less the 8 bytes of the RIFF tag and the size itself: 44 +
  // 32000 - 8 = 32036. The second is the audio alone.
  const std::string h = AudioRecorder::Header(kSessionFormat, 32036, 32000);
  ASSERT_EQ(h.size(), 44u);
  // Each char goes through unsigned char first. Where plain char is signed, a byte of 0x80 or more
  // would otherwise be extended with ones and spoil the other half.
  auto u16 = [&](int at) { return static_cast<unsigned>(static_cast<unsigned char>(h[at]) | static_cast<unsigned char>(h[at + 1]) << 8); };
  auto u32 = [&](int at) { return u16(at) | u16(at + 2) << 16; };
  EXPECT_EQ(h.substr(0, 4), "RIFF");
  EXPECT_EQ(u32(4), 32036u);
  EXPECT_EQ(h.substr(8, 8), "WAVEfmt ");
  // Length of the fmt chunk, followed by the format tag, which is 1 for plain PCM.
  EXPECT_EQ(u32(16), 16u);
  EXPECT_EQ(u16(20), 1u);
  EXPECT_EQ(u16(22), 1u);        // channels
  EXPECT_EQ(u32(24), 16000u);    // rate
  // Follows from the fields around it: 16000 frames a second of 1 channel with 2 bytes make 32000,
  // and one frame is 2 bytes.
  EXPECT_EQ(u32(28), 32000u);    // byte rate
  EXPECT_EQ(u16(32), 2u);        // block align
  EXPECT_EQ(u16(34), 16u);       // bits
  EXPECT_EQ(h.substr(36, 4), "data");
  EXPECT_EQ(u32(40), 32000u);
  EXPECT_EQ(u16(34 + 0) , 16u);
  EXPECT_EQ(static_cast<unsigned char>(AudioRecorder::Header({kFormatS32, 2, 48000, 0}, 0, 0)[34]), 32);
}

// Reads a little-endian number; four bytes must exist from `at` on. The top byte is widened to 32
// unsigned bits before its shift, because as an int a value of 0x80 or more would run into the
// sign bit.
std::uint32_t Le32(const std::string& s, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8 |
                                    static_cast<unsigned char>(s[at + 2]) << 16 |
                                    static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24);
}

TEST(AudioRecorder, RecordsChunksSkipsErrorsAndCompletesTheHeader) {
  TempDir dir;
  const auto path = (dir.Path() / "rec.wav").string();
  kelvoran::testing::WriteFileText(path, std::string(100000, 'x'));  // replaced, not appended to
  auto source = std::make_shared<AudioQueue>(CaptureStream::kSourceCapacity);
  auto stream = std::make_shared<CaptureStream>(source);
  auto rec = AudioRecorder::New(kSessionFormat, stream, path);
  ASSERT_TRUE(rec.ok()) << rec.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The recording is private to its owner as soon as New returns, before any audio is written,
  // even though a file already stood at that path.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  (*rec)->Start();
  const auto dispose = stream->Connect();

  kelvoran::testing::LogCapture log;
  std::vector<std::uint8_t> a(16000, 7), b(16000, 9);
  source->Push(AudioItem::Chunk(a));
  source->Push(AudioItem::Failure(Error("нет звука")));
  source->Push(AudioItem::Chunk(b));
  // The count is the signal that both chunks have been written, so the file can be read while the
  // recorder is still running.
  ASSERT_TRUE(Eventually([&] { return (*rec)->DataBytesWritten() >= 32000; }));
  // Before Stop: the placeholder header, then the audio so far.
  std::string before = ReadFileText(path);
  EXPECT_EQ(Le32(before, 4), 0u);
  EXPECT_EQ(Le32(before, 40), 0u);
  EXPECT_EQ(before.size(), 32044u);

  // Ending the stream first closes the recorder's queue, so that Stop finds no more audio on its
  // way when it fills in the sizes.
  dispose();
  ASSERT_TRUE((*rec)->Stop().ok());
  const std::string after = ReadFileText(path);
  ASSERT_EQ(after.size(), 32044u);
  EXPECT_EQ(Le32(after, 4), 32036u);
  EXPECT_EQ(Le32(after, 40), 32000u);
  EXPECT_EQ(after.substr(44, 16000), std::string(16000, 7));
  EXPECT_EQ(after.substr(44 + 16000), std::string(16000, 9));
  // The failure between the two chunks leaves no trace in the file: the second chunk follows the
  // first directly, and the message goes to the log alone.
  EXPECT_TRUE(log.Contains("AudioRecorder: ошибка при получении аудио: нет звука"));
}

TEST(AudioRecorder, ARecordingWithoutAudioIsAHeaderAlone) {
  TempDir dir;
  const auto path = (dir.Path() / "empty.wav").string();
  auto source = std::make_shared<AudioQueue>(CaptureStream::kSourceCapacity);
  auto stream = std::make_shared<CaptureStream>(source);
  auto rec = AudioRecorder::New(kSessionFormat, stream, path);
  ASSERT_TRUE(rec.ok());
  (*rec)->Start();
  // The second pair of brackets calls the dispose function that Connect returns, so the stream
  // ends before any audio.
  stream->Connect()();
  ASSERT_TRUE((*rec)->Stop().ok());
  const auto text = ReadFileText(path);
  ASSERT_EQ(text.size(), 44u);
  // With no audio the size is just the rest of the header, 44 - 8 = 36.
  EXPECT_EQ(Le32(text, 4), 36u);
  EXPECT_EQ(Le32(text, 40), 0u);
}

TEST(AudioRecorder, AFileThatCannotBeCreatedIsAnError) {
  auto stream = std::make_shared<CaptureStream>(std::make_shared<AudioQueue>(1));
  auto rec = AudioRecorder::New(kSessionFormat, stream, "/nonexistent-dir/x.wav");
  ASSERT_FALSE(rec.ok());
  EXPECT_EQ(rec.error().Message(),
            "ошибка создания файла \"/nonexistent-dir/x.wav\": open /nonexistent-dir/x.wav: No such file or directory");
}

// A sound server in memory: its devices, and the captures it was asked for.
class FakeSoundServer final : public platform::SoundServer {
 public:
  // A capture the provider asked for, with its callbacks kept so that a test can deliver bytes or
  // report the device's death by calling them itself.
  struct Opened {
    std::string source;
    platform::SampleSpec spec;
    BytesCallback on_bytes;
    DeadCallback on_dead;
  };
  // Lives outside the server object because each connection makes a new FakeSoundServer, and all
  // of them must share one list of devices and captures. The mutex guards `captures` and
  // `connections`; the device list is read without it, so a test changes it between calls to the
  // provider.
  struct State {
    platform::SoundDevices devices;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::shared_ptr<Opened>> captures;
    int connections = 0;
  };

  explicit FakeSoundServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  Result<platform::SoundDevices> ListDevices() override { return state_->devices; }
  Result<std::unique_ptr<platform::SoundCapture>> Capture(const std::string& source, platform::SampleSpec spec,
                                                          BytesCallback on_bytes, DeadCallback on_dead) override {
    std::lock_guard lock(state_->mu);
    // Held by shared pointer, so an entry a test has picked up stays valid when the vector grows
    // for a later capture.
    state_->captures.push_back(std::make_shared<Opened>(Opened{source, spec, std::move(on_bytes), std::move(on_dead)}));
    state_->cv.notify_all();
    return std::unique_ptr<platform::SoundCapture>(std::make_unique<platform::SoundCapture>());
  }
  // Refusing to watch makes the provider manage without news of its devices, which the test of a
  // dying device relies on.
  Status WatchDevices(ChangeCallback) override { return Error("not watched"); }

 private:
  std::shared_ptr<State> state_;
};

class ServerProviderTest : public ::testing::Test {
 protected:
  ServerProviderTest() {
    using platform::SampleFormat;
    state_->devices.sources = {{"mic.a", "Микрофон", false, {SampleFormat::kS16LE, 1, 44100}, ""},
                               {"mic.b", "Mic B", true, {SampleFormat::kF32LE, 2, 48000}, ""}};
    // The last field of a sink names its monitor, the source from which its playback is recorded.
    // The second sink has an unknown format, to show that such a device is still listed.
    state_->devices.sinks = {{"out.a", "Speakers", true, {SampleFormat::kS24LE, 2, 48000}, "out.a.monitor"},
                             {"out.b", "Odd", false, {SampleFormat::kUnknown, 6, 96000}, "out.b.monitor"}};
  }
  SoundServerAudioProvider::Connector Connector() {
    // Holds its own reference to the state, so a connection made late by another thread does not
    // depend on the fixture.
    return [state = state_](std::stop_token) -> Result<std::unique_ptr<platform::SoundServer>> {
      std::lock_guard lock(state->mu);
      ++state->connections;
      return std::unique_ptr<platform::SoundServer>(std::make_unique<FakeSoundServer>(state));
    };
  }
  // Waits up to 10 s for the provider to open a capture and returns the newest one. It returns
  // null when none came, so callers have to check.
  std::shared_ptr<FakeSoundServer::Opened> WaitForCapture() {
    std::unique_lock lock(state_->mu);
    state_->cv.wait_for(lock, 10s, [&] { return !state_->captures.empty(); });
    return state_->captures.empty() ? nullptr : state_->captures.back();
  }

  std::shared_ptr<FakeSoundServer::State> state_ = std::make_shared<FakeSoundServer::State>();
};

TEST_F(ServerProviderTest, DevicesAreTheServersWithHexIdsTypeCodesAndDefaults) {
  SoundServerAudioProvider provider(Connector());
  EXPECT_EQ(*provider.GetAllInputDevices(), (std::vector<DeviceDispInfo>{{2, DeviceIdFromBytes("mic.a"), "Микрофон", false},
                                                                         {2, DeviceIdFromBytes("mic.b"), "Mic B", true}}));
  EXPECT_EQ(*provider.GetAllLoopbackDevices(), (std::vector<DeviceDispInfo>{{4, DeviceIdFromBytes("out.a"), "Speakers", true},
                                                                            {4, DeviceIdFromBytes("out.b"), "Odd", false}}));
  EXPECT_EQ(provider.GetDefaultInputDevice()->ID, DeviceIdFromBytes("mic.b"));
  EXPECT_EQ(provider.GetDefaultLoopbackDevice()->ID, DeviceIdFromBytes("out.a"));

  // A device by id and its format: in the list of its type only (every type but 2 is the playback list).
  struct Case {
    // The type picks the list that is searched. An id from the other list is not found, which the
    // last two cases try in both directions.
    std::uint32_t type;
    std::string name;
    std::string display;                  // empty: not in that list
    CaptureFormat format;
  };
  const std::vector<Case> cases{
      {2, "mic.a", "Микрофон", {kFormatS16, 1, 44100, 0}},
      {2, "mic.b", "Mic B", {kFormatF32, 2, 48000, 0}},
      {4, "out.a", "Speakers", {kFormatS24, 2, 48000, 0}},
      {1, "out.b", "Odd", {kFormatUnknown, 6, 96000, 0}},
      {2, "out.a", "", {}},
      {4, "mic.a", "", {}},
  };
  for (const auto& c : cases) {
    const auto device = provider.GetDeviceByID(c.type, DeviceIdFromBytes(c.name));
    const auto formats = provider.GetDeviceDataFormats(c.type, DeviceIdFromBytes(c.name));
    if (c.display.empty()) {
      EXPECT_EQ(device.error().Message(), "устройство не найдено") << c.name;
      EXPECT_EQ(formats.error().Message(), "устройство не найдено") << c.name;
      continue;
    }
    ASSERT_TRUE(device.ok() && formats.ok()) << c.name;
    EXPECT_EQ(device->Name, c.display);
    EXPECT_EQ(device->Type, c.type);
    EXPECT_EQ(*formats, std::vector<CaptureFormat>{c.format}) << c.name;
  }

  // The same provider has just named mic.b as the default, so it must ask the server anew on this
  // call and not answer from an earlier list.
  state_->devices.sources[1].is_default = false;  // the server's default is no input
  EXPECT_EQ(provider.GetDefaultInputDevice().error().Message(), "устройство по умолчанию не найдено");
}

TEST_F(ServerProviderTest, AnEnumerationThatTakesLongerThanThreeSecondsFails) {
  kelvoran::testing::LogCapture log;
  auto release = std::make_shared<std::promise<void>>();
  // A shared future, because the connector below has to be copyable and a plain future is not.
  auto released = release->get_future().share();
  SoundServerAudioProvider provider([released](std::stop_token) -> Result<std::unique_ptr<platform::SoundServer>> {
    released.wait();
    return Error("the server went away");
  });
  const auto inputs = provider.GetAllInputDevices();
  // Done before the assertions, so that the waiting connector is let go even when one of them ends
  // the test early.
  release->set_value();  // the late answer is dropped
  ASSERT_FALSE(inputs.ok());
  EXPECT_EQ(inputs.error().Message(), "audio device enumeration timeout");
  EXPECT_TRUE(log.Contains("Audio device enumeration timed out after 3 seconds")) << log.All();
}

TEST_F(ServerProviderTest, AStreamCarriesTheServersBytesAndOpensItsDeviceAgainAfterItDied) {
  SoundServerAudioProvider provider(Connector());
  std::stop_source stop;
  // A loopback device is captured through its sink's monitor, in the stream's format.
  auto stream = provider.GetAudioObservable(stop.get_token(), DeviceIdFromBytes("out.a"), kSessionFormat);
  std::mutex mu;
  std::vector<DevicePresence> news;
  // Registered before Connect, so that no change of presence can slip by. The list has a lock of
  // its own because the provider may call from another thread.
  stream->OnDevicePresence([&](const DevicePresence& p) {
    std::lock_guard lock(mu);
    news.push_back(p);
  });
  auto queue = stream->Subscribe();
  stream->Connect();
  const auto capture = WaitForCapture();
  ASSERT_NE(capture, nullptr);
  EXPECT_EQ(capture->source, "out.a.monitor");
  EXPECT_EQ(capture->spec, (platform::SampleSpec{platform::SampleFormat::kS16LE, 1, 16000}));

  const std::vector<std::uint8_t> bytes{1, 2, 3, 4, 5, 6};
  capture->on_bytes(bytes.data(), bytes.size());
  auto first = queue->PopUntil(std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(first && first->chunk);
  EXPECT_EQ(*first->chunk, bytes);
  // The device dies; the server (which tells nothing of its devices) still lists it: opened again.
  capture->on_dead("Connection terminated");
  ASSERT_TRUE(kelvoran::testing::Eventually([&] {
    std::lock_guard lock(state_->mu);
    return state_->captures.size() == 2;
  }));
  EXPECT_EQ(state_->captures[1]->source, "out.a.monitor");
  const std::vector<std::uint8_t> more{7, 8, 9, 10};
  state_->captures[1]->on_bytes(more.data(), more.size());
  std::optional<AudioItem> next;
  // Chunks other than the new bytes, such as silence filling the gap while the device was away,
  // may come first and are skipped. The loop also ends on an error or after 10 s without an item,
  // and the assertion below tells these apart from success.
  while ((next = queue->PopUntil(std::chrono::steady_clock::now() + 10s)) && next->chunk && *next->chunk != more) {
  }
  ASSERT_TRUE(next && next->chunk);
  std::lock_guard lock(mu);
  // Exactly one loss and one return: attempts to open the device again must not each make news.
  ASSERT_EQ(news.size(), 2u);
  EXPECT_FALSE(news[0].present);
  EXPECT_EQ(news[0].reason, "аудиоустройство «Speakers» отключено — запись продолжится, когда оно вернётся");
  EXPECT_TRUE(news[1].present);
}

TEST_F(ServerProviderTest, AnUnknownDeviceOrAFailedConnectionGivesOneErrorThenTheEnd) {
  kelvoran::testing::LogCapture log;
  struct Case {
    std::string what;
    SoundServerAudioProvider::Connector connect;
    std::string error;
    bool logged;  // "Audio context: <error>"
  };
  const std::vector<Case> cases{
      {"unknown device", Connector(), "устройство не найдено", false},
      {"no server",
       [](std::stop_token) -> Result<std::unique_ptr<platform::SoundServer>> {
         return Error("cannot connect to the sound server: Connection refused");
       },
       "cannot connect to the sound server: Connection refused", true},
  };
  for (const auto& c : cases) {
    SoundServerAudioProvider provider(c.connect);
    std::stop_source stop;
    // No device in the fixture has this id. In the second case it does not matter, as the
    // connection fails before a device could be looked up.
    auto stream = provider.GetAudioObservable(stop.get_token(), "deadbeef", kSessionFormat);
    auto queue = stream->Subscribe();
    stream->Connect();
    std::vector<AudioItem> items;
    while (auto item = queue->PopUntil(std::chrono::steady_clock::now() + 10s)) items.push_back(std::move(*item));
    // Just one item shows both halves of the rule: the error came, and nothing followed it before
    // the queue ended.
    ASSERT_EQ(items.size(), 1u) << c.what;
    ASSERT_TRUE(items[0].IsError()) << c.what;
    EXPECT_EQ(items[0].error->Message(), c.error) << c.what;
    // Only the failed connection is logged with this prefix; an unknown device is told to the
    // subscriber alone. The log spans both cases, but their texts differ, so one cannot stand in
    // for the other.
    EXPECT_EQ(log.Contains("Audio context: " + c.error), c.logged) << c.what << "\n" << log.All();
  }
  EXPECT_TRUE(log.Contains("Audio context: connecting to the sound server")) << log.All();
  EXPECT_TRUE(log.Contains("Audio context: connected")) << log.All();
}

// A provider whose streams are driven by the test.
class FakeProvider final : public AudioProvider {
 public:
  Result<std::vector<DeviceDispInfo>> GetAllInputDevices() override { return std::vector<DeviceDispInfo>{}; }
  Result<std::vector<DeviceDispInfo>> GetAllLoopbackDevices() override { return std::vector<DeviceDispInfo>{}; }
  // Keeps the stream's source queue and stop token, so that a test can push audio as the device
  // would and see whether the session cancelled its capture. The requested format is ignored.
  std::shared_ptr<CaptureStream> GetAudioObservable(std::stop_token token, const std::string& id, CaptureFormat,
                                                    CaptureOptions = {}) override {
    auto source = std::make_shared<AudioQueue>(CaptureStream::kSourceCapacity);
    std::lock_guard lock(mu);
    opened.push_back({id, token, source});
    return std::make_shared<CaptureStream>(source);
  }
  Result<DeviceDispInfo> GetDefaultInputDevice() override { return Error(kDefaultDeviceNotFound); }
  Result<DeviceDispInfo> GetDefaultLoopbackDevice() override { return Error(kDefaultDeviceNotFound); }
  Result<DeviceDispInfo> GetDeviceByID(std::uint32_t, const std::string&) override { return Error(kDeviceNotFound); }
  Result<std::vector<CaptureFormat>> GetDeviceDataFormats(std::uint32_t, const std::string&) override {
    return Error(kDeviceNotFound);
  }

  // One capture that a session asked for. Entries are only added, so the newest session's is at
  // the back.
  struct Opened {
    std::string id;
    std::stop_token token;
    std::shared_ptr<AudioQueue> source;
  };
  std::mutex mu;
  std::vector<Opened> opened;
};

class SessionTest : public ::testing::Test {
 protected:
  // Makes a factory whose recognizers play back `script`, or take no audio when `stall` is set. It
  // notes the type it was asked for and refuses exactly "yandex", to stand for a recognizer that
  // cannot start. It holds a pointer to the fixture, and `last` follows the most recent recognizer
  // only.
  RecognizerFactory Factory(std::vector<RecognitionResult> script = {}, bool stall = false) {
    return [this, script, stall](const std::string& type, std::shared_ptr<CaptureStream> stream,
                                 const nlohmann::json&) -> Result<std::unique_ptr<Recognizer>> {
      types.push_back(type);
      if (type == "yandex") return Error("no token");
      last = std::make_shared<kelvoran::testing::ScriptRecord>();
      auto r = std::make_unique<ScriptedRecognizer>(std::move(stream), script, stall, last);
      return std::unique_ptr<Recognizer>(std::move(r));
    };
  }

  std::shared_ptr<FakeProvider> provider = std::make_shared<FakeProvider>();
  std::vector<std::string> types;
  std::shared_ptr<kelvoran::testing::ScriptRecord> last;
};

TEST_F(SessionTest, ResultsReachTheCallbackInOrderWithTheSessionId) {
  RecognitionSessionManager m(provider, Factory({RecognitionResult::MakePartial("при"), RecognitionResult::MakePartial("привет"),
                                                 RecognitionResult::MakeFinalRefinement("Привет.")}));
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, RecognitionResult>> got;
  // Runs on a thread of the session, so it collects under the lock and wakes the test instead of
  // checking the results here.
  auto started = m.StartSession("local", "7269675f6d6963", [&](auto id, auto result, auto error) {
    EXPECT_FALSE(error.has_value());
    std::lock_guard lock(mu);
    got.emplace_back(*id, *result);
    cv.notify_all();
  }, nlohmann::json::object());
  ASSERT_TRUE(started.ok()) << started.error().Message();
  EXPECT_TRUE(std::regex_match(started->id, std::regex("[0-9]+-[0-9a-f]{16}"))) << started->id;
  EXPECT_EQ(provider->opened.at(0).id, "7269675f6d6963");
  {
    std::unique_lock lock(mu);
    // The result of the wait is not used, because the size check that follows fails with a clearer
    // message after a timeout.
    cv.wait_for(lock, 5s, [&] { return got.size() == 3; });
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].first, started->id);
  EXPECT_EQ(got[1].second.partial.text, "привет");
  EXPECT_EQ(got[2].second.final_refinement.text, "Привет.");

  EXPECT_EQ(m.SessionCount(), 1u);
  m.StopSession("no-such-id");  // nothing happens
  EXPECT_EQ(m.SessionCount(), 1u);
  m.StopSession(started->id);
  EXPECT_EQ(m.SessionCount(), 0u);
  EXPECT_TRUE(provider->opened[0].token.stop_requested());  // the capture was cancelled
  started->stop();                                          // already stopped: nothing more
  // Stopped once, although both StopSession and the session's own stop function were called.
  EXPECT_EQ(last->stops.load(), 1);
}

TEST_F(SessionTest, RecognizerTypesAndInitialisationErrors) {
  RecognitionSessionManager m(provider, Factory());
  // The factory compares the type exactly, so these spellings get through where "yandex" would be
  // refused. The null callback shows that a session can run without anyone listening.
  for (const std::string type : {"local", "Yandex", "YANDEX", ""}) {
    auto s = m.StartSession(type, "00", nullptr, nlohmann::json::object());
    ASSERT_TRUE(s.ok()) << type;
  }
  auto cloud = m.StartSession("yandex", "00", nullptr, nlohmann::json::object());
  ASSERT_FALSE(cloud.ok());
  EXPECT_EQ(cloud.error().Message(), "ошибка инициализации YandexRecognizer: no token");
  // The capture is opened before the recognizer is made, so a recognizer that fails to start must
  // lead to its cancellation.
  EXPECT_TRUE(provider->opened.back().token.stop_requested());  // nothing stays running
  m.StopAllSessions();
  EXPECT_EQ(m.SessionCount(), 0u);
  m.StopAllSessions();  // with no sessions: nothing

  // The program's factory: each recognizer checks its options before anything else.
  RecognitionSessionManager plain(provider, StandardRecognizerFactory());
  auto local = plain.StartSession("local", "00", nullptr, nlohmann::json::object());
  ASSERT_FALSE(local.ok());
  EXPECT_EQ(local.error().Message(), "ошибка инициализации LocalRecognizer: languages обязателен");
  auto y = plain.StartSession("yandex", "00", nullptr, nlohmann::json::object());
  EXPECT_EQ(y.error().Message(), "ошибка инициализации YandexRecognizer: token обязателен");
}

TEST_F(SessionTest, TheFileOptionRecordsWhatTheStreamDelivered) {
  TempDir dir;
  RecognitionSessionManager m(provider, Factory());
  const auto wav = (dir.Path() / "s.wav").string();
  // Options that record nothing.
  for (const auto& opts : {nlohmann::json::object(), nlohmann::json{{"file", ""}}, nlohmann::json{{"file", 5}}}) {
    // No file option, an empty name and a value that is not a string all start a session as usual,
    // without a recording and without an error.
    ASSERT_TRUE(m.StartSession("local", "00", nullptr, opts).ok());
  }
  m.StopAllSessions();
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));

  auto s = m.StartSession("local", "00", nullptr, nlohmann::json{{"file", wav}});
  ASSERT_TRUE(s.ok());
  auto source = provider->opened.back().source;
  std::vector<std::uint8_t> delivered;
  for (int i = 0; i < 20; ++i) {
    // Each chunk is filled with its own number, so a lost, repeated or swapped chunk changes the
    // bytes.
    std::vector<std::uint8_t> chunk(640, static_cast<std::uint8_t>(i));
    delivered.insert(delivered.end(), chunk.begin(), chunk.end());
    source->Push(AudioItem::Chunk(chunk));
  }
  // Waits for the recognizer to have it all before stopping, since a stop may discard audio still
  // on its way.
  EXPECT_TRUE(Eventually([&] { return last->Bytes().size() >= delivered.size(); }));
  m.StopSession(s->id);
  EXPECT_EQ(last->Bytes(), delivered);
  const std::string file = ReadFileText(wav);
  // Read straight after StopSession, so the recording must be complete, sizes included, by the
  // time that call returns.
  ASSERT_EQ(file.size(), 44 + delivered.size());
  EXPECT_EQ(Le32(file, 40), delivered.size());
  EXPECT_EQ(file.substr(44), std::string(delivered.begin(), delivered.end()));

  auto bad = m.StartSession("local", "00", nullptr, nlohmann::json{{"file", "/nonexistent-dir/x.wav"}});
  ASSERT_FALSE(bad.ok());
  // rfind with position 0 tests for a prefix; the rest of the message is the system's reason.
  EXPECT_EQ(bad.error().Message().rfind("ошибка инициализации AudioRecorder: ошибка создания файла", 0), 0u);
  // `last` is now the recognizer of the refused session. It was created before the recorder
  // failed, so the manager has to stop it on the way out.
  EXPECT_EQ(last->stops.load(), 1);  // the recognizer was stopped
}

TEST_F(SessionTest, StoppingASessionWhoseConsumerStalledReturnsPromptly) {
  RecognitionSessionManager m(provider, Factory({}, /*stall=*/true));
  TempDir dir;
  auto s = m.StartSession("local", "00", nullptr, nlohmann::json{{"file", (dir.Path() / "x.wav").string()}});
  ASSERT_TRUE(s.ok());
  auto source = provider->opened.back().source;
  // Fill everything: the stalled recognizer blocks the forwarding, the source queue fills up.
  std::atomic<bool> producing = true;
  std::thread producer([&] {
    while (producing) {
      // Blocks while the queue is full. The session's token is passed along, so cancelling the
      // capture makes the push give up and ends this thread.
      if (!source->Push(AudioItem::Chunk(std::vector<std::uint8_t>(640, 1)), provider->opened.back().token)) break;
    }
  });
  // Time for the queues to fill, so that the stop meets a forwarding that is truly stuck.
  std::this_thread::sleep_for(100ms);
  // Stopped from another thread, so that a stop that hangs shows as a failed wait after 5 s.
  auto stopped = std::async(std::launch::async, [&] { m.StopSession(s->id); });
  EXPECT_EQ(stopped.wait_for(5s), std::future_status::ready);
  producing = false;
  source->Close();
  producer.join();
}

TEST_F(SessionTest, ADeviceThatFailsIsReportedOnceAndEndsTheSession) {
  RecognitionSessionManager m(provider, Factory({RecognitionResult::MakePartial("до")}));
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::tuple<std::optional<std::string>, std::optional<RecognitionResult>, std::optional<std::string>>> calls;
  auto started = m.StartSession("local", "mic", [&](auto id, auto result, auto error) {
    std::lock_guard lock(mu);
    calls.emplace_back(id, result, error ? std::optional<std::string>(error->Message()) : std::nullopt);
    cv.notify_all();
  }, nlohmann::json::object());
  ASSERT_TRUE(started.ok());
  std::unique_lock lock(mu);
  // The first result is awaited before the device fails, which fixes the order of the two calls.
  ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return calls.size() >= 1; }));
  {
    std::lock_guard opened(provider->mu);
    ASSERT_EQ(provider->opened.size(), 1u);
    provider->opened[0].source->Push(AudioItem::Failure(Error("аудиоустройство перестало отвечать: No such entity")));
  }
  ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return calls.size() >= 2; }));
  // The callback needs this mutex. Releasing it while polling lets an unwanted third call get in
  // and be counted below.
  lock.unlock();
  // Stopped by the manager itself: out of the registry, then its capture cancelled.
  const auto stopped = [&] { return m.SessionCount() == 0 && provider->opened[0].token.stop_requested(); };
  EXPECT_TRUE(Eventually(stopped));
  EXPECT_EQ(m.SessionCount(), 0u);
  EXPECT_TRUE(provider->opened[0].token.stop_requested());
  lock.lock();
  ASSERT_EQ(calls.size(), 2u);  // the result, then the error; nothing after the stop
  EXPECT_EQ(std::get<1>(calls[0]), RecognitionResult::MakePartial("до"));
  EXPECT_EQ(std::get<0>(calls[1]), started->id);
  EXPECT_FALSE(std::get<1>(calls[1]).has_value());
  EXPECT_EQ(std::get<2>(calls[1]), "аудиоустройство перестало отвечать: No such entity");
}

TEST_F(SessionTest, SessionIdsAreUnique) {
  std::set<std::string> ids;
  // The set swallows repeats, so any two equal ids among those made in quick succession leave
  // fewer than 1000.
  for (int i = 0; i < 1000; ++i) ids.insert(RecognitionSessionManager::NewSessionId());
  EXPECT_EQ(ids.size(), 1000u);
}

}  // namespace
}  // namespace kelvoran::audio

namespace kelvoran::audio {
namespace {

// Sound as (level in dBFS or none for digital silence, milliseconds) pieces;
// white noise at the level. Where the detector says quiet (true) or sound (false).
std::vector<std::pair<int, bool>> QuietChanges(const std::vector<std::pair<std::optional<double>, int>>& pieces) {
  QuietDetector detector;
  std::vector<std::pair<int, bool>> changes;
  // A fixed seed gives the same noise in every run, so the expected times can be exact.
  std::uint32_t seed = 99;
  int at = 0;
  for (const auto& [db, ms] : pieces) {
    // Noise spread evenly between -A and A has an effective level of A divided by the root of 3,
    // hence the factor. At -20 dBFS that gives 32768 * 0.1 * 1.732, about 5676. Levels above
    // roughly -4.8 dBFS would no longer fit into 16 bits.
    const double amplitude = db ? 32768.0 * std::pow(10.0, *db / 20) * std::sqrt(3.0) : 0;
    // Frames are 10 ms long and `at` is the start of the current one. Lengths should be multiples
    // of 10, since a remainder is left out.
    for (int f = 0; f < ms / 10; ++f, at += 10) {
      std::int16_t frame[QuietDetector::kFrameSamples];
      for (auto& v : frame) {
        // A linear congruential generator that relies on unsigned wrap-around. The lowest 8 bits,
        // the least random ones, are discarded, and the other 24 are scaled to the range from -1
        // up to 1.
        seed = seed * 1664525u + 1013904223u;
        v = static_cast<std::int16_t>(amplitude * (static_cast<double>(seed >> 8) / (1 << 24) * 2 - 1));
      }
      if (const auto change = detector.Add(frame)) changes.emplace_back(at, *change);
    }
  }
  return changes;
}

TEST(QuietDetector, SoundEndsTheQuietAtOnceAndAHundredMillisecondsWithoutItBeginsIt) {
  using Pieces = std::vector<std::pair<std::optional<double>, int>>;
  struct Case {
    const char* name;
    Pieces pieces;
    // Times are the start of the frame that brought the change. A burst that ends at 800 ms is
    // followed by ten frames without sound, the tenth starting at 890. Hiss that counts as sound
    // for its first quarter second is first ignored in the frame at 240, so quiet comes at 330.
    // The detector starts out quiet, so steady quiet gives no change.
    std::vector<std::pair<int, bool>> changes;
  };
  const std::vector<Case> cases = {
      {"a burst in digital silence", {{std::nullopt, 500}, {-20.0, 300}, {std::nullopt, 500}}, {{500, false}, {890, true}}},
      {"a pause inside a phrase shorter than 100 ms", {{std::nullopt, 200}, {-20.0, 300}, {std::nullopt, 60}, {-20.0, 300}, {std::nullopt, 300}},
       {{200, false}, {950, true}}},
      // Until the room has been heard for a quarter second its hiss counts as sound.
      {"a room's hiss louder than -50 dBFS is no sound once heard; speech over it is",
       {{-42.0, 1000}, {-15.0, 300}, {-42.0, 500}}, {{0, false}, {330, true}, {1000, false}, {1390, true}}},
      {"speech from the first moment, then the room", {{-20.0, 300}, {-60.0, 500}}, {{0, false}, {390, true}}},
      {"a long phrase over a loud room: the room is the quietest of the last two seconds",
       {{-40.0, 3000}, {-10.0, 2500}, {-40.0, 300}}, {{0, false}, {330, true}, {3000, false}, {5590, true}}},
      {"quiet below -50 dBFS stays quiet", {{-58.0, 2000}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QuietChanges(c.pieces), c.changes);
  }
}

// A session that reports its levels tells at once when its sound starts and
// stops, between the five reports a second.
TEST_F(SessionTest, LevelsComeFiveTimesASecondAndAtOnceWhenTheSoundStartsOrStops) {
  RecognitionSessionManager m(provider, Factory());
  std::mutex mu;
  std::vector<std::pair<double, bool>> levels;
  // The last argument receives the levels: session id, level in dBFS, and whether the sound is
  // quiet at that moment.
  auto started = m.StartSession("local", "mic", nullptr, nlohmann::json::object(), [&](const std::string&, double db, bool quiet) {
    std::lock_guard lock(mu);
    levels.emplace_back(db, quiet);
  });
  ASSERT_TRUE(started.ok());
  // Samples alternate between plus and minus the amplitude, so the effective level equals the
  // amplitude: 3277 / 32768 is 0.1, or -20 dBFS. They are packed low byte first, as the session
  // format expects.
  auto chunk = [](std::size_t samples, std::int16_t amplitude) {
    std::vector<std::uint8_t> bytes(samples * 2);
    for (std::size_t i = 0; i < samples; ++i) {
      const auto v = static_cast<std::uint16_t>(i % 2 ? amplitude : -amplitude);
      bytes[2 * i] = static_cast<std::uint8_t>(v & 0xff);
      bytes[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
    }
    return AudioItem::Chunk(std::move(bytes));
  };
  {
    std::lock_guard opened(provider->mu);
    ASSERT_EQ(provider->opened.size(), 1u);
    auto& source = provider->opened[0].source;
    source->Push(chunk(1600, 0));     // 100 ms of silence
    source->Push(chunk(800, 3277));   // 50 ms at -20 dBFS: sound begins
    source->Push(chunk(5600, 0));     // 350 ms of silence: quiet again after 100 of them
  }
  ASSERT_TRUE(kelvoran::testing::Eventually([&] {
    std::lock_guard lock(mu);
    // 500 ms of audio hold two full windows of 200 ms, and with the start and the end of the sound
    // that makes four reports. The last 100 ms fill no window.
    return levels.size() == 4;
  }));
  std::lock_guard lock(mu);
  EXPECT_FALSE(levels[0].second);  // at the sound's first 10 ms, 100 ms in
  // Sound fills 800 of the window's 3200 samples, a quarter of the energy, which lies 6 dB below
  // -20, so about -26 dBFS. Only 50 ms of silence have followed by then, so it does not count as
  // quiet yet.
  EXPECT_NEAR(levels[1].first, 10 * std::log10(800.0 / 3200) - 20, 0.5);  // the first window: 50 ms of sound in 200
  EXPECT_FALSE(levels[1].second);
  EXPECT_TRUE(levels[2].second);  // 100 ms after the sound, 250 ms in
  // This window, from 200 to 400 ms, is pure silence, whose level is reported as -90.
  EXPECT_EQ(levels[3], (std::pair<double, bool>{-90.0, true}));  // the second window
  m.StopSession(started->id);
}

// A far end of white noise and a microphone that hears it `delay_ms` later at
// half its level, fed in step: the estimate lands within a few ms of the
// truth at every delay it covers, and says nothing while the far end is quiet.
TEST(DelayEstimator, FindsTheDelayOfTheEchoAndNothingInQuiet) {
  for (const int delay_ms : {0, 30, 60, 120, 200, 300, 390}) {
    SCOPED_TRACE(std::to_string(delay_ms) + " ms");
    DelayEstimator estimator;
    std::uint32_t seed = 12345;
    // Four seconds at 16 samples a millisecond, so even the longest delay leaves more than three
    // and a half seconds of echo to compare.
    std::vector<std::int16_t> far(16000 * 4);
    for (auto& v : far) {
      seed = seed * 1664525u + 1013904223u;
      v = static_cast<std::int16_t>(static_cast<int>(seed >> 16) % 8000 - 4000);
    }
    const std::size_t delay = static_cast<std::size_t>(delay_ms) * 16;
    std::vector<std::int16_t> near(far.size(), 0);
    // The microphone hears nothing until the delay has passed, and then the far end at half
    // strength. 30 ms, for instance, shifts it by 480 samples.
    for (std::size_t i = delay; i < far.size(); ++i) near[i] = static_cast<std::int16_t>(far[i - delay] / 2);
    // Both signals go in together, 160 samples or 10 ms at a time, because the delay is measured
    // between frames added in the same call.
    for (std::size_t at = 0; at + 160 <= far.size(); at += 160) estimator.Add(far.data() + at, near.data() + at);
    ASSERT_TRUE(estimator.DelayMs().has_value());
    EXPECT_NEAR(*estimator.DelayMs(), delay_ms, 2);
  }
  DelayEstimator quiet;
  // The microphone has a faint constant signal but the far end has none, so there is no echo to
  // match. 400 frames are as much audio as in the runs above, so the missing estimate is not for
  // lack of input.
  std::vector<std::int16_t> silence(160, 0), hiss(160, 3);
  for (int i = 0; i < 400; ++i) quiet.Add(silence.data(), hiss.data());
  EXPECT_FALSE(quiet.DelayMs().has_value());
}

}  // namespace
}  // namespace kelvoran::audio
