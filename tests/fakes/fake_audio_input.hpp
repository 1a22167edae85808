#pragma once
// An in-process audio host for tests: one scripted input device whose stream buffers the
// test pushes by hand (the push runs the data callback on the test's thread, as the audio
// thread would), plus scripted failures at every step.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_input.hpp"

namespace tq::fakes {

class FakeAudioHost final : public audio_input::AudioHost {
 public:
  // Script (before the capture starts).
  void set_no_device() { no_device_ = true; }
  void set_config(audio_input::StreamConfig c) { config_ = c; }
  void fail_config(std::string why) { config_error_ = std::move(why); }
  void fail_build(std::string why) { build_error_ = std::move(why); }
  void fail_play(std::string why) { play_error_ = std::move(why); }

  // Waits until a stream plays; false after timeout_ms.
  bool wait_playing(int64_t timeout_ms);
  // The configuration the last stream was built with.
  std::optional<audio_input::StreamConfig> built_config() const;
  // Delivers one buffer to the playing stream; false (and nothing delivered) when no
  // stream plays.
  bool push_f32(const std::vector<float>& samples);
  bool push_i16(const std::vector<int16_t>& samples);
  bool push_u16(const std::vector<uint16_t>& samples);
  // Reports a stream error through the error callback.
  bool emit_error(const std::string& text);
  // Streams that were built and since destroyed.
  int dropped_streams() const;

  std::shared_ptr<audio_input::InputDevice> default_input_device() override;
  bool default_output_has_monitor() override { return output_monitor.load(); }
  std::atomic<bool> output_monitor{true};

  // Used by the fake device and stream.
  struct State;

 private:
  bool push(audio_input::SampleFormat f, const void* data, size_t n);

  bool no_device_ = false;
  audio_input::StreamConfig config_{48000, 2, audio_input::SampleFormat::F32};
  std::optional<std::string> config_error_, build_error_, play_error_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

struct FakeAudioHost::State {
  mutable std::mutex mu;
  std::condition_variable cv;
  bool playing = false;
  int dropped = 0;
  std::optional<audio_input::StreamConfig> built;
  audio_input::DataCallback on_data;
  audio_input::ErrorCallback on_error;
};

}  // namespace tq::fakes
