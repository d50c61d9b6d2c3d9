/*
 * Tests the basic building blocks of the service: wrapped errors, value-or-error results, a
 * blocking channel, a group of stoppable workers and a pool of task threads. Calls that are meant
 * to block run on a second thread through std::async; the test then checks that the future is not
 * ready yet, or releases the call with a pop, a close or a stop request. Threads share counters
 * and channels with the test body by reference, so the body waits for them before it checks the
 * totals. The channel also serves as the blocking call inside the worker group tests.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "core/channel.hpp"
#include "core/error.hpp"
#include "core/result.hpp"
#include "core/task_pool.hpp"
#include "core/worker_group.hpp"
#include "support/eventually.hpp"

namespace kelvoran {
namespace {

using namespace std::chrono_literals;
using kelvoran::testing::Eventually;

// Wrap puts its text before the full message of the error it is given and keeps that error as the
// cause. The chain here runs top, mid, root, and the root has no cause.
TEST(Error, WrappingBuildsTheTextAndKeepsTheChain) {
  Error root = Error::FromErrno("open /x: ", ENOENT);
  Error mid = Error::Wrap("error reading settings file: ", root);
  Error top = Error::Wrap("error loading settings: ", mid);

  EXPECT_EQ(top.Message(), "error loading settings: error reading settings file: open /x: No such file or directory");
  ASSERT_NE(top.Cause(), nullptr);
  EXPECT_EQ(top.Cause()->Message(), mid.Message());
  EXPECT_EQ(top.Root().Message(), "open /x: No such file or directory");
  EXPECT_EQ(top.Root().Cause(), nullptr);
  // The code of the innermost system error is visible from the outside.
  EXPECT_EQ(top.Code(), std::errc::no_such_file_or_directory);
  // An error made from text alone carries an empty code, which converts to false.
  EXPECT_FALSE(Error("plain").Code());
}

TEST(Result, HoldsAValueOrAnError) {
  Result<int> good = 7;
  Result<int> bad = Error("boom");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "boom");
  // A Status made without arguments stands for success; assigning an Error makes it a failure.
  Status fine;
  Status failed = Error("no");
  EXPECT_TRUE(fine.ok());
  EXPECT_EQ(failed.error().Message(), "no");
}

TEST(Channel, BufferedKeepsOrderAndWaitsForRoom) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.Push(1));
  EXPECT_TRUE(ch.Push(2));
  EXPECT_FALSE(ch.TryPush(3));  // full

  auto pusher = std::async(std::launch::async, [&] { return ch.Push(3); });
  EXPECT_EQ(pusher.wait_for(50ms), std::future_status::timeout);  // waits for room
  // Taking 1 frees a slot and lets the waiting push finish. The 2 was queued before that, so 3
  // still comes out last.
  EXPECT_EQ(ch.Pop(), 1);
  EXPECT_TRUE(pusher.get());
  EXPECT_EQ(ch.Pop(), 2);
  EXPECT_EQ(ch.Pop(), 3);
}

TEST(Channel, BlockedCallsGiveUpWhenTheTokenIsCancelled) {
  Channel<int> full(1);
  ASSERT_TRUE(full.Push(1));
  std::stop_source push_stop;
  auto pusher = std::async(std::launch::async, [&] { return full.Push(2, push_stop.get_token()); });

  Channel<int> empty(1);
  std::stop_source pop_stop;
  auto popper = std::async(std::launch::async, [&] { return empty.Pop(pop_stop.get_token()); });

  // Gives both calls time to block, so that the stop requests have to wake them rather than be
  // noticed on entry.
  std::this_thread::sleep_for(20ms);
  push_stop.request_stop();
  pop_stop.request_stop();
  EXPECT_FALSE(pusher.get());
  EXPECT_EQ(popper.get(), std::nullopt);
  EXPECT_EQ(full.Size(), 1u);  // the cancelled push added nothing
}

TEST(Channel, CloseWakesWaitersAndDrainsWhatIsBuffered) {
  Channel<int> ch(4);
  // The loop ends at the first nullopt, so getting both 1 and 2 back means that closing let the
  // buffered items out before it ended the receiver.
  auto popper = std::async(std::launch::async, [&] {
    std::vector<int> got;
    while (auto v = ch.Pop()) got.push_back(*v);
    return got;
  });
  ch.Push(1);
  ch.Push(2);
  ch.Close();
  EXPECT_EQ(popper.get(), (std::vector<int>{1, 2}));
  EXPECT_FALSE(ch.Push(3));
  EXPECT_TRUE(ch.Closed());
}

TEST(Channel, HandOffReturnsOnlyOnceTheItemIsTaken) {
  Channel<int> ch(0);
  EXPECT_FALSE(ch.TryPush(1));  // nobody to hand it to
  auto pusher = std::async(std::launch::async, [&] { return ch.Push(7); });
  EXPECT_EQ(pusher.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(ch.Pop(), 7);
  EXPECT_TRUE(pusher.get());
}

TEST(Channel, CancelledHandOffTakesItsItemBack) {
  Channel<int> ch(0);
  std::stop_source stop;
  auto pusher = std::async(std::launch::async, [&] { return ch.Push(7, stop.get_token()); });
  std::this_thread::sleep_for(20ms);
  stop.request_stop();
  EXPECT_FALSE(pusher.get());
  EXPECT_EQ(ch.TryPop(), std::nullopt);  // never delivered after the sender gave up
  // The channel still works afterwards.
  auto again = std::async(std::launch::async, [&] { return ch.Push(8); });
  EXPECT_EQ(ch.Pop(), 8);
  EXPECT_TRUE(again.get());
}

TEST(Channel, PushDroppingOldestMakesRoomInsteadOfWaiting) {
  Channel<int> ch(2);
  auto popper = std::async(std::launch::async, [&] { return ch.Pop(); });
  std::optional<int> dropped;
  EXPECT_TRUE(ch.PushDroppingOldest(1, &dropped));
  EXPECT_EQ(popper.get(), 1);  // a waiting receiver is woken
  // The first item is gone by now, so 2 and 3 fill the two slots and nothing is dropped yet.
  EXPECT_TRUE(ch.PushDroppingOldest(2, &dropped));
  EXPECT_TRUE(ch.PushDroppingOldest(3, &dropped));
  EXPECT_EQ(dropped, std::nullopt);
  EXPECT_TRUE(ch.PushDroppingOldest(4, &dropped));  // full: the oldest makes room
  EXPECT_EQ(dropped, 2);
  // The buffer holds 3 and 4 here, so 5 pushes out 3. The second argument may be left out when the
  // dropped item is of no interest.
  EXPECT_TRUE(ch.PushDroppingOldest(5));
  EXPECT_EQ(ch.Pop(), 4);
  EXPECT_EQ(ch.Pop(), 5);
  // A hand-off channel has no buffer to drop from; a closed channel takes nothing.
  Channel<int> hand_off(0);
  EXPECT_FALSE(hand_off.PushDroppingOldest(1));
  ch.Close();
  EXPECT_FALSE(ch.PushDroppingOldest(6));
  EXPECT_EQ(ch.TryPop(), std::nullopt);
}

TEST(Channel, ManyProducersAndConsumersLoseNothing) {
  Channel<int> ch(3);
  constexpr int kProducers = 4, kPerProducer = 2000;
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  {
    WorkerGroup consumers;
    for (int c = 0; c < 3; ++c) {
      consumers.Go([&](std::stop_token) {
        while (auto v = ch.Pop()) {
          sum += *v;
          ++count;
        }
      });
    }
    {
      WorkerGroup producers;
      for (int p = 0; p < kProducers; ++p) {
        producers.Go([&, p](std::stop_token) {
          for (int i = 0; i < kPerProducer; ++i) ch.Push(p * kPerProducer + i);
        });
      }
      // The producers must be done before the channel closes: a closed channel refuses pushes, and
      // the totals would fall short.
      producers.Wait();
    }
    ch.Close();
    consumers.Wait();
  }
  // The producers push the numbers 0 to 7999 once each, so the count is 8000 and the sum 8000 *
  // 7999 / 2 = 31996000. A lost or doubled item would upset the count, the sum or both.
  const long n = kProducers * kPerProducer;
  EXPECT_EQ(count.load(), n);
  EXPECT_EQ(sum.load(), n * (n - 1) / 2);
}

TEST(WorkerGroup, StopReachesEveryWorkerAndTheDestructorJoins) {
  std::atomic<int> finished{0};
  {
    // Lives in an inner block so that its destructor, which stops the workers and waits for them,
    // has run before the counter is read.
    WorkerGroup group;
    for (int i = 0; i < 3; ++i) {
      group.Go([&](std::stop_token stop) {
        Channel<int> never(1);
        never.Pop(stop);  // blocks until the group stops
        ++finished;
      });
    }
  }
  EXPECT_EQ(finished.load(), 3);
}

TEST(WorkerGroup, ParentCancellationStopsTheGroup) {
  std::stop_source parent;
  WorkerGroup group(parent.get_token());
  std::promise<void> done;
  group.Go([&](std::stop_token stop) {
    Channel<int> never(1);
    never.Pop(stop);
    done.set_value();
  });
  parent.request_stop();
  // Checked while the group still exists: its destructor would stop the worker too, and then
  // nothing would be known about the parent.
  EXPECT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(group.StopRequested());
}

TEST(TaskPool, ABlockedTaskNeverHoldsUpAnotherAndIdleThreadsEnd) {
  TaskPool pool(1, 100ms);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> blocked{0};
  for (int i = 0; i < 3; ++i) {
    // Each task holds its own copy of the shared future, so a single set_value lets all three go.
    ASSERT_TRUE(pool.Post([&, released] {
      ++blocked;
      released.wait();
    }));
  }
  std::promise<void> ran;
  ASSERT_TRUE(pool.Post([&] { ran.set_value(); }));
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);  // three threads are stuck; a fourth ran it
  EXPECT_TRUE(Eventually([&] { return blocked.load() == 3; }));  // each took its own thread (it may start just after)
  EXPECT_GE(pool.Threads(), 4u);
  release.set_value();
  // Past the idle limit only the warm thread is left.
  EXPECT_TRUE(Eventually([&] { return pool.Threads() <= 1; }));
  // The wait above would also accept zero threads; this check makes sure that the last one was
  // kept.
  EXPECT_EQ(pool.Threads(), 1u);
}

TEST(TaskPool, StopRunsWhatWasPostedAndRefusesMore) {
  std::atomic<int> ran{0};
  TaskPool pool(2);
  for (int i = 0; i < 100; ++i) {
    pool.Post([&] {
      // Slows the tasks down so that many are still queued when Stop is called and has to let them
      // run.
      std::this_thread::sleep_for(100us);
      ++ran;
    });
  }
  pool.Stop();
  EXPECT_EQ(ran.load(), 100);
  EXPECT_EQ(pool.Threads(), 0u);
  EXPECT_FALSE(pool.Post([&] { ++ran; }));
  EXPECT_EQ(ran.load(), 100);
}

}  // namespace
}  // namespace kelvoran
