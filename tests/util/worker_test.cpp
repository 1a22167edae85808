/*
 * Runs real threads through a worker slot and checks that stopping or restarting signals the old
 * worker and waits for its end. The other tests cover thread names and a hand-driven clock. Values
 * written by a thread are read after it has been joined, or are atomic.
 */
#include "util/worker.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "util/clock.hpp"
#include "util/thread.hpp"

namespace tq {
namespace {

TEST(WorkerSlot, StopSetsFlagJoinsAndInstallsAFreshFlag) {
  WorkerSlot slot;
  std::atomic<int> ticks{0};
  StopFlagPtr seen;
  slot.start("tarnquill-test-worker", [&](StopFlagPtr f) {
    seen = f;
    while (!f->wait_for(5)) ++ticks;
  });
  while (ticks.load() < 2) std::this_thread::yield();
  EXPECT_TRUE(slot.running());
  // Taken before the stop, which swaps in a new flag; afterwards slot.flag() would no longer be
  // the one this worker was given.
  auto before = slot.flag();
  slot.stop();
  EXPECT_FALSE(slot.running());
  EXPECT_TRUE(before->stop_requested());
  EXPECT_TRUE(seen->stop_requested());
  // A flag left set would end the next worker at once.
  EXPECT_FALSE(slot.flag()->stop_requested());
  slot.stop();  // idle stop is harmless
}

TEST(WorkerSlot, StopWakesALongSleep) {
  WorkerSlot slot;
  std::atomic<bool> woke{false}, sleeping{false};
  slot.start("tarnquill-sleeper", [&](StopFlagPtr f) {
    sleeping = true;
    system_clock().sleep_for(60'000, f.get());
    woke = true;
  });
  // Stop must land inside the sleep, not before it starts.
  while (!sleeping.load()) std::this_thread::yield();
  // sleeping is set just before the call, so this pause gives the worker time to get into the
  // sleep itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto t0 = mono_ms();
  slot.stop();
  EXPECT_TRUE(woke.load());
  // The sleep would last 60 s, so ending within 5 s shows that the stop cut it short.
  EXPECT_LT(mono_ms() - t0, 5'000);
}

TEST(WorkerSlot, ConcurrentStartsLeaveOneWorker) {
  WorkerSlot slot;
  std::atomic<int> live{0};
  auto body = [&](StopFlagPtr f) {
    ++live;
    // A worker that was replaced but never stopped would sit here for 60 s and keep live above
    // zero at the final check.
    f->wait_for(60'000);
    --live;
  };
  std::vector<std::thread> starters;
  for (int t = 0; t < 4; ++t)
    starters.emplace_back([&] {
      // Four threads make 800 starts in all, and each must retire the worker before it, whichever
      // thread started that one.
      for (int i = 0; i < 200; ++i) slot.start("tarnquill-race", body);
    });
  for (auto& t : starters) t.join();
  EXPECT_TRUE(slot.running());
  slot.stop();
  EXPECT_EQ(live.load(), 0);  // no worker was left behind unjoined
}

TEST(Thread, FullNameKeptKernelNameCut) {
  std::string full, kernel;
  auto t = spawn_named("tarnquill-incremental", [&] {
    full = current_thread_name();
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    kernel = buf;
  });
  t.join();
  EXPECT_EQ(full, "tarnquill-incremental");
  // Linux keeps 16 bytes for a thread name including the final NUL, so 15 characters remain.
  EXPECT_EQ(kernel, "tarnquill-incre");
}

TEST(ManualClock, SleepsAdvanceTimeAndHonourStop) {
  ManualClock c(1000, 0);
  EXPECT_FALSE(c.sleep_for(250, nullptr));
  EXPECT_EQ(c.wall_ms(), 1250);
  EXPECT_EQ(c.mono_ms(), 250);
  StopFlag f;
  f.request_stop();
  // True means the sleep was stopped. With the request already made, time does not advance and
  // mono_ms stays at 250.
  EXPECT_TRUE(c.sleep_for(100, &f));
  EXPECT_EQ(c.mono_ms(), 250);
}

}  // namespace
}  // namespace tq
