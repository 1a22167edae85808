#pragma once
// Interleaved 32-bit float frames at any rate in, 16 kHz mono 16-bit samples out.
//
// One instance per stream for the stream's whole life: the filter history and the
// fractional output position carry from chunk to chunk, so a stream cut into chunks at any
// frame boundary resamples exactly like the whole stream at once. The arithmetic (a 65-tap
// Hann-windowed low-pass at 7.2 kHz, decimation without interpolation, truncating 16-bit
// conversion) is fixed on purpose: later decisions are tuned to its output, so it must not
// be swapped for a "better" filter.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tq::resample {

class Resampler {
 public:
  static constexpr size_t kTaps = 65;
  static constexpr double kOutRate = 16000.0;

  // Rates of 16 kHz or lower pass through (mixed to mono and converted only).
  explicit Resampler(uint32_t input_rate);

  // Consumes every whole frame of `samples` (a trailing partial frame is dropped, not
  // carried) and appends the output to `out`. channels = 0 counts as 1.
  void process(std::span<const float> samples, size_t channels, std::vector<int16_t>& out);

  bool passthrough() const { return passthrough_; }
  double ratio() const { return ratio_; }
  const std::vector<float>& taps() const { return taps_; }

 private:
  // The newest 64 mono samples (oldest first) followed by room for one block of input, so
  // each output's window is a straight run and several outputs can be summed side by side.
  // Each output still adds its 65 products in tap order, so results are bit-identical to a
  // tap-by-tap walk over a 65-slot ring.
  static constexpr size_t kKeep = kTaps - 1;
  static constexpr size_t kBlock = 512;
  std::vector<float> taps_;
  std::vector<float> lin_;              // kKeep + kBlock
  std::vector<uint32_t> fire_;          // window ends of the block's outputs
  double ratio_ = 1.0;
  double phase_ = 0.0;
  bool passthrough_ = true;
};

// Clamp to [-1, 1], scale by 32767, truncate toward zero; NaN becomes 0.
int16_t to_i16(float v);

}  // namespace tq::resample
