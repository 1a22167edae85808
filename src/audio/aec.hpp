#pragma once
// Echo suppression: estimates how far the microphone lags the system track and removes the
// far side's echo from the microphone with an adaptive filter. All audio is 16 kHz mono.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tq::aec {

inline constexpr size_t kTaps = 1024;        // 64 ms of echo path
inline constexpr size_t kPeakWindow = 1600;  // 100 ms of far-end magnitudes
inline constexpr uint64_t kHangover = 2400;  // 150 ms without adaptation after double talk

// Delay of the echo in samples (positive: the microphone lags the system track); 0 when it
// cannot be estimated.
int64_t estimate_delay(std::span<const float> mic, std::span<const float> sys);

// Scale of the double-talk threshold, in [1, 12]: how much louder than the far end the
// microphone gets through echo alone.
float estimate_ref_gain(std::span<const float> mic, std::span<const float> sys, int64_t delay);

class EchoCanceller {
 public:
  EchoCanceller(int64_t delay, float ref_gain);

  // One microphone sample m with its reference sample x; returns the cleaned sample.
  float process(float m, float x);
  // A block of microphone samples continuing at position(); the reference of block sample i
  // is sys[position() + i - delay] (0 outside sys), so sys is the whole system track so far.
  void process_block(std::span<const float> mic, std::span<const float> sys,
                     std::vector<float>& out);
  // The same with only a stretch of the system track at hand: sys holds the track's samples
  // from sys_start on (the reference is 0 outside them).
  void process_block(std::span<const float> mic, std::span<const float> sys, uint64_t sys_start,
                     std::vector<float>& out);

  // Echo return loss enhancement in dB; absent unless both energy sums are positive.
  std::optional<double> erle_db() const;
  // Share of far-active samples in which the filter adapted (0 when none).
  double adaptation_share() const;

  int64_t delay() const { return delay_; }
  float ref_gain() const { return ref_gain_; }
  uint64_t position() const { return position_; }
  uint64_t hangover() const { return hangover_; }
  uint64_t total() const { return total_; }
  uint64_t adapted() const { return adapted_; }
  bool converged() const { return converged_; }

 private:
  // History is kept twice over in a ring of 2 × taps so the newest-first window is always
  // contiguous: hist_[head_ .. head_ + kTaps).
  std::array<float, kTaps> weights_{};
  std::array<float, 2 * kTaps> hist_{};
  size_t head_ = 0;
  std::array<float, kPeakWindow> peak_window_{};
  int64_t delay_;
  uint64_t peak_index_ = 0;
  uint64_t hangover_ = 0;
  double in_energy_ = 0;
  double out_energy_ = 0;
  uint64_t total_ = 0;
  uint64_t adapted_ = 0;
  uint64_t position_ = 0;
  float ref_gain_;
  float ref_energy_ = 0;
  float far_peak_ = 0;
  float near_power_ = 0;
  float error_power_ = 0;
  bool converged_ = false;
  float pending_mu_ = 0;  // step of the update not yet applied to weights_
};

// Mean square of each full 160-sample frame (a partial last frame is ignored).
std::vector<float> frame_energies(std::span<const float> samples);
// 10·log10(max(mean square, 1e-7)) of each full 160-sample frame.
std::vector<float> envelope_db(std::span<const float> samples);
// 20·log10 of the RMS in dBFS, floored at -120; -120 for empty or all-zero audio.
float rms_dbfs(std::span<const float> samples);

}  // namespace tq::aec
