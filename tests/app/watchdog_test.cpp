// The capture watchdog, look by look: the test appends audio of a chosen level to both track
// files, lets one 10 s sleep pass and reads the events that look emitted.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <thread>

#include "app/commands/recording.hpp"
#include "app/lib.hpp"
#include "app_fixture.hpp"
#include "fakes/fake_audio_input.hpp"
#include "tracks/wav_writer.hpp"

namespace tq {
namespace {

namespace stdfs = std::filesystem;

// Each sleep waits until the test lets it pass, then moves the clock by its length.
class SteppedClock final : public Clock {
 public:
  // Wall time is a fixed start plus the stepped time, so both clocks advance together.
  int64_t wall_ms() override { return 1'700'000'000'000 + mono_ms(); }
  int64_t mono_ms() override {
    std::lock_guard lk(mu_);
    return mono_;
  }
  // Answers true when stopped and false when the time has passed. A permit wins over a stop
  // request: if both are present, the sleep uses the permit and ends normally. A stop request does
  // not notify cv_, so a waiting sleep sees it only once something else wakes it.
  bool sleep_for(int64_t ms, StopFlag* stop) override {
    std::unique_lock lk(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return permits_ > 0 || (stop && stop->stop_requested()); });
    if (permits_ == 0) return true;
    --permits_;
    mono_ += ms;
    return false;
  }
  // Lets one sleep pass and waits until the look after it has ended (the next sleep began).
  bool step() {
    std::unique_lock lk(mu_);
    // The target is taken under the same lock that grants the permit, so the sleeper cannot get
    // ahead of it. With the watchdog in its first sleep, entered_ is 1 and the target 2: the clock
    // moves, the look runs, and entering the second sleep ends the wait.
    const int target = entered_ + 1;
    ++permits_;
    cv_.notify_all();
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return entered_ >= target; });
  }
  bool wait_entered(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return entered_ >= n; });
  }
  void release_all() {
    std::lock_guard lk(mu_);
    // Enough permits for a loop that is about to end to get through its remaining sleeps without
    // further steps.
    permits_ += 1000;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t mono_ = 0;
  int entered_ = 0, permits_ = 0;
};

enum class Level { loud, quiet, silent };

void append(const stdfs::path& p, Level l) {
  std::vector<int16_t> s(1600);
  // Quiet is a weak signal of 10, not zeros, so tests can tell a faint track from one without any
  // signal.
  const int16_t a = l == Level::loud ? 3000 : l == Level::quiet ? 10 : 0;
  // The sign alternates with each sample, so loud gives -3000, 3000, -3000 and so on, with an
  // average of zero.
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<int16_t>(i % 2 ? a : -a);
  // Appending leaves the file's header as it was created. The stream closes on return, so the
  // samples are written out before the next look.
  std::ofstream f(p, std::ios::binary | std::ios::app);
  f.write(reinterpret_cast<const char*>(s.data()), static_cast<std::streamsize>(s.size() * 2));
}

struct Watch {
  test::TempHome home;
  std::shared_ptr<fakes::FakeAudioHost> host = std::make_shared<fakes::FakeAudioHost>();
  app::AsyncSlot<audio::AudioCapture> audio;
  app::AsyncSlot<sonvesta::SonvestaCapture> sonvesta =
      app::AsyncSlot<sonvesta::SonvestaCapture>::make(app::SlotId::sonvesta, app::LockKind::async);
  std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();
  app::FrontendEvents frontend;
  std::shared_ptr<SteppedClock> clock = std::make_shared<SteppedClock>();
  commands::WatchdogIo io;
  stdfs::path mic, sys;
  std::thread task;
  // How many recorded events look() has already handed out.
  size_t seen = 0;

  Watch() {
    audio::CaptureOptions co;
    co.host = host;
    co.start_wait_ms = 50;
    audio = app::AsyncSlot<audio::AudioCapture>::make(app::SlotId::audio, app::LockKind::async, co);
    // The capture writes nothing until the device sends; the test's appends are the track.
    mic = audio.lock()->start(home.root / "rec", now_ms(), std::nullopt).value();
    // No device feeds the system track here: the file is created empty and look() appends its
    // samples.
    sys = home.root / "rec" / "sys-track.wav";
    auto w = wav_writer::WavWriter::create(sys);
    EXPECT_TRUE(w.ok());
    io.clock = clock;
    task = std::thread([this] { commands::capture_watchdog(events, frontend, audio, sonvesta, sys.string(), mic.string(), io); });
    // Waits until the watchdog is in its first sleep, at time 0. Look 1 therefore happens at 10 s,
    // and look n at n times 10 s.
    EXPECT_TRUE(clock->wait_entered(1));
  }
  ~Watch() {
    // The flag is set first, then release_all wakes the sleeper, which the flag alone would not
    // do. The join comes last, while the members the thread uses still exist.
    io.stop->request_stop();
    clock->release_all();
    task.join();
  }
  // One look with these levels; answers the events it emitted.
  std::vector<std::pair<std::string, Json>> look(Level s, Level m) {
    // Both tracks must grow before the step, because the look reads them as soon as the sleep
    // ends.
    append(sys, s);
    append(mic, m);
    EXPECT_TRUE(clock->step());
    auto all = events->events();
    // With 3 events already seen and 5 recorded, this answers the last 2. step() returns after the
    // look has ended, so its events are complete.
    std::vector<std::pair<std::string, Json>> fresh(all.begin() + static_cast<long>(seen), all.end());
    seen = all.size();
    return fresh;
  }
  // The watchdog events of looks up to and including `until`, with their look number.
  std::vector<std::pair<int, Json>> run(int from, int until, Level s, Level m, const char* only = commands::kWatchdogEvent) {
    std::vector<std::pair<int, Json>> out;
    for (int i = from; i <= until; ++i)
      for (auto& [n, p] : look(s, m))
        if (n == only) out.emplace_back(i, p);
    return out;
  }
};

Json wd(const char* state, uint64_t ms) { return Json{{"state", state}, {"silent_for_ms", ms}}; }

TEST(CaptureWatchdog, SystemTrackWaitingLostAndBack) {
  {
    Watch w;
    auto r = w.run(1, 6, Level::silent, Level::loud);
    ASSERT_EQ(r.size(), 1u) << "silent from the start: one report";
    // Never having been heard, the track is timed from the start: look 2 is at 20 s, hence 20000.
    EXPECT_EQ(r[0].first, 2);
    EXPECT_EQ(r[0].second, wd("waiting", 20000));
    r = w.run(7, 7, Level::loud, Level::loud);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].second, wd("ok", 0));
  }
  {
    Watch w;
    EXPECT_TRUE(w.run(1, 1, Level::loud, Level::loud).empty());
    auto r = w.run(2, 10, Level::quiet, Level::loud);
    ASSERT_EQ(r.size(), 1u) << "lost once";
    // Quiet begins at look 2, at 20 s, and look 8 is at 80 s, which makes 60 s. A level of 10
    // counts as silence here.
    EXPECT_EQ(r[0].first, 8) << "the silence starts at the second look";
    EXPECT_EQ(r[0].second, wd("lost", 60000));
    EXPECT_EQ(w.run(11, 11, Level::loud, Level::loud).at(0).second, wd("ok", 0));
    r = w.run(12, 18, Level::quiet, Level::loud);
    ASSERT_EQ(r.size(), 1u) << "the next loss is reported again";
    EXPECT_EQ(r[0].second, wd("lost", 60000));
  }
}

TEST(CaptureWatchdog, IdleAndEndedAfterActivityKeepMovesTheBase) {
  {
    Watch w;
    EXPECT_TRUE(w.run(1, 1, Level::loud, Level::loud).empty());
    // Both quiet from the second look (t=20 s); a keep before look 30 (t=300 s).
    auto r = w.run(2, 29, Level::quiet, Level::quiet);
    w.frontend.deliver(commands::kWatchdogKeepEvent, nullptr);
    w.frontend.deliver(commands::kWatchdogKeepEvent, nullptr);  // counts once
    // The keep takes effect at look 30, at 300 s. Idle follows 600 s later at look 90, and ended
    // 1200 s later at look 150. The reported silence still runs from 20 s: 900 - 20 = 880 s and
    // 1500 - 20 = 1480 s.
    auto more = w.run(30, 155, Level::quiet, Level::quiet);
    r.insert(r.end(), more.begin(), more.end());
    std::vector<std::pair<int, Json>> idle_ended;
    for (auto& e : r)
      if (e.second["state"] == "idle" || e.second["state"] == "ended") idle_ended.push_back(e);
    ASSERT_EQ(idle_ended.size(), 2u);
    EXPECT_EQ(idle_ended[0].first, 90);
    EXPECT_EQ(idle_ended[0].second, wd("idle", 880000)) << "counted from the start of the quiet";
    EXPECT_EQ(idle_ended[1].first, 150);
    EXPECT_EQ(idle_ended[1].second, wd("ended", 1480000));
  }
  {
    Watch w;
    // 125 looks are 1250 s, beyond both the 600 s and the 1200 s limit, so a count from the start
    // would have shown up.
    for (auto& [i, p] : w.run(1, 125, Level::quiet, Level::quiet))
      EXPECT_TRUE(p["state"] != "idle" && p["state"] != "ended") << "no activity ever: look " << i;
  }
}

TEST(CaptureWatchdog, RestartsDeadRetryAndRecovered) {
  Watch w;
  std::vector<std::pair<int, Json>> health;
  int dead_at = 0;
  EXPECT_TRUE(w.run(1, 1, Level::loud, Level::loud, commands::kSysHealthEvent).empty()) << "heard once";
  for (int i = 2; i <= 60 && !dead_at; ++i)
    for (auto& [n, p] : w.look(Level::silent, Level::loud))
      if (n == commands::kSysHealthEvent) {
        health.emplace_back(i, p);
        if (p["state"] == "dead") dead_at = i;
      }
  ASSERT_TRUE(dead_at) << "gives up";
  ASSERT_EQ(health.size(), 4u);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(health[k].second["state"], "restarting");
    EXPECT_EQ(health[k].second["attempt"], k + 1);
  }
  // Giving up repeats the number of the last attempt and does not count as a fourth.
  EXPECT_EQ(health[3].second["attempt"], 3);
  w.frontend.deliver(commands::kSysRetryEvent, nullptr);
  auto r = w.run(dead_at + 1, dead_at + 3, Level::silent, Level::loud, commands::kSysHealthEvent);
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r[0].second["state"], "restarting");
  // A retry asked for by the user continues the count after 3 instead of starting again at 1.
  EXPECT_EQ(r[0].second["attempt"], 4);
  r = w.run(dead_at + 4, dead_at + 5, Level::loud, Level::loud, commands::kSysHealthEvent);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].second["state"], "recovered");
  EXPECT_EQ(r[0].second["attempt"], 0);
}

TEST(CaptureWatchdog, OneFaultReportAndEndsWhenTheCaptureStops) {
  Watch w;
  ASSERT_TRUE(w.host->wait_playing(2000));
  ASSERT_TRUE(w.host->emit_error("device unplugged"));
  // Both tracks are loud, so silence cannot cause the report; only the device error can.
  auto r = w.run(1, 3, Level::loud, Level::loud);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].second, wd("lost", 10000));
  EXPECT_EQ(w.frontend.listener_count(commands::kWatchdogKeepEvent), 1u);
  (void)w.audio.lock()->stop();
  // The stop flag is not set here, so the join returns only if the watchdog ends by itself once
  // the capture has stopped.
  w.clock->release_all();
  w.task.join();
  EXPECT_EQ(w.events->events().size(), 1u) << "the end emits nothing";
  EXPECT_EQ(w.frontend.listener_count(commands::kWatchdogKeepEvent), 0u);
  EXPECT_EQ(w.frontend.listener_count(commands::kSysRetryEvent), 0u);
  // The destructor joins task, and joining a thread twice throws, so it gets a new one that ends
  // at once.
  w.task = std::thread([] {});
}

}  // namespace
}  // namespace tq
