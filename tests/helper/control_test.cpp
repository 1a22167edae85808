/*
 * Runs sonvesta_main in process against a fake capture service, scripted input, a hand-set clock
 * and recorded output, then checks the status, the diagnostic lines and the starts and stops. A
 * step is either text to read or a function, so buffers and stop notices fall at a chosen place
 * between commands. Start hooks inject failures, notices or elapsed time while a start is under
 * way. The clock moves just when a test advances it, so the durations in the expected lines are
 * exact.
 */
#include "control.hpp"
#include "fake_capture.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace tq::sonvesta {
namespace {

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kHost = 9'000'000 * kMs;

using Lines = std::vector<std::string>;

const CaptureError kStartError{"pulseaudio", 6, "Connection refused", "connect to the sound server"};
const CaptureError kStopError{"pulseaudio", 11, "Input/Output error", "disconnect record stream"};
// Spells out kStartError in its logged form: domain, code, quoted message, then the detail in
// parentheses. Changing a field of the constant means changing this text too, and the same goes
// for the stop error.
const std::string kStartErrorText = "Error Domain=pulseaudio Code=6 \"Connection refused\" (connect to the sound server)";
const std::string kStopErrorText = "Error Domain=pulseaudio Code=11 \"Input/Output error\" (disconnect record stream)";
const std::string kNotRunningText = "Error Domain=sonvesta Code=2 \"the stream is not running\"";

// One run of the program with everything it touches. Exit requests are collected in exits instead
// of ending the test, so the command loop carries on after one and status still receives the
// returned value.
struct Process {
  FakeCaptureService service;
  ManualHostClock clock;
  RecordingOutput out;
  std::vector<int> exits;
  // Stays -1 until run() has finished, so a run that did not return cannot pass for status 0.
  int status = -1;

  Process() { clock.set(kHost, 1'700'000'000'000'000'000); }

  void run(std::vector<ScriptedInput::Step> steps, const char* dryrun = nullptr) {
    ScriptedInput input(std::move(steps));
    Deps deps{service, input, out, clock, [this](int s) { exits.push_back(s); }};
    status = sonvesta_main(dryrun, deps);
  }
  // A step that delivers `frames` stereo frames starting at host time t.
  std::function<void()> buffer_at(int64_t t, std::size_t frames = 480) {
    // The buffer is built when the step runs, not here. The function keeps this, so it must not
    // outlive the Process.
    return [this, t, frames] {
      auto b = interleaved_buffer(ns_time(t), frames, [](std::size_t) { return 0.5f; }, [](std::size_t) { return 0.25f; });
      service.deliver(b);
    };
  }
  // Diagnostic lines of the control flow (the per-buffer ones left out).
  Lines control_lines() const {
    Lines keep;
    for (const auto& l : out.err_lines()) {
      if (l.find("asbd") != std::string::npos || l.find("first audio buffer") != std::string::npos ||
          l.find("audio buffers=") != std::string::npos)
        continue;
      keep.push_back(l);
    }
    return keep;
  }
  std::size_t headers() const {
    std::size_t n = 0;
    const std::string o = out.out();
    // Searches on from p + 1, so a second header anywhere in the output would be counted.
    for (std::size_t p = o.find("AUDIO "); p != std::string::npos; p = o.find("AUDIO ", p + 1)) ++n;
    return n;
  }
  std::size_t samples() const {
    const std::string o = out.out();
    // Takes off the header line with its newline and divides the rest by 4 bytes per float: 7680
    // bytes are 1920 samples.
    return o.empty() ? 0 : (o.size() - o.find('\n') - 1) / 4;
  }
};

TEST(Control, DryRunSwitchIsExactlyOne) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"1", true}, {nullptr, false}, {"", false}, {"0", false}, {" 1", false}, {"1 ", false}, {"true", false}, {"01", false}};
  for (const auto& [value, dry] : cases) EXPECT_EQ(is_dry_run(value), dry) << (value ? value : "(unset)");
}

TEST(Control, DryRunCountsRestartsAndCapturesNothing) {
  Process p;
  // The blank line in the second chunk is silent and "hello" is reported but not counted, so the
  // last restart is number 3.
  p.run({std::string("RESTART\nrestart\n"), std::string("hello\n \n\tRestart\n")}, "1");
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.out.out(), "");
  EXPECT_EQ(p.service.starts(), 0);
  EXPECT_EQ(p.out.err_lines(), (Lines{"[sonvesta] dryrun restart #1", "[sonvesta] dryrun restart #2",
                                      "[sonvesta] unknown command HELLO", "[sonvesta] dryrun restart #3",
                                      "[sonvesta] dryrun done (restarts=3)"}));
}

TEST(Control, EndOfInputRightAfterStart) {
  Process p;
  // Time passes inside the start, so the line printed after it reads +12ms.
  p.service.on_start([&](int, StreamReceiver&) { p.clock.advance_ns(12 * kMs); });
  // No steps means end of input at once; the stream that was started must still be stopped once.
  p.run({});
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.out.out(), "");
  EXPECT_EQ(p.out.err_lines(), (Lines{"[sonvesta] capturing +12ms", "[sonvesta] stopped (totalFrames=0)"}));
  EXPECT_EQ(p.service.stops(), 1);
  ASSERT_EQ(p.service.configs().size(), 1u);
  EXPECT_EQ(p.service.configs()[0].sample_rate, 48000);
  EXPECT_EQ(p.service.configs()[0].channel_count, 2);
  EXPECT_TRUE(p.service.configs()[0].excludes_current_process_audio);
}

TEST(Control, StartFailureIsLine20AndStatus3) {
  for (const auto& [error, text] : {std::pair{no_output_device_error(), std::string("Error Domain=sonvesta Code=1 \"no output devices available\"")},
                                    std::pair{kStartError, kStartErrorText}}) {
    Process p;
    p.service.fail_next_start(error);
    // The command must go unread: a restart line in the output would mean that the loop ran after
    // a failed start.
    p.run({std::string("RESTART\n")});
    EXPECT_EQ(p.status, 3);
    EXPECT_EQ(p.out.err_lines(), (Lines{"[sonvesta] error: " + text}));
    EXPECT_EQ(p.out.out(), "");
  }
}

TEST(Control, RestartKeepsOneStreamAndPadsTheHole) {
  Process p;
  // The first buffer covers t to t + 10 ms and the next starts at t + 20 ms, so 10 ms or 480
  // frames of silence go between them. The last buffer follows without a hole, which makes 480 +
  // 480 + 480 + 480 = 1920.
  const int64_t t = kHost - 2 * kMs;
  p.service.on_start([&](int start, StreamReceiver&) {
    // Only the restart takes time, giving "restart ok in 7ms". The padding is still 10 ms, because
    // it comes from the buffer times and not from this clock.
    if (start == 2) p.clock.advance_ns(7 * kMs);
  });
  p.run({p.buffer_at(t), std::string("RESTART\n"), p.buffer_at(t + 20 * kMs), p.buffer_at(t + 30 * kMs)});
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.control_lines(), (Lines{"[sonvesta] capturing +0ms", "[sonvesta] restart requested (totalFrames=480)",
                                      "[sonvesta] restart ok in 7ms", "[sonvesta] restart gap-pad 10ms (480 frames)",
                                      "[sonvesta] stopped (totalFrames=1920)"}));
  EXPECT_EQ(p.headers(), 1u);
  EXPECT_EQ(p.samples(), 1920u);
  EXPECT_EQ(p.service.starts(), 2);
  // One stop belongs to the restart and one to the end of input.
  EXPECT_EQ(p.service.stops(), 2);
  EXPECT_TRUE(p.exits.empty());
}

TEST(Control, RestartFailureBranches) {
  struct Case {
    const char* name;
    std::vector<CaptureError> start_failures;  // after the first start
    std::vector<CaptureError> stop_failures;
    int restarts;
    int status;
    Lines want;
  };
  // A failed stop of the old stream does not hold up a restart, and a failed start is tried once
  // more. When both attempts fail the program reads on with a stopped stream: at end of input the
  // final stop then fails and gives status 3, whereas another RESTART passes over the same stop
  // error, starts anew and ends with 0.
  const std::vector<Case> cases = {
      {"old stop fails, restart goes on", {}, {kStopError}, 1, 0,
       {"[sonvesta] capturing +0ms", "[sonvesta] restart requested (totalFrames=0)",
        "[sonvesta] restart: old stopCapture threw " + kStopErrorText + " (continuing)", "[sonvesta] restart ok in 0ms",
        "[sonvesta] stopped (totalFrames=0)"}},
      {"second attempt recovers", {kStartError}, {}, 1, 0,
       {"[sonvesta] capturing +0ms", "[sonvesta] restart requested (totalFrames=0)",
        "[sonvesta] restart FAILED: " + kStartErrorText, "[sonvesta] restart recovered on second try",
        "[sonvesta] stopped (totalFrames=0)"}},
      {"both attempts fail, the final stop of the stopped stream fails", {kStartError, kStartError}, {}, 1, 3,
       {"[sonvesta] capturing +0ms", "[sonvesta] restart requested (totalFrames=0)",
        "[sonvesta] restart FAILED: " + kStartErrorText, "[sonvesta] error: " + kNotRunningText}},
      {"both fail, then a later restart works", {kStartError, kStartError}, {}, 2, 0,
       {"[sonvesta] capturing +0ms", "[sonvesta] restart requested (totalFrames=0)",
        "[sonvesta] restart FAILED: " + kStartErrorText, "[sonvesta] restart requested (totalFrames=0)",
        "[sonvesta] restart: old stopCapture threw " + kNotRunningText + " (continuing)", "[sonvesta] restart ok in 0ms",
        "[sonvesta] stopped (totalFrames=0)"}},
  };
  for (const auto& c : cases) {
    Process p;
    p.service.on_start([&](int start, StreamReceiver&) {
      // A failure queued by the hook applies to the start under way, here the first attempt.
      if (start == 2) {
        // With two failures queued, start 2 takes the first and start 3, the second attempt, takes
        // the other.
        for (const auto& e : c.start_failures) p.service.fail_next_start(e);
      }
      if (start == 1) {
        // Queued during the first start, so it hits the next stop, the one that opens the restart.
        for (const auto& e : c.stop_failures) p.service.fail_next_stop(e);
      }
    });
    std::vector<ScriptedInput::Step> steps;
    for (int i = 0; i < c.restarts; ++i) steps.emplace_back(std::string("RESTART\n"));
    p.run(steps);
    EXPECT_EQ(p.status, c.status) << c.name;
    EXPECT_EQ(p.out.err_lines(), c.want) << c.name;
  }
}

TEST(Control, FinalStopFailureIsStatus3) {
  Process p;
  // There is no restart here, so the failure meets the final stop, and the error line replaces
  // "stopped".
  p.service.on_start([&](int, StreamReceiver&) { p.service.fail_next_stop(kStopError); });
  p.run({});
  EXPECT_EQ(p.status, 3);
  EXPECT_EQ(p.out.err_lines(), (Lines{"[sonvesta] capturing +0ms", "[sonvesta] error: " + kStopErrorText}));
}

TEST(Control, StreamErrorEndsTheProcessExceptDuringTheFirstAttempt) {
  const CaptureError killed{"pulseaudio", 12, "Entity killed", "record stream ended"};
  struct Case {
    const char* name;
    // Starts count from 1, so 0 matches none of them and the notice is sent as a step of its own.
    int notice_at_start;  // the start during which a stop notice arrives; 0: after start
    bool fail_first_attempt;
    std::vector<int> exits;
  };
  // Start 2 is the first attempt of the restart, where a notice must not request an exit. Start 3
  // happens just when that attempt failed, hence fail_first_attempt in the last row, and a notice
  // there requests exit 2 as it does outside a restart.
  const std::vector<Case> cases = {
      {"outside a restart", 0, false, {2}},
      {"during the first attempt", 2, false, {}},
      {"during the second attempt", 3, true, {2}},
  };
  for (const auto& c : cases) {
    Process p;
    p.service.on_start([&](int start, StreamReceiver& r) {
      if (start == 2 && c.fail_first_attempt) p.service.fail_next_start(kStartError);
      if (start == c.notice_at_start) r.on_stream_stopped(killed);
    });
    std::vector<ScriptedInput::Step> steps;
    if (c.notice_at_start == 0) {
      steps.emplace_back(std::function<void()>([&] { p.service.stop_with_error(killed); }));
    } else {
      steps.emplace_back(std::string("RESTART\n"));
    }
    p.run(steps);
    EXPECT_EQ(p.exits, c.exits) << c.name;
    const Lines lines = p.out.err_lines();
    // The notice is logged in all three cases, also where no exit follows. Its position differs
    // between them, so the line is searched for.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[sonvesta] stream stopped: Entity killed (totalFrames=0)"),
              lines.end())
        << c.name;
  }
}

}  // namespace
}  // namespace tq::sonvesta
