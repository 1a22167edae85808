// The rolling buffer's costs: the work a device callback does under the ring's lock (one
// 10 ms buffer pushed into a full 15-minute ring), against a plain copy of the same samples
// measured in the same run, and the time to snapshot the whole 15 minutes.
#include <chrono>
#include <cstdio>
#include <mutex>
#include <vector>

#include "audio/retro_ring.hpp"

using namespace tq;

namespace {

double now_us() {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int main() {
  constexpr int kRounds = 200'000;
  retro_ring::SharedRing ring(15 * retro_ring::kSamplesPerMinute);
  std::vector<int16_t> buf(160, 1234);
  for (uint64_t i = 0; i < ring.ring.capacity(); i += buf.size()) ring.ring.push(buf);  // full

  double t0 = now_us();
  for (int i = 0; i < kRounds; ++i) {
    std::lock_guard lk(ring.mu);
    ring.ring.push(buf);
  }
  const double push_us = (now_us() - t0) / kRounds;

  std::vector<int16_t> plain(ring.ring.capacity());
  size_t at = 0;
  t0 = now_us();
  for (int i = 0; i < kRounds; ++i) {
    std::copy(buf.begin(), buf.end(), plain.begin() + static_cast<std::ptrdiff_t>(at));
    at = (at + buf.size()) % (plain.size() - buf.size());
  }
  const double copy_us = (now_us() - t0) / kRounds;

  t0 = now_us();
  retro_ring::Snapshot snap;
  {
    std::lock_guard lk(ring.mu);
    snap = ring.ring.snapshot();
  }
  const double snap_ms = (now_us() - t0) / 1000.0;

  std::printf("push of 10 ms under the lock: %.3f us (plain copy %.3f us, ratio %.2f)\n", push_us, copy_us,
              copy_us > 0 ? push_us / copy_us : 0.0);
  std::printf("snapshot of %zu samples (15 min): %.1f ms\n", snap.samples.size(), snap_ms);
  return 0;
}
