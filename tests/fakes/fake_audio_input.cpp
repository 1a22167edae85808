/*
 * Plays the part of an audio system whose buffers and errors are pushed in by a test. The host
 * creates a device, the device builds a stream, and the three share one State that holds the
 * callbacks, the playing flag and the counters under a single mutex. A buffer is delivered once a
 * stream has been built and played, so a test with capture on another thread calls wait_playing
 * before pushing.
 */
#include "fakes/fake_audio_input.hpp"

#include <chrono>

namespace tq::fakes {

namespace {

using audio_input::SampleFormat;
using audio_input::StreamConfig;

class FakeStream final : public audio_input::InputStream {
 public:
  FakeStream(std::shared_ptr<FakeAudioHost::State> st, std::optional<std::string> play_error)
      : st_(std::move(st)), play_error_(std::move(play_error)) {}
  // Dropping the callbacks under the lock means that a later push or emit_error finds nothing to
  // call and returns false.
  ~FakeStream() override {
    std::lock_guard lk(st_->mu);
    st_->playing = false;
    st_->on_data = nullptr;
    st_->on_error = nullptr;
    ++st_->dropped;
    st_->cv.notify_all();
  }
  Status play() override {
    // A scripted failure leaves playing unset, so wait_playing runs into its timeout.
    if (play_error_) return Error(*play_error_);
    std::lock_guard lk(st_->mu);
    st_->playing = true;
    st_->cv.notify_all();
    return ok();
  }
  // The callbacks stay in place: pushes are refused while paused, errors can still be emitted, and
  // play resumes delivery.
  Status pause() override {
    std::lock_guard lk(st_->mu);
    st_->playing = false;
    return ok();
  }

 private:
  std::shared_ptr<FakeAudioHost::State> st_;
  std::optional<std::string> play_error_;
};

class FakeDevice final : public audio_input::InputDevice {
 public:
  FakeDevice(std::shared_ptr<FakeAudioHost::State> st, StreamConfig cfg,
             std::optional<std::string> config_error, std::optional<std::string> build_error,
             std::optional<std::string> play_error)
      : st_(std::move(st)),
        cfg_(cfg),
        config_error_(std::move(config_error)),
        build_error_(std::move(build_error)),
        play_error_(std::move(play_error)) {}
  std::string name() const override { return "fake-input"; }
  Result<StreamConfig> default_input_config() override {
    if (config_error_) return Error(*config_error_);
    return cfg_;
  }
  Result<std::unique_ptr<audio_input::InputStream>> build_input_stream(
      const StreamConfig& config, audio_input::DataCallback on_data,
      audio_input::ErrorCallback on_error) override {
    if (build_error_) return Error(*build_error_);
    std::lock_guard lk(st_->mu);
    st_->built = config;
    // The callbacks live in the shared state and not in the stream, so building a second stream
    // replaces those of the first.
    st_->on_data = std::move(on_data);
    st_->on_error = std::move(on_error);
    return std::unique_ptr<audio_input::InputStream>(std::make_unique<FakeStream>(st_, play_error_));
  }

 private:
  std::shared_ptr<FakeAudioHost::State> st_;
  StreamConfig cfg_;
  std::optional<std::string> config_error_, build_error_, play_error_;
};

}  // namespace

std::shared_ptr<audio_input::InputDevice> FakeAudioHost::default_input_device() {
  if (no_device_) return nullptr;
  // The device gets copies of the scripted settings, so changing the script afterwards does not
  // affect a device already handed out.
  return std::make_shared<FakeDevice>(state_, config_, config_error_, build_error_, play_error_);
}

bool FakeAudioHost::wait_playing(int64_t timeout_ms) {
  std::unique_lock lk(state_->mu);
  // Returns at once if a stream is already playing, and the predicate guards against spurious
  // wakeups.
  return state_->cv.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                             [&] { return state_->playing; });
}

std::optional<StreamConfig> FakeAudioHost::built_config() const {
  std::lock_guard lk(state_->mu);
  return state_->built;
}

int FakeAudioHost::dropped_streams() const {
  std::lock_guard lk(state_->mu);
  return state_->dropped;
}

// The callback runs under the state lock, so a stream being destroyed waits for a buffer in
// flight, as a real audio thread's last callback finishes before the stream is gone.
bool FakeAudioHost::push(SampleFormat f, const void* data, size_t n) {
  // The mutex is not recursive, so the data callback must not pause or destroy the stream, or call
  // back into push, from within this call.
  std::lock_guard lk(state_->mu);
  if (!state_->playing || !state_->on_data) return false;
  audio_input::InputBuffer b;
  b.format = f;
  b.data = data;
  // Counts vector elements, not bytes.
  b.samples = n;
  state_->on_data(b);
  return true;
}

bool FakeAudioHost::push_f32(const std::vector<float>& s) { return push(SampleFormat::F32, s.data(), s.size()); }
bool FakeAudioHost::push_i16(const std::vector<int16_t>& s) { return push(SampleFormat::I16, s.data(), s.size()); }
bool FakeAudioHost::push_u16(const std::vector<uint16_t>& s) { return push(SampleFormat::U16, s.data(), s.size()); }

// Needs a built stream but not a playing one, so an error can be raised before play or during a
// pause. The callback runs under the lock here too.
bool FakeAudioHost::emit_error(const std::string& text) {
  std::lock_guard lk(state_->mu);
  if (!state_->on_error) return false;
  state_->on_error(text);
  return true;
}

}  // namespace tq::fakes
