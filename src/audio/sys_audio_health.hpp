#pragma once
// Health of the system audio track: stretches in which it went digitally dead.
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace tq::sys_audio_health {

// Long silent stretches (at least 120 frames below -90 dBFS) after the first frame that
// carried sound (>= -60 dBFS), as (start_ms, end_ms) in time order. With frame_len = 16000
// (one second at 16 kHz) frame indices × 1000 are milliseconds.
std::vector<std::pair<uint64_t, uint64_t>> sys_dead_spans(std::span<const float> samples,
                                                          uint32_t frame_len);

}  // namespace tq::sys_audio_health
