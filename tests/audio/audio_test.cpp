/*
 * Drives microphone capture in two settings: a fake audio host with a hand-set clock, and a
 * running sound server. With the fake, a test typically sets up the device, starts a capture,
 * waits until the stream plays, pushes samples or errors, stops, and reads the WAV track back. The
 * host and clock are shared between the fixture and the capture, so a test can steer them while
 * recording runs. The sound server tests record a sink's monitor against real time, and are
 * skipped unless TQ_TEST_PULSE is 1.
 */
#include "audio/audio.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <thread>

#include "audio/sonvesta.hpp"
#include "core/diagnostics.hpp"
#include "fakes/fake_audio_input.hpp"
#include "platform/child.hpp"
#include "support/track_samples.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_bytes.hpp"
#include "tracks/transcriber_wav.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

namespace tq {
namespace {

using audio::AudioCapture;
using audio_input::SampleFormat;
using audio_input::StreamConfig;
using fakes::FakeAudioHost;
using testing::TempDir;
using testing::track_i16;

// Serves both as the clock's starting time and as the epoch given to start, so no time has passed
// at the epoch until a test moves the clock.
constexpr int64_t kEpoch = 1'700'000'000'000;

// Gives each test its own fake host, clock, track folder and log folder. The log folder is
// redirected because stream errors are also recorded in the diagnostics, where errors from
// elsewhere would upset the counts.
class Capture : public ::testing::Test {
 protected:
  void SetUp() override { diagnostics::reset_logs_dir_for_testing(logs.path()); }
  void TearDown() override { diagnostics::reset_logs_dir_for_testing(std::nullopt); }

  // Takes host and clock as they are at the call, so a test that replaces host has to do it before
  // calling make.
  AudioCapture make(int64_t wait_ms = 300) {
    audio::CaptureOptions o;
    o.host = host;
    o.clock = clock;
    o.start_wait_ms = wait_ms;
    return AudioCapture(o);
  }

  TempDir dir, logs;
  std::shared_ptr<FakeAudioHost> host = std::make_shared<FakeAudioHost>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kEpoch);
};

TEST_F(Capture, HeadPadAlignsTheFirstBufferToTheEpoch) {
  struct Case {
    int64_t now_offset_ms;
    size_t samples;
    uint64_t zeros;
  };
  // The pad covers the time from the epoch to the first sample of the buffer, not to its arrival:
  // 250 ms - 30 ms = 220 ms, and 220 × 16 = 3,520 samples.
  for (auto c : {Case{250, 480, 3520},      // 30 ms buffer 250 ms after the epoch
                 Case{45'000, 480, 480'000},  // capped at 30 s
                 Case{20, 480, 0},            // arrived before its own length elapsed
                 Case{30, 480, 0},            // exactly its length: no pad
                 Case{-5'000, 480, 0}}) {     // epoch in the future
    SCOPED_TRACE(c.now_offset_ms);
    auto path = dir / "pad.wav";
    audio::SharedWriter shared;
    // The writer is put in place directly, so the padding is tested without a device or a capture
    // thread.
    shared.writer.emplace(std::move(*wav_writer::WavWriter::create(path)));
    clock->set_wall_ms(kEpoch + c.now_offset_ms);
    std::vector<int16_t> buf(c.samples, 100);
    audio::write_input_samples(shared, buf, kEpoch, *clock);
    // If the second buffer were padded as well, this extra minute would show up as a much longer
    // track.
    clock->advance(60'000);
    audio::write_input_samples(shared, buf, kEpoch, *clock);  // only the first is padded
    ASSERT_TRUE(shared.writer->finalize());
    auto t = track_i16(path);
    ASSERT_EQ(t.size(), c.zeros + 2 * c.samples);
    for (uint64_t i = 0; i < c.zeros; ++i) ASSERT_EQ(t[i], 0);
    // The first sample after the zeros must be real input, so the pad is neither too short nor too
    // long.
    EXPECT_EQ(t[c.zeros], 100);
  }
  // With the writer gone nothing is written and nothing fails.
  audio::SharedWriter empty;
  // head_padded stays false, so a call without a writer does not use up the one-time pad.
  audio::write_input_samples(empty, std::vector<int16_t>(10, 1), kEpoch, *clock);
  EXPECT_FALSE(empty.head_padded);
}

TEST_F(Capture, RecordsPreRollThenHeadPadThenResampledInput) {
  host->set_config({48000, 2, SampleFormat::F32});
  auto cap = make();
  // The value 5 differs from the pad's 0 and from the input level, so each part of the track can
  // be told apart below.
  std::vector<int16_t> pre(1600, 5);
  // Neither folder exists yet, so start has to create the whole path.
  auto path = cap.start(dir / "rec" / "nested", kEpoch, pre);
  ASSERT_TRUE(path) << path.error().chain();
  EXPECT_EQ(path->parent_path(), dir / "rec" / "nested");
  const auto name = path->filename().string();
  EXPECT_EQ(name.substr(0, 4), "rec-");
  // The name is "rec-", a UUID of 36 characters and ".wav", so the UUID begins at index 4 and the
  // extension at index 40.
  EXPECT_TRUE(random::is_uuid(name.substr(4, 36))) << name;
  EXPECT_EQ(name.substr(40), ".wav");
  EXPECT_TRUE(cap.running());
  // The stream has to be playing before anything is pushed.
  ASSERT_TRUE(host->wait_playing(2000));
  // Starting twice fails and leaves the running capture alone.
  auto again = cap.start(dir.path(), kEpoch, std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "already capturing");

  // Set before the first push, because the pad is worked out when the first buffer arrives: 250 ms
  // less its own 30 ms.
  clock->set_wall_ms(kEpoch + 250);
  // 30 ms at 48 kHz stereo: 1440 frames, resampled to 480 samples.
  ASSERT_TRUE(host->push_f32(std::vector<float>(2880, 0.5f)));
  ASSERT_TRUE(host->push_f32(std::vector<float>(2880, 0.5f)));
  auto stopped = cap.stop();
  ASSERT_EQ(stopped, *path);
  EXPECT_FALSE(cap.running());
  EXPECT_EQ(host->dropped_streams(), 1);
  // The stream is gone after stop, so the fake has nobody to deliver to and says so.
  EXPECT_FALSE(host->push_f32(std::vector<float>(2880, 0.5f)));
  EXPECT_EQ(cap.stop(), std::nullopt);  // idle: nothing

  auto hdr = transcriber::read_wav_header(*path);
  ASSERT_TRUE(hdr);
  auto t = track_i16(*path);
  ASSERT_EQ(hdr->declared_samples, t.size());  // finalised
  // The order is pre-roll (1,600), head pad (3,520), then two resampled buffers of 480. The epoch
  // pad comes after the pre-roll, not in front of it.
  ASSERT_EQ(t.size(), 1600u + 3520u + 960u);
  EXPECT_EQ(t[0], 5);
  EXPECT_EQ(t[1599], 5);
  EXPECT_EQ(t[1600], 0);
  EXPECT_EQ(t[1600 + 3519], 0);
  // Checked at the end of the track because the resampler needs some samples to settle. 0.5 ×
  // 32,767 = 16,383.5, cut down to 16,383.
  EXPECT_EQ(t.back(), 16383);  // settled constant
  EXPECT_EQ(cap.capture_error(), std::nullopt);
}

TEST_F(Capture, IntegerDeviceSamplesAreConverted) {
  struct Case {
    SampleFormat f;
    std::vector<int16_t> expect;
  };
  std::vector<float> out;
  int16_t i16[] = {-32768, 0, 16384, 32767};
  audio::to_f32({SampleFormat::I16, i16, 4}, out);
  // Samples are divided by 32,768, so the lowest value gives exactly -1 and the highest stays just
  // under 1.
  EXPECT_EQ(out, (std::vector<float>{-1.0f, 0.0f, 0.5f, 32767.0f / 32768.0f}));
  // Unsigned samples are centred on 32,768 first: 49,152 - 32,768 = 16,384, which is 0.5.
  uint16_t u16[] = {0, 32768, 49152, 65535};
  audio::to_f32({SampleFormat::U16, u16, 4}, out);
  EXPECT_EQ(out, (std::vector<float>{-1.0f, 0.0f, 0.5f, 32767.0f / 32768.0f}));

  // Through a whole capture at 16 kHz mono I16: passes straight through.
  host->set_config({16000, 1, SampleFormat::I16});
  auto cap = make();
  // With the clock at the epoch no head pad is written, so the track holds the three samples
  // alone.
  clock->set_wall_ms(kEpoch);
  auto path = cap.start(dir.path(), kEpoch, std::nullopt);
  ASSERT_TRUE(path);
  ASSERT_TRUE(host->wait_playing(2000));
  ASSERT_TRUE(host->push_i16({16384, -16384, 100}));
  cap.stop();
  // Reading divides by 32,768 while writing multiplies by 32,767 and drops the fraction, so 100
  // becomes 99.997 and then 99.
  EXPECT_EQ(track_i16(*path), (std::vector<int16_t>{16383, -16383, 99}));
}

TEST_F(Capture, LowRateDeviceIsAskedForSixteenKilohertz) {
  host->set_config({8000, 1, SampleFormat::F32});
  auto cap = make();
  ASSERT_TRUE(cap.start(dir.path(), kEpoch, std::nullopt));
  ASSERT_TRUE(host->wait_playing(2000));
  // Only the rate is raised; the channel count and the sample format stay those of the device.
  EXPECT_EQ(host->built_config(), (StreamConfig{16000, 1, SampleFormat::F32}));
  cap.stop();
}

TEST_F(Capture, StartFailuresLeaveTheCaptureIdle) {
  // message is the outermost error text alone, while chain also has the causes, joined by ": ".
  // They are equal where there is no cause.
  struct Case {
    const char* name;
    std::function<void(FakeAudioHost&)> script;
    std::string message;  // outermost
    std::string chain;
  };
  std::vector<Case> cases = {
      {"no device", [](FakeAudioHost& h) { h.set_no_device(); }, "no default input device", "no default input device"},
      {"config", [](FakeAudioHost& h) { h.fail_config("busy"); }, "default_input_config failed",
       "default_input_config failed: busy"},
      {"format", [](FakeAudioHost& h) { h.set_config({48000, 1, SampleFormat::I32}); },
       "unsupported sample format I32", "unsupported sample format I32"},
      {"format f64", [](FakeAudioHost& h) { h.set_config({48000, 1, SampleFormat::F64}); },
       "unsupported sample format F64", "unsupported sample format F64"},
      {"build", [](FakeAudioHost& h) { h.fail_build("device busy"); }, "device busy", "device busy"},
      {"play", [](FakeAudioHost& h) { h.fail_play("cannot start"); }, "stream.play failed",
       "stream.play failed: cannot start"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new host, so the failure scripted for one cannot leak into the next, and it
    // must be in place before make reads it.
    host = std::make_shared<FakeAudioHost>();
    c.script(*host);
    // The wait is longer than the 1,500 ms allowed below, so a start that sat out its full wait
    // before reporting would fail the test.
    auto cap = make(2000);
    const auto t0 = mono_ms();
    // One second of pre-roll is passed, so even with audio to write a failed start must leave the
    // folder empty.
    auto r = cap.start(dir.path(), kEpoch, std::vector<int16_t>(16000, 100));
    ASSERT_FALSE(r);
    EXPECT_LT(mono_ms() - t0, 1500);  // reported as soon as it happens
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "a failed start left its track";
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(r.error().chain(), c.chain);
    EXPECT_FALSE(cap.running());
    EXPECT_EQ(cap.stop(), std::nullopt);
  }
  // A folder that cannot be made fails at the file.
  host = std::make_shared<FakeAudioHost>();
  // A plain file stands where a parent folder is needed, so the path cannot be created whoever
  // runs the test.
  auto blocker = dir / "file";
  std::ofstream(blocker) << "x";
  auto cap = make();
  auto r = cap.start(blocker / "sub", kEpoch, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("create wav at \"", 0), 0u) << r.error().message();
}

TEST_F(Capture, StreamErrorsAreReportedAndTheFirstIsKept) {
  auto cap = make();
  ASSERT_TRUE(cap.start(dir.path(), kEpoch, std::nullopt));
  ASSERT_TRUE(host->wait_playing(2000));
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(host->emit_error("device unplugged"));
  // The second error must not replace the first in capture_error, although the diagnostics list
  // both.
  ASSERT_TRUE(host->emit_error("second"));
  auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[audio] mic input stream error: device unplugged\n"), std::string::npos) << err;
  // The text kept for the caller has no "[audio]" tag, unlike the line on stderr.
  EXPECT_EQ(cap.capture_error(), "mic input stream error: device unplugged");
  // Capture goes on.
  EXPECT_TRUE(host->push_f32(std::vector<float>(960, 0.1f)));
  auto errors = diagnostics::recent_errors();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].source, "audio-capture");
  EXPECT_EQ(errors[0].message, "mic input stream error: device unplugged");
  auto path = cap.stop();
  ASSERT_TRUE(path);
  EXPECT_EQ(cap.capture_error(), "mic input stream error: device unplugged");  // kept after stop
  // Cleared by the next start.
  ASSERT_TRUE(cap.start(dir.path(), kEpoch, std::nullopt));
  // Without this reset an old device failure would be blamed on the new recording.
  EXPECT_EQ(cap.capture_error(), std::nullopt);
  cap.stop();
}

TEST_F(Capture, PreRollLineReportsItsLength) {
  auto cap = make();
  ::testing::internal::CaptureStderr();
  // 4,800,000 samples / 16 per ms = 300,000 ms, or five minutes.
  auto path = cap.start(dir.path(), kEpoch, std::vector<int16_t>(4'800'000, 1));
  auto err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(path);
  EXPECT_NE(err.find("[audio] writing 300000ms of retro pre-roll at WAV head (4800000 samples)"),
            std::string::npos)
      << err;
  cap.stop();
  // No input was pushed, so the length of the finished file is that of the pre-roll alone.
  EXPECT_EQ(transcriber::wav_duration_ms(*path), 300000);
}

// The real sound server: speech played into the null sink is recorded from its monitor.
TEST(CapturePulse, RecordsSpeechPlayedIntoTheNullSink) {
  const char* pulse = std::getenv("TQ_TEST_PULSE");
  if (!pulse || std::string(pulse) != "1") GTEST_SKIP() << "no private sound server (TQ_TEST_PULSE unset)";
  TempDir dir;
  // A write to a pipe whose reader has gone would otherwise end the whole test process.
  platform::ignore_sigpipe();
  auto speech = dir / "speech.wav";
  auto made = platform::run({"espeak-ng", "-w", speech.string(), "hello this is a recording test"}, "", 20000);
  if (!made || !made->status.success()) GTEST_SKIP() << "espeak-ng is not available";
  // The phrase's own speech span, at 16 kHz for comparison.
  auto conv = dir / "speech16.wav";
  // Brought to 16 kHz mono like the recording, so both speech spans are counted in the same
  // samples.
  auto sox = platform::run({"sox", speech.string(), "-r", "16000", "-c", "1", "-b", "16", conv.string()}, "", 20000);
  ASSERT_TRUE(sox && sox->status.success());
  auto src = transcriber::read_wav_as_f32(conv);
  ASSERT_TRUE(src);

  audio::CaptureOptions o;
  o.host = audio_input::pulse_host("@DEFAULT_MONITOR@");
  o.start_wait_ms = 500;
  AudioCapture cap(o);
  auto path = cap.start(dir.path(), now_ms(), std::nullopt);
  ASSERT_TRUE(path) << path.error().chain();
  // Records silence before playback, which the checks on the quiet lead-in below depend on.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto play = platform::run({"paplay", speech.string()}, "", 30000);
  ASSERT_TRUE(play && play->status.success()) << (play ? play->err : play.error().chain());
  // Leaves time for the last of the speech to reach the track before the capture stops.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  cap.stop();
  EXPECT_EQ(cap.capture_error(), std::nullopt);
  auto rec = transcriber::read_wav_as_f32(*path);
  ASSERT_TRUE(rec);

  // Speech span: first and last 10 ms frame above -40 dBFS.
  auto span = [](const std::vector<float>& v) {
    std::optional<size_t> first, last;
    for (size_t f = 0; f + 160 <= v.size(); f += 160) {
      double e = 0;
      for (size_t i = f; i < f + 160; ++i) e += double(v[i]) * v[i];
      if (10 * std::log10(e / 160 + 1e-20) > -40) {
        if (!first) first = f;
        last = f + 160;
      }
    }
    return std::make_pair(first.value_or(0), last.value_or(0));
  };
  auto [s0, s1] = span(*src);
  auto [r0, r1] = span(*rec);
  ASSERT_GT(r1, r0) << "no speech in the recording";
  // Only lengths are compared, at 16 samples per ms, because the recording starts well before the
  // speech and the positions differ.
  const double src_ms = (s1 - s0) / 16.0, rec_ms = (r1 - r0) / 16.0;
  EXPECT_NEAR(rec_ms, src_ms, 100.0);
  // Energy where the speech is, silence around it.
  auto rms = [&](size_t a, size_t b) {
    double e = 0;
    for (size_t i = a; i < b; ++i) e += double((*rec)[i]) * (*rec)[i];
    return b > a ? std::sqrt(e / double(b - a)) : 0.0;
  };
  EXPECT_GT(rms(r0, r1), 0.01);
  // Has to come before the next line: r0 is unsigned, and r0 - 1600 would wrap round to a huge
  // index if the speech began earlier.
  ASSERT_GT(r0, 1600u);
  EXPECT_LT(rms(0, r0 - 1600), 1e-4);  // the 300 ms before playback began
  // 100 ms is left out on each side of the speech for its soft edges; min keeps the start inside
  // the track.
  EXPECT_LT(rms(std::min(r1 + 1600, rec->size()), rec->size()), 1e-4);
}

// One monitor through both captures while a click plays: both tracks put it at one time.
TEST(CapturePulse, BothTracksPutAClickAtTheSameOffset) {
  const char* pulse = std::getenv("TQ_TEST_PULSE");
  if (!pulse || std::string(pulse) != "1") GTEST_SKIP() << "no private sound server (TQ_TEST_PULSE unset)";
  auto helper = sonvesta::default_build_path();
  if (!helper || !std::filesystem::exists(*helper)) GTEST_SKIP() << "the sonvesta helper is not built";
  platform::ignore_sigpipe();
  TempDir dir, logs;
  diagnostics::reset_logs_dir_for_testing(logs.path());
  // 200 ms of silence, a 10 ms burst of 1 kHz (well inside the 16 kHz tracks' band), 300 ms
  // of silence.
  std::vector<int16_t> click(48000 / 2, 0);
  // Index 9,600 is 200 ms at 48 kHz, and 480 samples are ten full periods of 1 kHz, so the burst
  // starts and ends near zero.
  for (size_t i = 0; i < 480; ++i) click[9600 + i] = static_cast<int16_t>(29000 * std::sin(2 * M_PI * 1000.0 * i / 48000.0));
  const auto click_path = dir / "click.wav";
  testing::write_bytes(click_path, testing::wav_bytes(testing::WavFmt{1, 1, 48000, 16}, testing::pcm16(click)));

  // Both captures get this one epoch. They start one after the other, and their head pads make up
  // for the difference, which is what the test measures.
  const int64_t epoch = now_ms();
  audio::CaptureOptions o;
  o.host = audio_input::pulse_host("@DEFAULT_MONITOR@");
  o.start_wait_ms = 500;
  AudioCapture mic(o);
  sonvesta::SonvestaCapture sys;
  auto mic_path = mic.start(dir / "mic", epoch, std::nullopt);
  ASSERT_TRUE(mic_path) << mic_path.error().chain();
  auto sys_path = sys.start(dir / "sys", epoch, 0);
  ASSERT_TRUE(sys_path) << sys_path.error().chain();
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  auto play = platform::run({"paplay", click_path.string()}, "", 30000);
  ASSERT_TRUE(play && play->status.success()) << (play ? play->err : play.error().chain());
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  mic.stop();
  sys.stop();
  diagnostics::reset_logs_dir_for_testing(std::nullopt);

  // The onset is the first sample above 0.2, high enough to pass over faint noise, turned into ms
  // at 16 samples each. An unreadable track and one without a click both give no value.
  auto onset_ms = [](const std::filesystem::path& p) -> std::optional<double> {
    auto v = transcriber::read_wav_as_f32(p);
    if (!v) return std::nullopt;
    for (size_t i = 0; i < v->size(); ++i)
      if (std::fabs((*v)[i]) > 0.2f) return static_cast<double>(i) / 16.0;
    return std::nullopt;
  };
  auto m = onset_ms(*mic_path), y = onset_ms(*sys_path);
  ASSERT_TRUE(m) << "no click in the microphone track";
  ASSERT_TRUE(y) << "no click in the system track";
  EXPECT_NEAR(*m, *y, 30.0) << "microphone at " << *m << " ms, system at " << *y << " ms";
}

// The desktop cannot move our stream to another device; removing its device ends it.
TEST(CapturePulse, AStreamStaysOnItsDeviceUntilTheDeviceGoes) {
  const char* pulse = std::getenv("TQ_TEST_PULSE");
  if (!pulse || std::string(pulse) != "1") GTEST_SKIP() << "no private sound server (TQ_TEST_PULSE unset)";
  platform::ignore_sigpipe();
  // The random part keeps this sink apart from any left on the server by another run.
  const std::string sink = "tq_move_" + random::uuid_v4().substr(0, 8);
  auto loaded = platform::run({"pactl", "load-module", "module-null-sink", "sink_name=" + sink}, "", 10000);
  ASSERT_TRUE(loaded && loaded->status.success());
  // pactl prints the index of the new module followed by a line break; the trimmed index is needed
  // to unload the module later.
  const std::string module = std::string(text::trim(loaded->out));
  TempDir dir, logs;
  diagnostics::reset_logs_dir_for_testing(logs.path());
  audio::CaptureOptions o;
  o.host = audio_input::pulse_host(sink + ".monitor");
  o.start_wait_ms = 300;
  AudioCapture cap(o);
  auto path = cap.start(dir.path(), now_ms(), std::nullopt);
  ASSERT_TRUE(path) << path.error().chain();
  // Our recording stream is the source output on that monitor.
  auto list = platform::run({"pactl", "list", "short", "source-outputs"}, "", 10000);
  ASSERT_TRUE(list && list->status.success());
  auto sources = platform::run({"pactl", "list", "short", "sources"}, "", 10000);
  std::string source_index;
  // In the short listing the first column is the index, so this finds the number the server gave
  // to our sink's monitor.
  for (auto line : diagnostics::split_lines(sources->out))
    if (line.find(sink + ".monitor") != std::string_view::npos) source_index = std::string(line.substr(0, line.find('\t')));
  std::string output_index;
  for (auto line : diagnostics::split_lines(list->out)) {
    auto cols = std::string(line);
    auto t1 = cols.find('\t');
    auto t2 = cols.find('\t', t1 + 1);
    // The second column of a source output is the index of the source it records, so a match here
    // is our own stream and its first column is the number to move.
    if (cols.substr(t1 + 1, t2 - t1 - 1) == source_index) output_index = cols.substr(0, t1);
  }
  ASSERT_FALSE(output_index.empty()) << list->out;
  // Only the exit status of pactl is of interest: the command has to run, and the server has to
  // refuse the move.
  auto moved = platform::run({"pactl", "move-source-output", output_index, "tq_null.monitor"}, "", 10000);
  ASSERT_TRUE(moved);
  EXPECT_FALSE(moved->status.success()) << "the server moved a stream opened not to be moved";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The refused move must not have disturbed the stream, so no error may be recorded yet.
  EXPECT_EQ(cap.capture_error(), std::nullopt);
  // The device itself going away ends the capture.
  (void)platform::run({"pactl", "unload-module", module}, "", 10000);
  std::optional<std::string> err;
  // The loss is reported asynchronously, so it is polled for up to 200 × 10 ms = 2 seconds,
  // leaving early once an error appears.
  for (int i = 0; i < 200 && !err; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    err = cap.capture_error();
  }
  // The capture is stopped and the log folder restored before the assertions, so a failure there
  // cannot leave either behind for later tests.
  cap.stop();
  diagnostics::reset_logs_dir_for_testing(std::nullopt);
  ASSERT_TRUE(err);
  // Only the beginning is compared, because the text in the brackets is left open.
  EXPECT_EQ(err->rfind("mic input stream error: the input device is no longer available (", 0), 0u) << *err;
}

}  // namespace
}  // namespace tq
