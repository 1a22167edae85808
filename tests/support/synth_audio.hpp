#pragma once
// Synthetic 16 kHz audio for tests, and a scoped environment variable.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace tq::testing {

// Uniform noise of the given peak amplitude.
inline std::vector<float> noise(size_t n, float amp, uint32_t seed = 1) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-amp, amp);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// Noise whose loudness follows a random on/off pattern of `chunk`-sample bursts, so that
// its energy envelope has structure to correlate.
inline std::vector<float> bursty_noise(size_t n, float amp, uint32_t seed, size_t chunk = 1600) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::uniform_real_distribution<float> level(0.05f, 1.0f);
  std::vector<float> v(n);
  float g = 1.0f;
  for (size_t i = 0; i < n; ++i) {
    if (i % chunk == 0) g = level(rng);
    v[i] = amp * g * d(rng);
  }
  return v;
}

// Fill [from_ms, to_ms) of v with x.
inline void fill_ms(std::vector<float>& v, int64_t from_ms, int64_t to_ms, const std::vector<float>& x) {
  for (int64_t i = from_ms * 16; i < to_ms * 16 && i < static_cast<int64_t>(v.size()); ++i) {
    v[static_cast<size_t>(i)] = x[static_cast<size_t>(i) % x.size()];
  }
}

class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) ::setenv(name_.c_str(), value->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace tq::testing
