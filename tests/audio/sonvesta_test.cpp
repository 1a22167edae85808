/*
 * Drives SonvestaCapture against fake helpers: bash scripts in a temp directory that print a text
 * header and raw float samples to standard output. The capture turns that stream into a 16 kHz,
 * 16-bit track, which the tests read back along with the log, the last capture error and the error
 * journal. Closing the helper's input is the stop request, so a script has to read its input to
 * end politely. A manual clock fixes the arrival time of headers, while real sleeps give the
 * reader and the stderr forwarder time to catch up.
 */
#include "audio/sonvesta.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <thread>

#include "core/diagnostics.hpp"
#include "support/track_samples.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_bytes.hpp"
#include "tracks/transcriber_wav.hpp"
#include "util/random.hpp"

namespace tq {
namespace {

using sonvesta::SonvestaCapture;
using testing::TempDir;
using testing::track_i16;

// Milliseconds, whereas the header's t0us counts microseconds: t0us=1700000000250000 is this epoch
// plus 250 ms.
constexpr int64_t kEpoch = 1'700'000'000'000;

// Byte escapes for bash's printf.
std::string esc(const std::vector<float>& v) {
  std::string s;
  for (float f : v) {
    // The bits are copied, not converted, and then written low byte first, so 0.5f (0x3f000000)
    // becomes \x00\x00\x00\x3f.
    uint32_t b;
    std::memcpy(&b, &f, 4);
    for (int i = 0; i < 4; ++i) s += fmt::format("\\x{:02x}", (b >> (8 * i)) & 0xff);
  }
  return s;
}

// Waits on standard input until it ends (the stop request), echoing RESTART to stderr.
constexpr const char* kServeStdin =
    "while IFS= read -r line; do [ \"$line\" = RESTART ] && echo \"got RESTART\" >&2; done\n";

class Sonvesta : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture per test, so the log directory is new too; the checks on the
  // number of journal entries rest on that.
  void SetUp() override { diagnostics::reset_logs_dir_for_testing(logs.path()); }
  void TearDown() override { diagnostics::reset_logs_dir_for_testing(std::nullopt); }

  // A fake helper: a bash script with this body.
  std::string helper(const std::string& body) {
    // The counter gives scripts made within one test different names, so the table tests never
    // overwrite an earlier helper.
    auto p = bin / fmt::format("helper{}", n_++);
    std::filesystem::create_directories(bin);
    // The temporary stream closes at the end of this statement, so the script is fully on disk
    // before it is made executable and run.
    std::ofstream(p) << "#!/bin/bash\n" << body;
    ::chmod(p.c_str(), 0755);
    return p.string();
  }
  SonvestaCapture make(const std::string& path, int64_t stop_wait_ms = 5000) {
    sonvesta::SonvestaOptions o;
    o.build_path = path;
    o.clock = clock;
    o.stop_wait_ms = stop_wait_ms;
    return SonvestaCapture(o);
  }
  // The error is set while the helper's stream is being read, some time after start returns, so
  // this polls. On timeout it returns nullopt, which makes the caller's comparison fail instead of
  // hanging.
  std::optional<std::string> wait_error(SonvestaCapture& c, int64_t ms = 5000) {
    const auto until = mono_ms() + ms;
    while (mono_ms() < until) {
      if (auto e = c.capture_error()) return e;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }
  bool any_track(const std::filesystem::path& d) {
    std::error_code ec;
    // With the error_code overload a directory that cannot be opened gives an empty range, so the
    // answer is false rather than an exception.
    for (auto& e : std::filesystem::directory_iterator(d, ec))
      if (e.path().filename().string().rfind("sys-", 0) == 0) return true;
    return false;
  }

  TempDir dir, logs, tools;
  // Initialised from tools, so it must stay declared after it.
  std::filesystem::path bin = tools.path() / "bin";
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kEpoch);
  int n_ = 0;
};

TEST_F(Sonvesta, RecordsPreRollSilenceHeadPadAndTheResampledStream) {
  std::vector<float> samples(4800, 0.5f);  // 100 ms at 48 kHz
  // The helper's first sample is stamped 250 ms after the epoch. The trailing blanks in its stderr
  // line are there to show that the forwarder trims them.
  auto h = helper(
      "echo '[sonvesta] capturing +5ms   ' >&2\n"
      "printf 'AUDIO sr=48000 ch=1 fmt=f32 t0us=1700000000250000\\n'\n"
      "printf '" + esc(samples) + "'\n" + kServeStdin);
  auto cap = make(h);
  ::testing::internal::CaptureStderr();
  // 160,000 pre-roll samples are 10 s at 16 kHz, written as silence ahead of the head pad.
  auto path = cap.start(dir / "recs", kEpoch, 160'000);
  ASSERT_TRUE(path) << path.error().chain();
  EXPECT_TRUE(cap.running());
  const auto name = path->filename().string();
  EXPECT_EQ(name.substr(0, 4), "sys-");
  EXPECT_TRUE(random::is_uuid(name.substr(4, 36)));
  // A second start is refused and must leave the running capture alone; the later stop still
  // returns the first path.
  auto again = cap.start(dir.path(), kEpoch, 0);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "system audio already capturing");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(cap.stop(), *path);
  EXPECT_FALSE(cap.running());
  // The path is handed out once; stopping an idle capture gives nullopt.
  EXPECT_EQ(cap.stop(), std::nullopt);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the forwarder's last line
  auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(cap.capture_error(), std::nullopt);

  // The last line carries the prefix twice: once from the helper's own text and once from the
  // forwarder.
  for (const char* line : {"[sonvesta] retro lead silence 10000ms (160000 samples)\n",
                           "[sonvesta] head-pad 250ms (4000 samples, sidecar pts) — system t=0 aligned to session epoch\n",
                           "[sonvesta] [sonvesta] capturing +5ms\n"})
    EXPECT_NE(err.find(line), std::string::npos) << line << "\nin:\n" << err;
  auto t = track_i16(*path);
  // Pre-roll, then 250 ms × 16 samples = 4000, then 4800 samples at 48 kHz brought down to 1600.
  ASSERT_EQ(t.size(), 160'000u + 4000u + 1600u);
  for (size_t i = 0; i < 164'000; ++i) ASSERT_EQ(t[i], 0) << i;
  // 0.5 × 32767 = 16383.5, with the fraction dropped. The last sample is used because it lies well
  // away from the step out of silence.
  EXPECT_EQ(t.back(), 16383);
  auto hdr = transcriber::read_wav_header(*path);
  EXPECT_EQ(hdr->declared_samples, t.size());  // finalised
}

TEST_F(Sonvesta, HeadPadFromTheHelpersTimeOrFromTheHeadersArrival) {
  struct Case {
    std::string t0;  // the header's t0us token
    int64_t arrival_ms;
    uint64_t pad_samples;
    std::string log;
  };
  const std::string arrival = "header arrival — no t0us from sidecar";
  // The pad is 16 samples per millisecond, limited to 0 to 30,000 ms. A t0us one second before the
  // epoch gives 0, and one 45 s after it is cut to 480,000 samples. A missing, negative or
  // non-numeric t0us is no error: the header's arrival time is used instead.
  std::vector<Case> cases = {
      {"", 1200, 19'200, "head-pad 1200ms (19200 samples, " + arrival + ")"},
      {" t0us=1699999999000000", 0, 0, "head-pad 0ms (0 samples, sidecar pts)"},
      {" t0us=-5", 700, 11'200, "head-pad 700ms (11200 samples, " + arrival + ")"},
      {" t0us=soon", 300, 4'800, "head-pad 300ms (4800 samples, " + arrival + ")"},
      {"", 40'000, 480'000, "head-pad 30000ms (480000 samples, " + arrival + ")"},
      {" t0us=1700000045000000", 0, 480'000, "head-pad 30000ms (480000 samples, sidecar pts)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.t0 + " / " + std::to_string(c.arrival_ms));
    // Set before start, since the fallback pad is the clock's time at the header minus the epoch.
    // No real waiting is needed for a 40 s delay.
    clock->set_wall_ms(kEpoch + c.arrival_ms);
    // The helper already sends 16 kHz, so the two samples must come through unchanged right after
    // the pad.
    auto h = helper("printf 'AUDIO sr=16000 ch=1 fmt=f32" + c.t0 + "\\n'\nprintf '" +
                    esc({0.5f, 0.25f}) + "'\n" + kServeStdin);
    auto cap = make(h);
    ::testing::internal::CaptureStderr();
    auto path = cap.start(dir.path(), kEpoch, 0);
    ASSERT_TRUE(path);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cap.stop();
    auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[sonvesta] " + c.log + " — system t=0"), std::string::npos) << err;
    EXPECT_EQ(err.find("retro lead silence"), std::string::npos);
    auto t = track_i16(*path);
    ASSERT_EQ(t.size(), c.pad_samples + 2);
    EXPECT_EQ(t[c.pad_samples], 16383);
    EXPECT_EQ(t[c.pad_samples + 1], 8191);
  }
}

TEST_F(Sonvesta, FloatSplitAcrossReadsAndAnEarlyExit) {
  // 0.5f is 00 00 00 3f: its first byte arrives alone, the rest later; two stray bytes end
  // the stream; then the helper exits while we still record.
  auto h = helper(
      "printf 'AUDIO sr=16000 ch=1 fmt=f32 t0us=1700000000000000\\n'\n"
      "printf '\\x00'; sleep 0.2; printf '\\x00\\x00\\x3f'; sleep 0.1\n"
      "printf '" + esc({0.25f}) + "\\x11\\x22'\nexit 0\n");
  auto cap = make(h);
  auto path = cap.start(dir.path(), kEpoch, 0);
  ASSERT_TRUE(path);
  EXPECT_EQ(wait_error(cap), "system audio capture ended unexpectedly (sidecar exited mid-recording)");
  EXPECT_TRUE(cap.running());  // until stop
  // The helper is gone: a restart request meets a broken pipe.
  auto r = cap.request_restart();
  // The failed write comes back as an error; the capture stays running and can still be stopped
  // for its path.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "write RESTART to sidecar stdin");
  EXPECT_EQ(cap.stop(), *path);
  // Ten bytes arrive as 1 + 3 + 4 + 2. The first four join into 0.5, the next four are 0.25, and
  // the incomplete last two are dropped.
  EXPECT_EQ(track_i16(*path), (std::vector<int16_t>{16383, 8191}));
  EXPECT_EQ(transcriber::read_wav_header(*path)->declared_samples, 2u);
  auto journal = diagnostics::recent_errors();
  // The early end is journalled once, and neither the failed restart nor the stop adds an entry.
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].source, "audio-capture");
  EXPECT_EQ(cap.request_restart().error().message(), "system audio not capturing");
}

TEST_F(Sonvesta, BadHeadersFailTheReaderAndWriteNoTrack) {
  struct Case {
    std::string body;
    std::string error;
  };
  // Keeps the helper alive after its header, so the failure comes from the header and not from an
  // early exit.
  const std::string w = kServeStdin;
  // A zero rate counts as missing, while 4x8 and a channel count too large for 32 bits are parse
  // errors. The %0300d case prints 300 digits without a newline, which passes the length limit
  // before any line ends.
  std::vector<Case> cases = {
      {"printf 'AUDIO sr=48000 ch=2 fmt=f32 t0us=1\\n'\n" + w, "expected mono from sidecar, got ch=2"},
      {"printf 'AUDIO sr=0 ch=1 fmt=f32\\n'\n" + w, "incomplete header: \"AUDIO sr=0 ch=1 fmt=f32\""},
      {"printf 'AUDIO ch=1 fmt=f32\\n'\n" + w, "incomplete header: \"AUDIO ch=1 fmt=f32\""},
      {"printf 'AUDIO sr=4x8 ch=1\\n'\n" + w, "parse sr"},
      {"printf 'AUDIO sr=48000 ch=99999999999\\n'\n" + w, "parse ch"},
      {"printf 'VIDEO sr=1 ch=1\\n'\n" + w, "unexpected header: \"VIDEO sr=1 ch=1\""},
      {"printf 'AUDIO sr=1\\xff ch=1\\n'\n" + w, "header utf8"},
      {"printf '%0300d' 0\n" + w, "sidecar header too long"},
      {"printf 'AUDIO sr=16000'\nexit 3\n", "sidecar closed before sending header"},
      {"exit 0\n", "sidecar closed before sending header"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.error);
    // A directory per case, so a track left by another case cannot be mistaken for this one's.
    TempDir out;
    auto cap = make(helper(c.body));
    ASSERT_TRUE(cap.start(out.path(), kEpoch, 0));  // the start itself succeeds
    EXPECT_EQ(wait_error(cap), "system audio reader failed: " + c.error);
    // stop still returns the path, although no file was written there.
    EXPECT_TRUE(cap.stop());
    EXPECT_FALSE(any_track(out.path()));
  }
  // A header of exactly 256 bytes is still accepted.
  std::string hdr = "AUDIO sr=16000 ch=1 fmt=f32 ";
  // Fills the line to the limit with one unknown token, which the parser has to ignore.
  hdr += std::string(256 - hdr.size(), 'x');
  auto cap = make(helper("printf '" + hdr + "\\n'\nprintf '" + esc({0.5f}) + "'\n" + w));
  auto path = cap.start(dir.path(), kEpoch, 0);
  ASSERT_TRUE(path);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  cap.stop();
  EXPECT_EQ(cap.capture_error(), std::nullopt);
  EXPECT_EQ(track_i16(*path).back(), 16383);
}

TEST_F(Sonvesta, StopBeforeTheHeaderIsOnlyLogged) {
  auto cap = make(helper(kServeStdin));
  ASSERT_TRUE(cap.start(dir.path(), kEpoch, 0));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ::testing::internal::CaptureStderr();
  // Closing the input ends the script's loop, so the reader meets the end of the stream with no
  // header. The same message is a capture error when the helper exits by itself.
  EXPECT_TRUE(cap.stop());
  auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[sonvesta] reader exited during stop: sidecar closed before sending header"),
            std::string::npos)
      << err;
  EXPECT_EQ(cap.capture_error(), std::nullopt);
  EXPECT_TRUE(diagnostics::recent_errors().empty());
}

TEST_F(Sonvesta, RestartReachesTheHelperAndItsStderrIsForwarded) {
  auto cap = make(helper("printf 'AUDIO sr=16000 ch=1 fmt=f32\\n'\n" + std::string(kServeStdin)));
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(cap.start(dir.path(), kEpoch, 0));
  ASSERT_TRUE(cap.request_restart());
  ASSERT_TRUE(cap.request_restart());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  cap.stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto err = ::testing::internal::GetCapturedStderr();
  size_t first = err.find("[sonvesta] got RESTART\n");
  ASSERT_NE(first, std::string::npos) << err;
  // Searching from just past the first match proves that both requests arrived, not one line found
  // twice.
  EXPECT_NE(err.find("[sonvesta] got RESTART\n", first + 1), std::string::npos) << err;
}

TEST_F(Sonvesta, AHelperThatIgnoresItsInputIsKilledAfterTheWait) {
  // The script never reads its input and ignores TERM, so neither the closed pipe nor a polite
  // signal ends it.
  auto cap = make(helper("trap '' TERM\nprintf 'AUDIO sr=16000 ch=1 fmt=f32\\n'\n"
                         "printf '" + esc({0.5f}) + "'\nwhile :; do sleep 0.05; done\n"),
                  300);
  auto path = cap.start(dir.path(), kEpoch, 0);
  ASSERT_TRUE(path);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ::testing::internal::CaptureStderr();
  const auto t0 = mono_ms();
  EXPECT_EQ(cap.stop(), *path);
  const auto took = mono_ms() - t0;
  auto err = ::testing::internal::GetCapturedStderr();
  // The lower bound shows that the full 300 ms grace was given; the upper one lies below the
  // default 5000 ms, so the option was honoured.
  EXPECT_GE(took, 300);
  EXPECT_LT(took, 3000);
  EXPECT_NE(err.find("after its input was closed; killing it"), std::string::npos) << err;
  EXPECT_EQ(cap.capture_error(), std::nullopt);  // expected end: not reported
  EXPECT_EQ(track_i16(*path), std::vector<int16_t>{16383});
}

TEST_F(Sonvesta, HelperMissingOrNotStartable) {
  sonvesta::SonvestaOptions o;
  // The configured path does not exist and the name is made up, so the lookup has nothing to find
  // and start fails before any process runs.
  o.build_path = (dir / "nope").string();
  o.name = "tq-no-such-helper";
  SonvestaCapture missing(o);
  auto r = missing.start(dir.path(), kEpoch, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("tq-no-such-helper sidecar not found", 0), 0u) << r.error().message();
  EXPECT_FALSE(missing.running());

  // This file exists but lacks the execute bit, so it is found and the failure moves on to the
  // spawn.
  auto not_exec = dir / "plain";
  std::ofstream(not_exec) << "data";
  auto cap = make(not_exec.string());
  r = cap.start(dir.path(), kEpoch, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "spawn sidecar \"" + not_exec.string() + "\"");
  EXPECT_FALSE(cap.running());
  EXPECT_EQ(cap.request_restart().error().message(), "system audio not capturing");
}

}  // namespace
}  // namespace tq
