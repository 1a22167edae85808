#pragma once
// Recording-time fixtures: a clock whose sleeps take microseconds (and can run a hook on the
// sleeping thread), track files written whole or grown by a writer thread, and a transcriber
// behind a plain lock with a scripted engine.
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/transcriber.hpp"
#include "fakes/fake_speech_engine.hpp"
#include "tracks/wav_writer.hpp"
#include "util/clock.hpp"
#include "util/locked.hpp"

namespace tq::testing {

// Every sleep lasts ~100 µs of real time; the hook (if any) runs first with the sleep's index.
class FastClock final : public Clock {
 public:
  std::function<void(int64_t)> on_sleep;
  int64_t wall_ms() override { return 1'700'000'000'000 + sleeps_ * 100; }
  int64_t mono_ms() override { return sleeps_ * 100; }
  bool sleep_for(int64_t, StopFlag* stop) override {
    const int64_t i = sleeps_++;
    if (on_sleep) on_sleep(i);
    if (stop && stop->stop_requested()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    return stop && stop->stop_requested();
  }
  int64_t sleeps() const { return sleeps_.load(); }

 private:
  std::atomic<int64_t> sleeps_{0};
};

inline int16_t to_i16(float v) {
  return static_cast<int16_t>(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767.0f));
}

inline void write_track(const std::filesystem::path& p, const std::vector<float>& x) {
  auto w = wav_writer::WavWriter::create(p);
  std::vector<int16_t> s(x.size());
  for (size_t i = 0; i < x.size(); ++i) s[i] = to_i16(x[i]);
  (void)w->write_samples(s);
  (void)w->finalize();
}

// Grows two tracks (either may be absent) block by block, flushing each block, until both
// are written whole; finalises them at the end like a stopped capture.
class TrackWriter {
 public:
  TrackWriter(std::vector<std::pair<std::filesystem::path, std::vector<float>>> tracks, size_t block,
              std::chrono::microseconds pause)
      : tracks_(std::move(tracks)) {
    for (auto& [p, x] : tracks_) writers_.push_back(std::move(*wav_writer::WavWriter::create(p)));
    thread_ = std::thread([this, block, pause] {
      size_t at = 0;
      bool more = true;
      while (more) {
        more = false;
        for (size_t t = 0; t < tracks_.size(); ++t) {
          const auto& x = tracks_[t].second;
          const size_t end = std::min(x.size(), at + block);
          std::vector<int16_t> s;
          for (size_t i = at; i < end; ++i) s.push_back(to_i16(x[i]));
          (void)writers_[t].write_samples(s);
          (void)writers_[t].flush();
          if (end < x.size()) more = true;
        }
        at += block;
        std::this_thread::sleep_for(pause);
      }
      for (auto& w : writers_) (void)w.finalize();
      done_ = true;
    });
  }
  ~TrackWriter() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  bool done() const { return done_.load(); }

 private:
  std::vector<std::pair<std::filesystem::path, std::vector<float>>> tracks_;
  std::vector<wav_writer::WavWriter> writers_;
  std::thread thread_;
  std::atomic<bool> done_{false};
};

// Polls until pred holds or about `seconds` have passed.
inline bool eventually(const std::function<bool()>& pred, double seconds = 10.0) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

inline float rms(std::span<const float> x) {
  double e = 0;
  for (float v : x) e += static_cast<double>(v) * v;
  return x.empty() ? 0.0f : static_cast<float>(std::sqrt(e / static_cast<double>(x.size())));
}

// A transcriber with a scripted engine, shared behind a plain lock as the app's slot does.
struct SharedTranscriber {
  std::shared_ptr<FakeSpeechEngine> engine = std::make_shared<FakeSpeechEngine>();
  std::shared_ptr<Locked<transcriber::Transcriber>> cell =
      std::make_shared<Locked<transcriber::Transcriber>>(engine);
  SharedRef<transcriber::Transcriber> ref = SharedRef<transcriber::Transcriber>::over(cell);
  FakeSpeechEngine::Script& script = *engine->script;
  explicit SharedTranscriber(bool with_model = true) {
    if (with_model) cell->value.set_model_path("/models/tiny.bin");
  }
};

}  // namespace tq::testing
