#pragma once
// Wall-clock and monotonic time, and an injectable Clock for every long-running loop so
// tests can drive it tick by tick.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace tq {

// Milliseconds / seconds since the Unix epoch.
int64_t now_ms();
int64_t now_secs();
// Monotonic milliseconds (arbitrary origin).
int64_t mono_ms();

// A stop flag whose waits wake as soon as stop is requested.
class StopFlag {
 public:
  void request_stop();
  bool stop_requested() const { return stopped_.load(std::memory_order_acquire); }
  // Waits up to ms; true when stop was requested (before or during the wait).
  bool wait_for(int64_t ms);

 private:
  std::atomic<bool> stopped_{false};
  std::mutex mu_;
  std::condition_variable cv_;
};
using StopFlagPtr = std::shared_ptr<StopFlag>;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t wall_ms() = 0;
  virtual int64_t mono_ms() = 0;
  // Sleeps up to ms; returns true when the stop flag ended the sleep early (or was set).
  virtual bool sleep_for(int64_t ms, StopFlag* stop) = 0;
  int64_t wall_secs() { return wall_ms() / 1000; }
};

class SystemClock final : public Clock {
 public:
  int64_t wall_ms() override { return now_ms(); }
  int64_t mono_ms() override { return ::tq::mono_ms(); }
  bool sleep_for(int64_t ms, StopFlag* stop) override;
};

// The process-wide real clock.
Clock& system_clock();
std::shared_ptr<Clock> system_clock_ptr();

// A clock that only moves when told to, or by sleeps (each sleep advances it instantly).
class ManualClock final : public Clock {
 public:
  explicit ManualClock(int64_t wall_start_ms = 1'700'000'000'000, int64_t mono_start_ms = 0)
      : wall_(wall_start_ms), mono_(mono_start_ms) {}
  int64_t wall_ms() override { return wall_.load(); }
  int64_t mono_ms() override { return mono_.load(); }
  bool sleep_for(int64_t ms, StopFlag* stop) override;
  void advance(int64_t ms) {
    wall_ += ms;
    mono_ += ms;
  }
  void set_wall_ms(int64_t v) { wall_ = v; }
  int64_t sleeps() const { return sleeps_.load(); }

  // Stepping, for tests that drive a loop on another thread: once gated, a sleep that would
  // pass the gate waits until run_for moves it. run_for(ms) moves the gate ms further and
  // returns once the sleeper waits at the gate (at once when it already waits there and the
  // move does not free it; false when that takes longer than timeout_real_ms of real time).
  void gate();
  bool run_for(int64_t ms, int64_t timeout_real_ms = 10'000);

 private:
  std::atomic<int64_t> wall_, mono_;
  std::atomic<int64_t> sleeps_{0};
  std::mutex gate_mu_;
  std::condition_variable gate_cv_;
  bool gated_ = false;
  int64_t gate_wall_ = 0;
  bool waiting_ = false;
  int64_t waiting_for_ = 0;  // the wall time the waiting sleeper wants to reach
};

}  // namespace tq
