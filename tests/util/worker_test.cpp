#include "util/worker.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>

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
  auto before = slot.flag();
  slot.stop();
  EXPECT_FALSE(slot.running());
  EXPECT_TRUE(before->stop_requested());
  EXPECT_TRUE(seen->stop_requested());
  EXPECT_FALSE(slot.flag()->stop_requested());
  slot.stop();  // idle stop is harmless
}

TEST(WorkerSlot, StopWakesALongSleep) {
  WorkerSlot slot;
  std::atomic<bool> woke{false};
  slot.start("tarnquill-sleeper", [&](StopFlagPtr f) {
    system_clock().sleep_for(60'000, f.get());
    woke = true;
  });
  auto t0 = mono_ms();
  slot.stop();
  EXPECT_TRUE(woke.load());
  EXPECT_LT(mono_ms() - t0, 5'000);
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
  EXPECT_EQ(kernel, "tarnquill-incre");
}

TEST(ManualClock, SleepsAdvanceTimeAndHonourStop) {
  ManualClock c(1000, 0);
  EXPECT_FALSE(c.sleep_for(250, nullptr));
  EXPECT_EQ(c.wall_ms(), 1250);
  EXPECT_EQ(c.mono_ms(), 250);
  StopFlag f;
  f.request_stop();
  EXPECT_TRUE(c.sleep_for(100, &f));
  EXPECT_EQ(c.mono_ms(), 250);
}

}  // namespace
}  // namespace tq
