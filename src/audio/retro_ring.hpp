#pragma once
// The rolling microphone buffer: a fixed ring of 16 kHz mono 16-bit samples holding the
// last few minutes, with records of the holes in it (device changes, stalls). Not
// synchronised itself: every user holds the mutex of the SharedRing around it.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace tq::retro_ring {

inline constexpr uint64_t kSamplesPerMinute = 960'000;
inline constexpr uint64_t kMemoryCapacity = 4'800'000;  // 5 minutes

enum class GapKind { DeviceChange, SleepOrStall };
const char* gap_kind_name(GapKind k);  // "device_change" / "sleep_or_stall"

struct GapRecord {
  uint64_t position = 0;  // value of total at the first sample after the gap
  uint64_t gap_ms = 0;
  GapKind kind = GapKind::SleepOrStall;
};

// A gap as it leaves the ring: offset from the first sample of the snapshot.
struct GapMarker {
  uint64_t offset_ms = 0;
  uint64_t gap_ms = 0;
  GapKind kind = GapKind::SleepOrStall;
  bool operator==(const GapMarker&) const = default;
  Json to_json() const;
};

struct Snapshot {
  std::vector<int16_t> samples;  // oldest first
  std::vector<GapMarker> gaps;
};

class RetroRing {
 public:
  // Zero-filled storage of `capacity` samples (at least 1).
  explicit RetroRing(uint64_t capacity);

  void push(const int16_t* s, size_t n);
  void push(const std::vector<int16_t>& s) { push(s.data(), s.size()); }
  Snapshot snapshot() const;
  // Zeroes and releases the storage, leaving an empty ring of capacity 1; total is kept.
  void clear();
  // Drops gap records before the oldest retained sample.
  void prune_gaps();
  // Records a hole at the current position and prunes.
  void add_gap(uint64_t gap_ms, GapKind kind);
  // Reallocates to `new_capacity` keeping the newest samples at the start (no-op when the
  // capacity already is that).
  void shrink_to(uint64_t new_capacity);

  uint64_t capacity() const { return capacity_; }
  uint64_t filled() const { return filled_; }
  uint64_t pos() const { return pos_; }
  uint64_t total() const { return total_; }
  const std::deque<GapRecord>& gaps() const { return gaps_; }

 private:
  std::vector<int16_t> samples_;
  uint64_t capacity_ = 1;
  uint64_t pos_ = 0;
  uint64_t filled_ = 0;
  uint64_t total_ = 0;
  std::deque<GapRecord> gaps_;
};

// The ring with its mutex, shared by the stream callback, the ring thread and the manager.
struct SharedRing {
  explicit SharedRing(uint64_t capacity) : ring(capacity) {}
  std::mutex mu;
  RetroRing ring;
};
using SharedRingPtr = std::shared_ptr<SharedRing>;

}  // namespace tq::retro_ring
