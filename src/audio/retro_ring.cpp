/*
 * Keeps the newest samples in a circular buffer and hands them out oldest first, together with the
 * holes between them. total_ counts samples pushed over the ring's whole life, so total_ - filled_
 * is the stream position of the oldest one still held. Gap records use the same scale, which is
 * what pruning and snapshot offsets rely on.
 */
#include "audio/retro_ring.hpp"

#include <algorithm>
#include <limits>

namespace tq::retro_ring {

const char* gap_kind_name(GapKind k) {
  return k == GapKind::DeviceChange ? "device_change" : "sleep_or_stall";
}

Json GapMarker::to_json() const {
  Json j = Json::object();
  j["offset_ms"] = offset_ms;
  j["gap_ms"] = gap_ms;
  j["kind"] = gap_kind_name(kind);
  return j;
}

RetroRing::RetroRing(uint64_t capacity)
    : samples_(std::max<uint64_t>(capacity, 1), 0), capacity_(std::max<uint64_t>(capacity, 1)) {}

// A block larger than the ring keeps only its tail. With capacity 5 and pos_ 3, pushing 4 samples
// fills slots 3 and 4, then 0 and 1, and leaves pos_ at 2.
void RetroRing::push(const int16_t* s, size_t n) {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  total_ = (max - total_ < n) ? max : total_ + n;
  const uint64_t keep = std::min<uint64_t>(n, capacity_);
  const int16_t* from = s + (n - keep);
  // Two straight copies instead of a per-sample modulo: this runs under the lock.
  uint64_t first = std::min<uint64_t>(keep, capacity_ - pos_);
  std::copy(from, from + first, samples_.begin() + static_cast<std::ptrdiff_t>(pos_));
  std::copy(from + first, from + keep, samples_.begin());
  pos_ = (pos_ + keep) % capacity_;
  filled_ = std::min<uint64_t>(capacity_, filled_ + keep);
  prune_gaps();
}

Snapshot RetroRing::snapshot() const {
  Snapshot out;
  const uint64_t start = total_ - filled_;
  out.samples.resize(filled_);
  // Adding capacity_ first keeps the unsigned subtraction from wrapping: capacity 5, pos_ 1 and
  // filled_ 3 give slot 3.
  const uint64_t begin = (capacity_ + pos_ - filled_) % capacity_;
  const uint64_t first = std::min<uint64_t>(filled_, capacity_ - begin);
  auto from = samples_.begin() + static_cast<std::ptrdiff_t>(begin);
  std::copy(from, from + static_cast<std::ptrdiff_t>(first), out.samples.begin());
  std::copy(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(filled_ - first),
            out.samples.begin() + static_cast<std::ptrdiff_t>(first));
  for (const auto& g : gaps_) {
    if (g.position < start) continue;
    out.gaps.push_back(GapMarker{(g.position - start) * 1000 / 16000, g.gap_ms, g.kind});
  }
  return out;
}

void RetroRing::clear() {
  // Overwrite before releasing, so the spoken audio does not linger in freed memory.
  std::fill(samples_.begin(), samples_.end(), int16_t{0});
  // A capacity of 1 rather than 0 keeps the modulo in push() and snapshot() defined.
  std::vector<int16_t>(1, 0).swap(samples_);
  capacity_ = 1;
  pos_ = 0;
  filled_ = 0;
  gaps_.clear();
}

void RetroRing::prune_gaps() {
  const uint64_t start = total_ - filled_;
  while (!gaps_.empty() && gaps_.front().position < start) gaps_.pop_front();
}

void RetroRing::add_gap(uint64_t gap_ms, GapKind kind) {
  gaps_.push_back(GapRecord{total_, gap_ms, kind});
  prune_gaps();
}

void RetroRing::shrink_to(uint64_t new_capacity) {
  new_capacity = std::max<uint64_t>(new_capacity, 1);
  if (capacity_ == new_capacity) return;
  Snapshot snap = snapshot();
  const uint64_t keep = std::min<uint64_t>(filled_, new_capacity);
  std::vector<int16_t> fresh(new_capacity, 0);
  std::copy(snap.samples.end() - static_cast<std::ptrdiff_t>(keep), snap.samples.end(), fresh.begin());
  // Both old copies hold audio too, so they are zeroed before being freed, as in clear().
  std::fill(samples_.begin(), samples_.end(), int16_t{0});
  std::fill(snap.samples.begin(), snap.samples.end(), int16_t{0});
  samples_.swap(fresh);
  capacity_ = new_capacity;
  filled_ = keep;
  // When the kept samples fill the new storage this wraps to 0, the slot of the oldest sample.
  pos_ = keep % new_capacity;
  prune_gaps();
}

}  // namespace tq::retro_ring
