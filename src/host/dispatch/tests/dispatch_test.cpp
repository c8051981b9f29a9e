/*
 * Checks the dispatch API with GoogleTest: main-queue order and the rule that main-queue blocks
 * run only inside a main loop, deadline order, stopping, surviving exceptions, sync from other
 * threads, the foreign-loop calls, timers, serial-queue exclusion and order, reentrant sync,
 * global-queue threads and the forked child. Main-loop tests drive the loop themselves with
 * runMain or runMainUntil, on the test thread, which has to be the process's initial thread.
 */
#include "dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "testsupport.h"

using namespace std::chrono_literals;
namespace d = kelto::host::dispatch;

namespace {

constexpr auto kPatience = 10s;  // generous bound so a loaded machine never fails a test

// Posts from another thread, then sleeps, to show nothing runs before runMainUntil starts the
// loop. order is written only on the main thread, so a plain vector is enough.
TEST(MainQueue, RunsBlocksInOrderOnlyWhileTheLoopRuns) {
  std::vector<int> order;
  std::atomic<bool> allOnMain{true};
  std::thread poster([&] {
    for (int i = 0; i < 3; ++i)
      d::mainQueue().async([&, i] {
        if (!d::isMainThread() || !d::mainQueue().isCurrent()) allOnMain = false;
        order.push_back(i);
      });
  });
  poster.join();
  // Gives any stray runner time to act, so the check below would catch a block run without a loop.
  std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(order.empty()) << "main-queue work ran without a running main loop";
  EXPECT_EQ(d::runMainUntil([&] { return order.size() == 3; }, kPatience), d::RunResult::done);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(allOnMain);
}

// c is posted last but runs first, because queued work precedes timers. b (10 ms) then runs before
// a (40 ms) by deadline.
TEST(MainQueue, TimedBlocksRunByDeadlineAfterQueuedWork) {
  std::vector<char> order;
  d::mainQueue().after(40ms, [&] { order.push_back('a'); });
  d::mainQueue().after(10ms, [&] { order.push_back('b'); });
  d::mainQueue().async([&] { order.push_back('c'); });
  d::runMainUntil([&] { return order.size() == 3; }, kPatience);
  EXPECT_EQ(order, (std::vector<char>{'c', 'b', 'a'}));
}

TEST(MainQueue, StopFromAnotherThreadEndsRunMain) {
  std::atomic<bool> running{false};
  // The block proves the loop is running, so stopMain() is called only while a loop exists. A stop
  // before that would be ignored.
  d::mainQueue().async([&] { running = true; });
  std::thread stopper([&] {
    while (!running) std::this_thread::sleep_for(1ms);
    d::stopMain();
  });
  EXPECT_EQ(d::runMain(), d::RunResult::stopped);
  stopper.join();
}

TEST(MainQueue, ThrowingBlockDoesNotStopTheLoop) {
  bool after = false;
  // The loop logs the exception and still runs the next block.
  d::mainQueue().async([] { throw std::runtime_error("boom"); });
  d::mainQueue().async([&] { after = true; });
  EXPECT_EQ(d::runMainUntil([&] { return after; }, kPatience), d::RunResult::done);
}

TEST(MainQueue, LoopRefusesToRunOffTheMainThread) {
  d::RunResult result = d::RunResult::done;
  // runMainFor is refused on a spawned thread before any loop work happens.
  std::thread([&] { result = d::runMainFor(1ms); }).join();
  EXPECT_EQ(result, d::RunResult::notMainThread);
}

TEST(MainQueue, SyncFromBackgroundWaitsForTheMainLoop) {
  std::atomic<bool> returned{false};
  bool ranOnMain = false;
  std::thread t([&] {
    // sync from a non-main thread posts the block and waits. It returns only once the loop below
    // runs it.
    d::mainQueue().sync([&] { ranOnMain = d::isMainThread(); });
    returned = true;
  });
  // done() is polled every 5 ms, so the loop notices returned even though no block is posted after
  // it flips.
  EXPECT_EQ(d::runMainUntil([&] { return returned.load(); }, kPatience), d::RunResult::done);
  t.join();
  EXPECT_TRUE(ranOnMain);
}

TEST(MainQueue, ForeignLoopDrivesWorkThroughPerformMainWork) {
  int ran = 0;
  d::mainQueue().async([&] { ++ran; });
  d::mainQueue().after(1h, [&] { ++ran; });
  // Runs the async block now and leaves the one-hour timer pending, so the answer is nearly an
  // hour.
  const auto next = d::performMainWork();
  EXPECT_EQ(ran, 1);
  ASSERT_TRUE(next.has_value());
  EXPECT_GT(*next, 50min);
  EXPECT_GE(d::mainWakeFd(), 0);
}

TEST(Timer, RepeatingTimerOnMainQueueFiresUntilInvalidated) {
  int fires = 0;
  auto timer = d::Timer::schedule(d::mainQueue(), 2ms, true, [&](d::Timer& t) {
    // Invalidating inside the third fire stops the re-arming.
    if (++fires == 3) t.invalidate();
  });
  d::runMainUntil([&] { return !timer->isValid(); }, kPatience);
  // Runs the loop a while longer to show no fourth fire comes after invalidation.
  d::runMainFor(20ms);
  EXPECT_EQ(fires, 3);
}

TEST(Timer, OneShotTimerFiresOnceAndIsThenInvalid) {
  std::atomic<int> fires{0};
  std::weak_ptr<d::Timer> weak;
  {
    // The scope ends right after scheduling, so only the queue's pending block keeps the timer
    // alive.
    auto timer = d::Timer::schedule(d::globalQueue(), 1ms, false, [&](d::Timer&) { ++fires; });
    weak = timer;
  }  // the queue holds the armed timer
  // The queue lets the timer go once it has fired; a late firing or release
  // on a loaded machine only makes the wait longer.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!weak.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  // Expired means the queue dropped its last reference after the single fire.
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(fires, 1);
}

TEST(SerialQueue, RunsOneBlockAtATimeInPostingOrder) {
  auto queue = d::makeSerialQueue("com.kelto.test.serial");
  constexpr int kPerThread = 500;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  // Only queue blocks push to these vectors, so without overlap they need no lock. Sorted vectors
  // show each poster's FIFO order.
  std::vector<int> seen[2];
  std::vector<std::thread> posters;
  for (int p = 0; p < 2; ++p)
    posters.emplace_back([&, p] {
      for (int i = 0; i < kPerThread; ++i)
        queue->async([&, p, i] {
          // The count is above zero on entry only if two blocks of the queue run at once.
          if (inside.fetch_add(1) != 0) overlapped = true;
          seen[p].push_back(i);
          inside.fetch_sub(1);
        });
    });
  for (auto& t : posters) t.join();
  // A no-op sync returns only after every earlier post has run, because the queue is FIFO.
  queue->sync([] {});
  EXPECT_FALSE(overlapped);
  for (auto& s : seen) {
    ASSERT_EQ(s.size(), static_cast<std::size_t>(kPerThread));
    EXPECT_TRUE(std::is_sorted(s.begin(), s.end()));
  }
}

TEST(SerialQueue, SyncFromItsOwnBlockRunsInline) {
  auto queue = d::makeSerialQueue("com.kelto.test.reentrant");
  bool inner = false;
  // The outer sync runs on a worker with the queue current. The inner sync sees isCurrent() and
  // runs inline instead of waiting on itself.
  queue->sync([&] { queue->sync([&] { inner = queue->isCurrent(); }); });
  EXPECT_TRUE(inner);
}

TEST(GlobalQueue, EveryPriorityRunsWorkOffTheMainThread) {
  for (auto priority : {d::Priority::high, d::Priority::normal, d::Priority::low, d::Priority::background}) {
    bool offMain = false;
    // isCurrent() confirms the global queue made itself current on a worker thread other than the
    // main one.
    d::globalQueue(priority).sync([&] { offMain = !d::isMainThread() && d::globalQueue(priority).isCurrent(); });
    EXPECT_TRUE(offMain);
  }
}

TEST(MainQueue, ForkedChildNeitherRunsTheParentsWorkNorLosesItsOwn) {
  std::atomic<int> parentBlocks{0};
  // Posted before the fork and left unrun in the parent until the end, so the child starts with it
  // still queued in the parent's memory.
  d::mainQueue().async([&] { ++parentBlocks; });
  const int rc = kelto::test::runInChild([&] {
    bool own = false;
    d::mainQueue().async([&] { own = true; });
    d::globalQueue().sync([] {});  // the pool works in the child too
    if (d::runMainUntil([&] { return own; }, kPatience) != d::RunResult::done) return 1;
    // The child returns 0 only if its own block ran and the parent's did not. parentBlocks here is
    // the child's copy, so a nonzero value means the inherited block ran in the child.
    return parentBlocks.load() == 0 ? 0 : 2;
  });
  EXPECT_EQ(rc, 0);
  // Back in the parent, its own pending block still runs once its loop runs.
  d::runMainUntil([&] { return parentBlocks == 1; }, kPatience);
  EXPECT_EQ(parentBlocks, 1);
}

}  // namespace
