#include "audio/sys_audio_health.hpp"

#include <cmath>
#include <limits>
#include <optional>

namespace tq::sys_audio_health {

std::vector<std::pair<uint64_t, uint64_t>> sys_dead_spans(std::span<const float> samples,
                                                          uint32_t frame_len) {
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  if (samples.empty() || frame_len == 0 || samples.size() < frame_len) return spans;
  const size_t n = samples.size() / frame_len;
  std::vector<bool> silent(n);
  std::optional<size_t> first_alive;
  for (size_t f = 0; f < n; ++f) {
    float sum = 0.0f;
    const float* p = samples.data() + f * frame_len;
    for (uint32_t i = 0; i < frame_len; ++i) sum += p[i] * p[i];
    const float mean = sum / static_cast<float>(frame_len);
    const float db = mean <= 0.0f ? -std::numeric_limits<float>::infinity() : 10.0f * std::log10(mean);
    silent[f] = db < -90.0f;
    if (!first_alive && db >= -60.0f) first_alive = f;
  }
  if (!first_alive) return spans;
  size_t f = 0;
  while (f < n) {
    if (!silent[f]) {
      ++f;
      continue;
    }
    size_t e = f;
    while (e < n && silent[e]) ++e;
    if (f > *first_alive && e - f > 119) spans.emplace_back(f * 1000ull, e * 1000ull);
    f = e;
  }
  return spans;
}

}  // namespace tq::sys_audio_health
