/*
 * Reads the system clocks and implements interruptible sleeping twice: in real time, and on a
 * manual clock whose sleeps add to its counters instead of lasting that long. Both sleeps take an
 * optional stop flag and report whether it was set. The manual clock can be gated: a sleeper that
 * would pass the gate parks, and run_for() moves the gate and waits for a parked sleeper. Call
 * gate() first, since without it nobody parks and run_for() times out.
 */
#include "util/clock.hpp"

#include <thread>

namespace tq {

int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}
int64_t now_secs() { return now_ms() / 1000; }
int64_t mono_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void StopFlag::request_stop() {
  {
    // Storing under the mutex keeps the change from falling between a waiter's check and its going
    // to sleep, where the notification would be lost.
    std::lock_guard<std::mutex> lk(mu_);
    stopped_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
}

bool StopFlag::wait_for(int64_t ms) {
  std::unique_lock<std::mutex> lk(mu_);
  if (ms <= 0) return stopped_.load();
  return cv_.wait_for(lk, std::chrono::milliseconds(ms), [this] { return stopped_.load(); });
}

bool SystemClock::sleep_for(int64_t ms, StopFlag* stop) {
  if (stop) return stop->wait_for(ms);
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return false;
}

Clock& system_clock() { return *system_clock_ptr(); }
std::shared_ptr<Clock> system_clock_ptr() {
  static auto c = std::make_shared<SystemClock>();
  return c;
}

bool ManualClock::sleep_for(int64_t ms, StopFlag* stop) {
  ++sleeps_;
  if (stop && stop->stop_requested()) return true;
  {
    std::unique_lock<std::mutex> lk(gate_mu_);
    if (gated_ && wall_.load() + ms > gate_wall_) {
      waiting_ = true;
      waiting_for_ = wall_.load() + ms;
      gate_cv_.notify_all();
      // The stop flag has its own wake-up, so look at it every few milliseconds.
      while (wall_.load() + ms > gate_wall_ && !(stop && stop->stop_requested()))
        gate_cv_.wait_for(lk, std::chrono::milliseconds(5));
      waiting_ = false;
      if (stop && stop->stop_requested()) return true;
    }
  }
  if (ms > 0) advance(ms);
  // Let other threads run, so a loop driven by this clock cannot starve its test.
  std::this_thread::yield();
  return stop && stop->stop_requested();
}

}  // namespace tq

namespace tq {

void ManualClock::gate() {
  std::lock_guard<std::mutex> lk(gate_mu_);
  gated_ = true;
  gate_wall_ = wall_.load();
}

bool ManualClock::run_for(int64_t ms, int64_t timeout_real_ms) {
  std::unique_lock<std::mutex> lk(gate_mu_);
  gate_wall_ += ms;
  // With the gate at 1000 and a sleeper wanting 1500, run_for(300) leaves waiting_ set and returns
  // at once. A move to 1500 clears it here, because the sleeper may not have woken yet and a stale
  // true would end the wait below too early.
  if (waiting_ && waiting_for_ <= gate_wall_) waiting_ = false;  // freed: wait for its next stop
  gate_cv_.notify_all();
  return gate_cv_.wait_for(lk, std::chrono::milliseconds(timeout_real_ms), [&] { return waiting_; });
}

}  // namespace tq
