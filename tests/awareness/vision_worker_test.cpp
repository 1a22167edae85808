/*
 * Checks the background loop that looks at a meeting window again and again, decides when a model
 * reads the roster or the speaker's tile, and reports what it found. Most tests script the looks
 * and the reader's replies, run the loop to its end on the test's own thread, and compare its
 * reads, status events, log lines and summary. Each look carries its own time, so hours of
 * schedule pass without waiting. The later tests start and stop the loop on its own thread through
 * a slot, the last of them with real child processes.
 */
#include "awareness/vision_worker.hpp"

#include "platform/child.hpp"
#include "util/random.hpp"

#include <gtest/gtest.h>
#include "support/temp_dir.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <sstream>

namespace tq::vision_worker {
namespace {

using vision::NameObservation;
using vision::Rect;

// One scripted look at the window.
struct Look {
  int64_t t = 0;
  // When set, capture returns this error and the fields below are ignored, but t still becomes the
  // script's current time.
  std::optional<std::string> error = std::nullopt;  // the capture fails with this
  std::vector<NameObservation> names = {};
  std::optional<Rect> ring = std::nullopt;  // a ring crop at this rectangle
  std::optional<std::string> app = "Zoom";
  std::optional<std::string> title = "Standup";
  std::optional<vision::WindowInfo> window = std::nullopt;
};

NameObservation label(std::string text, Rect bbox, bool highlighted = false, std::string source = "ocr") {
  NameObservation n;
  n.text = std::move(text);
  n.bbox = bbox;
  n.highlighted = highlighted;
  n.source = std::move(source);
  return n;
}

struct Call {
  std::string kind;  // "roster" or "tile"
  int64_t t;
  bool operator==(const Call&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Call& c) { return o << c.kind << "@" << c.t; }

// Scripted client and reader: looks come from `look(i)` for pass i (0-based); the run stops
// after `passes` looks.
struct Script : Capturer, Reader {
  std::function<Look(int)> look;
  int passes = 1;
  // By default both readers succeed with nothing: an empty roster here and no name for the tile
  // below. An error would be a different case.
  std::function<Result<std::vector<std::string>>(int64_t t)> roster = [](int64_t) {
    return Result<std::vector<std::string>>(std::vector<std::string>{});
  };
  std::function<Result<std::optional<std::string>>(int64_t t)> tile = [](int64_t) {
    return Result<std::optional<std::string>>(std::optional<std::string>{});
  };
  // Must be set before the loop starts, since capture uses it unchecked; run sets it to the flag
  // the loop itself watches.
  StopFlagPtr flag;
  int calls = 0;
  int64_t now = 0;
  std::vector<Call> reads;
  std::vector<vision::VisionObservation> client_appends;

  // The stop is requested during the last look, not after it, so the loop still finishes that
  // pass. With passes at 1 the single look is evaluated in full, reads included, and no second one
  // follows. The index given to look starts at 0, while the worker's log counts passes from 1.
  Result<vision::CaptureResult> capture() override {
    Look l = look(calls++);
    if (calls >= passes) flag->request_stop();
    now = l.t;
    if (l.error) return Error(*l.error);
    vision::CaptureResult c;
    c.t_ms = l.t;
    c.names = l.names;
    c.window_app = l.app;
    c.window_title = l.title;
    c.window = l.window;
    if (l.ring) {
      c.ring_png = std::vector<uint8_t>{1, 2, 3};
      c.ring_rect = *l.ring;
      c.ring_score = 0.75f;
    }
    return c;
  }
  Result<std::optional<std::vector<uint8_t>>> capture_frame() override {
    return std::optional<std::vector<uint8_t>>(std::vector<uint8_t>{9});
  }
  void append_observation(const vision::VisionObservation& o) override { client_appends.push_back(o); }
  Result<std::vector<std::string>> read_roster(const std::vector<uint8_t>&, const VlmPaths&) override {
    reads.push_back({"roster", now});
    return roster(now);
  }
  Result<std::optional<std::string>> read_tile(const std::vector<uint8_t>&, const VlmPaths&) override {
    reads.push_back({"tile", now});
    return tile(now);
  }
};

struct Run {
  VisionSummary summary;
  std::vector<std::pair<std::string, Json>> events;  // (state, window_app)
  std::vector<std::string> log;
  std::vector<Call> reads;
  std::shared_ptr<Locked<Observations>> observations = std::make_shared<Locked<Observations>>();
  std::shared_ptr<Locked<Roster>> roster = std::make_shared<Locked<Roster>>();
  std::vector<vision::VisionObservation> client_appends;

  // Compares whole lines, so an expected text must include its tag and match to the last
  // character.
  bool logged(std::string_view line) const {
    return std::find(log.begin(), log.end(), line) != log.end();
  }
  size_t count_prefix(std::string_view prefix) const {
    return std::count_if(log.begin(), log.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }
  std::vector<std::string> states() const {
    std::vector<std::string> s;
    for (const auto& e : events) s.push_back(e.first);
    return s;
  }
  std::vector<int64_t> times(std::string_view kind) const {
    std::vector<int64_t> t;
    for (const auto& c : reads)
      if (c.kind == kind) t.push_back(c.t);
    return t;
  }
};

// Runs worker_loop to its end on this thread, which is why a local event sink passed by raw
// pointer lives long enough. The script acts as both client and reader and shares the loop's stop
// flag, so a look can end the run. The two lists are shared with the worker directly; reads,
// events and the captured stderr lines are copied into the result.
Run run(std::shared_ptr<Script> s, bool vlm = true, bool stop_first = false) {
  Run r;
  RecordingEventSink sink;
  auto flag = std::make_shared<StopFlag>();
  if (stop_first) flag->request_stop();
  s->flag = flag;
  Inputs in;
  in.client = s;
  in.reader = s;
  in.observations = SharedRef<Observations>::over(r.observations);
  in.roster = SharedRef<Roster>::over(r.roster);
  if (vlm) in.vlm = VlmPaths{"/m.gguf", "/p.gguf"};
  in.events = &sink;
  // Nothing in this helper advances the clock, so the log lines give the duration of a read as
  // 0.0s. Schedules follow the time in each look instead.
  auto clock = std::make_shared<ManualClock>();
  in.clock = clock;
  ::testing::internal::CaptureStderr();
  r.summary = worker_loop(std::move(in), flag);
  std::istringstream lines(::testing::internal::GetCapturedStderr());
  for (std::string l; std::getline(lines, l);) r.log.push_back(l);
  for (const auto& [name, payload] : sink.events()) {
    EXPECT_EQ(name, "vision://status");
    EXPECT_EQ(payload.size(), 3u);
    r.events.emplace_back(payload["state"].get<std::string>(), payload["window_app"]);
  }
  r.reads = s->reads;
  r.client_appends = s->client_appends;
  return r;
}

std::shared_ptr<Script> script(int passes, std::function<Look(int)> look) {
  auto s = std::make_shared<Script>();
  s->passes = passes;
  s->look = std::move(look);
  return s;
}

const Rect kRing{0.1f, 0.1f, 0.1f, 0.1f};  // centre (0.15, 0.15), reach 0.15

// With the stop already requested the loop makes no pass, yet it still logs its start, its stop
// and the summary. The degradation line is left out, as there was nothing to judge.
TEST(VisionWorker, StopBeforeTheFirstPass) {
  auto r = run(script(1, [](int) { return Look{}; }), true, true);
  EXPECT_EQ(r.summary.passes, 0u);
  EXPECT_TRUE(r.events.empty());
  EXPECT_EQ(r.log.front(), "[vision] autocapture worker started: interval=3000ms vlm=on");
  EXPECT_TRUE(r.logged("[vision] autocapture worker stopped after 0 pass(es), 0 VLM read(s), 0 roster read(s) (0 attempt(s))"));
  EXPECT_TRUE(r.logged("[vision] VISION SUMMARY: no meeting window was ever captured; 0 passes, 0 active-speaker tiles "
                       "detected, 0 name reads (0 usable, 0 unique names) \u2014 vision produced no names this meeting"));
  EXPECT_EQ(r.count_prefix("[vision] HONEST DEGRADATION"), 0u);
}

// The 45 looks reach 44 * 3 = 132 s, well past the 90 s at which an empty run normally sends
// no_signal. Without the model files that event would add nothing to vlm_unavailable, so the
// latter stays the single event.
TEST(VisionWorker, WithoutVlmFilesNothingIsReadAndNoSignalStaysQuiet) {
  auto r = run(script(45, [](int i) { return Look{i * 3000}; }), false);
  EXPECT_EQ(r.states(), (std::vector<std::string>{"vlm_unavailable"}));
  EXPECT_TRUE(r.reads.empty());
  EXPECT_FALSE(r.summary.vlm_available);
  EXPECT_EQ(r.log.front(), "[vision] autocapture worker started: interval=3000ms vlm=off (weights not cached)");
  EXPECT_TRUE(r.logged(
      "[vision] VISION SUMMARY: captured a Zoom window on an unknown display; 45 passes, 0 active-speaker tiles "
      "detected, 0 name reads (0 usable, 0 unique names); VLM weights not cached \u2014 per-speaker naming was OFF the "
      "whole meeting \u2014 vision produced no names this meeting"));
  EXPECT_TRUE(r.logged("[vision] HONEST DEGRADATION: active-speaker ring never detected and no roster names were "
                       "read in 45 pass(es) \u2014 vision contributed nothing this meeting."));
  // A look without names is recorded too, so the list grows by one for each successful capture.
  EXPECT_EQ(r.observations->value.size(), 45u);
}

// An event marks a change of state, not a pass: four failures in a row send one capture_failed.
// Its window_app is null even where earlier looks had named a window.
TEST(VisionWorker, StatusEvents) {
  struct Case {
    const char* what;
    int passes;
    std::function<Look(int)> look;
    std::vector<std::pair<std::string, Json>> events;
  };
  const Case cases[] = {
      {"four failed captures, then a success", 5,
       [](int i) {
         Look l{i * 3000};
         if (i < 4) l.error = "no window " + std::to_string(i);
         l.app = "Teams";
         return l;
       },
       {{"capture_failed", nullptr}, {"ok", "Teams"}}},
      {"no ring or roster until 90 s, then a ring", 35,
       [](int i) {
         // Look 30 is at 90 s and still empty, so no_signal is sent there; the ring at look 33, at
         // 99 s, takes it back with ok.
         Look l{i * 3000};
         if (i >= 33) l.ring = kRing;
         return l;
       },
       {{"no_signal", "Zoom"}, {"ok", "Zoom"}}},
      {"a failure streak after no_signal ends without ok", 36,
       [](int i) {
         // Looks 31 to 33 fail, then 34 and 35 succeed but still show no ring and no roster name.
         // A working capture alone does not bring back ok once no_signal was sent.
         Look l{i * 3000};
         if (i >= 31 && i < 34) l.error = "gone";
         return l;
       },
       {{"no_signal", "Zoom"}, {"capture_failed", nullptr}}},
  };
  for (const auto& c : cases) {
    auto r = run(script(c.passes, c.look));
    EXPECT_EQ(r.events, c.events) << c.what;
  }
  auto failed = run(script(5, [](int i) {
    Look l{i * 3000};
    if (i < 4) l.error = "no window " + std::to_string(i);
    return l;
  }));
  EXPECT_TRUE(failed.logged("[vision] pass 3: capture skipped: no window 2"));
  auto quiet = run(script(35, [](int i) { return Look{i * 3000}; }));
  EXPECT_TRUE(quiet.logged("[vision] DEGRADED at t=90s: no active-speaker ring and no roster names yet (watching "
                           "Zoom) \u2014 telling the live view"));
  EXPECT_EQ(quiet.count_prefix("[vision] DEGRADED"), 1u);
}

TEST(VisionWorker, RosterSchedule) {
  // Reads at the first pass from 20 s; after names 120 s later; after empty reads 30 s and
  // 120 s alternating.
  auto s = script(110, [](int i) { return Look{i * 3000}; });
  // Counts the roster calls so that the first one alone returns names. The lambda holds it by
  // reference, which works because run returns before this scope ends.
  int n = 0;
  s->roster = [&n](int64_t) {
    return Result<std::vector<std::string>>(n++ == 0 ? std::vector<std::string>{"Ana Lima", "Mute"}
                                                     : std::vector<std::string>{});
  };
  auto r = run(s);
  // Looks come every 3 s, so the first one from 20 s on is at 21 s. Its names put the next read at
  // 141 s. That is empty, so the next is 30 s on at 171 s, then 120 s on at 291 s, then 30 s on at
  // 321 s.
  EXPECT_EQ(r.times("roster"), (std::vector<int64_t>{21000, 141000, 171000, 291000, 321000}));
  EXPECT_TRUE(r.logged("[roster] dropped non-person read \"Mute\" (t=21s)"));
  EXPECT_TRUE(r.logged("[roster] captured 1 names: [\"Ana Lima\"] (t=21s, 0.0s, +1 new)"));
  EXPECT_TRUE(r.logged("[roster] read t=141s -> no names (0.0s)"));
  EXPECT_EQ(r.roster->value, (Roster{"Ana Lima"}));
  // Counts the reads that gave names, one of five attempts. Mute was dropped as a non-person, so
  // one name remains as well.
  EXPECT_EQ(r.summary.roster_reads, 1u);
  EXPECT_EQ(r.summary.roster_names, 1u);
  EXPECT_EQ(r.states(), std::vector<std::string>{}) << "roster names before 90 s: no no_signal";
  EXPECT_TRUE(r.logged("[vision] autocapture worker stopped after 110 pass(es), 5 VLM read(s), 1 roster read(s) (5 attempt(s))"));

  // The roster alone triggers at most 200 attempts.
  auto capped = script(210, [](int i) { return Look{int64_t{i} * 200'000}; });
  // Looks 200 s apart are further apart than the longest wait, so each one from the second on is
  // due; the first, at 0 s, comes before 20 s. That leaves 209 chances, of which the limit allows
  // 200.
  EXPECT_EQ(run(capped).times("roster").size(), 200u);
}

TEST(VisionWorker, VlmPassSpacingAndRestart) {
  // Tiles read NONE, so the ring is always worth a read; only spacing and budget hold it.
  auto spaced = script(5, [](int i) {
    const int64_t ts[] = {10000, 12000, 14000, 15000, 16000};
    Look l{ts[i]};
    l.ring = kRing;
    return l;
  });
  // The look at 15 s is exactly 5 s after the last pass and is allowed; those at 12, 14 and 16 s
  // are too close to one. A ring starts a pass before the 20 s the roster alone has to wait for,
  // and the roster is read before the tile.
  EXPECT_EQ(run(spaced).reads, (std::vector<Call>{{"roster", 10000}, {"tile", 10000}, {"roster", 15000}, {"tile", 15000}}));

  // The helper restarts: its times begin at 0 again, and stay blocked until they pass the
  // last VLM pass by 5 s.
  auto restarted = script(10, [](int i) {
    const int64_t ts[] = {10000, 16000, 0, 3000, 6000, 9000, 12000, 15000, 18000, 21000};
    Look l{ts[i]};
    l.ring = kRing;
    return l;
  });
  // After the pass at 16 s the next may come at 21 s. The look at 18 s is past 16 s but just 2 s
  // beyond it, so it is still held.
  EXPECT_EQ(run(restarted).times("tile"), (std::vector<int64_t>{10000, 16000, 21000}));
}

TEST(VisionWorker, VlmBudget) {
  // One pass per 5 s outruns the budget of 8 + t / 7.5 s: it binds first at 110 s.
  auto early = script(40, [](int i) {
    Look l{int64_t{i} * 5000};
    l.ring = kRing;
    return l;
  });
  auto tiles = run(early).times("tile");
  ASSERT_GE(tiles.size(), 25u);
  // The budget is a whole number. At 105 s it is 8 + 14 = 22 with 21 used, so the 22nd read goes
  // ahead. At 110 s, 8 + 14.67 still counts as 22 with 22 used, so that look is held; at 115 s the
  // budget is 23 and reading resumes.
  EXPECT_EQ(tiles[21], 105000);
  EXPECT_EQ(tiles[22], 115000);

  // At such late times the growing budget is 8 + 133333, far above the 620 looks, so the fixed
  // limit of 600 is what stops the reads.
  auto late = script(620, [](int i) {
    Look l{1'000'000'000 + int64_t{i} * 5000};
    l.ring = kRing;
    return l;
  });
  auto r = run(late);
  EXPECT_EQ(r.times("tile").size(), 600u);
  EXPECT_EQ(r.summary.vlm_attempts, 600u);
}

TEST(VisionWorker, RingNames) {
  // The distance runs between centres. That of near is (0.145, 0.145), about 0.007 from the
  // ring's; nearer lies right on it; far is at (0.32, 0.32), about 0.24 away and so beyond the
  // reach of 0.15.
  const Rect near{0.12f, 0.12f, 0.05f, 0.05f}, nearer{0.13f, 0.13f, 0.04f, 0.04f}, far{0.3f, 0.3f, 0.04f, 0.04f};
  struct Case {
    const char* what;
    std::vector<NameObservation> names;
    std::vector<std::string> roster;
    std::optional<std::string> tile;
    std::vector<Call> reads;
    std::optional<std::string> recorded;  // the vlm name observed
    std::string log;
  };
  // A label in reach that matches a roster name settles the speaker without a tile read,
  // highlighted or not. Otherwise the tile is read, and its name need not be on the roster: Cy
  // Diaz is accepted although the roster holds just Ana Lima.
  const Case cases[] = {
      {"label matching the roster: no tile read", {label("Ana Lima", near, true)}, {"Ana Lima", "Bo Chen"}, {},
       {{"roster", 21000}}, "Ana Lima",
       "[roster] captured 2 names: [\"Ana Lima\", \"Bo Chen\"] (t=21s, 0.0s, +2 new), speaker=\"Ana Lima\""},
      {"a strictly nearer label wins", {label("Ana Lima", near), label("Bo Chen", nearer)}, {"Ana Lima", "Bo Chen"}, {},
       {{"roster", 21000}}, "Bo Chen",
       "[roster] captured 2 names: [\"Ana Lima\", \"Bo Chen\"] (t=21s, 0.0s, +2 new), speaker=\"Bo Chen\""},
      {"a label beyond the reach is not the ring's", {label("Ana Lima", far)}, {"Ana Lima"}, "Cy Diaz",
       {{"roster", 21000}, {"tile", 21000}}, "Cy Diaz", "[vlm] read \"Cy Diaz\" (ring=0.75, t=21s, 0.0s)"},
      {"tile NONE", {}, {}, std::nullopt, {{"roster", 21000}, {"tile", 21000}}, std::nullopt,
       "[vlm] NONE (ring=0.75, t=21s, 0.0s)"},
      {"tile implausible", {}, {}, "12345", {{"roster", 21000}, {"tile", 21000}}, std::nullopt,
       "[vlm] rejected implausible read \"12345\" (ring=0.75, t=21s, 0.0s)"},
  };
  for (const auto& c : cases) {
    auto s = script(1, [&c](int) {
      Look l{21000};
      l.names = c.names;
      l.ring = kRing;
      return l;
    });
    s->roster = [&c](int64_t) { return Result<std::vector<std::string>>(c.roster); };
    s->tile = [&c](int64_t) { return Result<std::optional<std::string>>(c.tile); };
    auto r = run(s);
    EXPECT_EQ(r.reads, c.reads) << c.what;
    EXPECT_TRUE(r.logged(c.log)) << c.what;
    const auto& obs = r.observations->value;
    // The first observation is the look itself. A settled name adds a second one with source vlm,
    // which also goes to the client's own list through append_observation, so both lists hold the
    // same record.
    if (c.recorded) {
      ASSERT_EQ(obs.size(), 2u) << c.what;
      ASSERT_EQ(obs[1].names.size(), 1u);
      const NameObservation& n = obs[1].names[0];
      EXPECT_EQ(n.text, *c.recorded) << c.what;
      EXPECT_EQ(n.source, "vlm");
      EXPECT_TRUE(n.highlighted);
      EXPECT_EQ(n.tile, kRing);
      EXPECT_EQ(n.highlight_score, 0.75f);
      EXPECT_EQ(obs[1].t_ms, 21000);
      EXPECT_EQ(obs[1].window_app, "Zoom");
      EXPECT_EQ(r.client_appends, std::vector<vision::VisionObservation>{obs[1]}) << c.what;
      EXPECT_EQ(r.summary.vlm_usable, 1u) << c.what;
    } else {
      EXPECT_EQ(obs.size(), 1u) << c.what;
      EXPECT_EQ(r.summary.vlm_usable, 0u) << c.what;
    }
    // An attempt is one pass of the model, not one call: it counts 1 whether just the roster was
    // read or the tile as well.
    EXPECT_EQ(r.summary.vlm_attempts, 1u) << c.what;
    EXPECT_EQ(r.summary.tiles_detected, 1u) << c.what;
  }
}

// Looks come every 6 s with the ring in one place, and no label is there to name it. The second
// read, at 6 s, gives the same name as the first; after that the ring is left alone until 60 s
// later, at 66 s, although spacing and budget would allow a read at each look.
TEST(VisionWorker, AStableRingIsReadAgainAfterAMinute) {
  auto s = script(13, [](int i) {
    Look l{int64_t{i} * 6000};
    l.ring = kRing;
    return l;
  });
  s->tile = [](int64_t) { return Result<std::optional<std::string>>(std::optional<std::string>("Ana Lima")); };
  s->roster = [](int64_t) { return Result<std::vector<std::string>>(std::vector<std::string>{"Bo Chen"}); };
  auto r = run(s);
  EXPECT_EQ(r.times("tile"), (std::vector<int64_t>{0, 6000, 66000}));
  EXPECT_EQ(r.summary.unique_names, 1u);
}

TEST(VisionWorker, SummaryCountsAndLines) {
  auto s = script(4, [](int i) {
    Look l{int64_t{i} * 3000};
    // Indexed by look, so it needs as many entries as there are passes. Cy is neither highlighted
    // nor read by the model and is not counted. The padded ANA equals Ana after trimming and ASCII
    // case folding, while the two spellings of Zoë stay apart, which makes three.
    const std::vector<std::vector<NameObservation>> names = {
        {label("Ana", {0.1f, 0.1f, 0.1f, 0.1f}, true), label("Cy", {0.5f, 0.1f, 0.1f, 0.1f})},
        {label(" ANA ", {0.1f, 0.1f, 0.1f, 0.1f}, true), label("Zo\xc3\xab", {0.5f, 0.1f, 0.1f, 0.1f}, false, "vlm")},
        {label("ZO\xc3\x8b", {0.1f, 0.1f, 0.1f, 0.1f}, true)},
        {}};
    l.names = names[i];
    if (i == 2) l.title = "Other";
    if (i == 1) l.window = vision::WindowInfo{7, 100, 2, 2, 0.9f, false, true};
    return l;
  });
  auto r = run(s, false);
  EXPECT_EQ(r.summary.unique_names, 3u) << "Ana once; Zoë and ZOË differ beyond ASCII";
  // The title goes from Standup to Other at the third look and back at the fourth: two changes.
  // The window details came with the second look alone and are kept to the end.
  EXPECT_EQ(r.summary.window_changes, 2u);
  ASSERT_TRUE(r.summary.window.has_value());
  EXPECT_EQ(r.summary.window->display_index, 2u);
  EXPECT_EQ(r.summary.window_app, "Zoom");
  EXPECT_TRUE(r.logged("[vision] pass 2: highlighted=[\"ANA\"] (t=3000ms)"));
  EXPECT_TRUE(r.logged("[vision] pass 4: highlighted=none (t=9000ms)"));
}

// Calls summary_line on hand-made summaries, without a run. Each case starts from ten passes with
// the model available and changes a few fields; the padded app name in the base shows that the
// line trims it.
TEST(VisionWorker, SummaryLineVerdicts) {
  auto with = [](auto f) {
    VisionSummary s;
    s.passes = 10;
    s.window_app = " Zoom ";
    s.vlm_available = true;
    f(s);
    return summary_line(s);
  };
  auto win = [](uint32_t index, uint32_t count, bool main) {
    vision::WindowInfo w;
    w.display_index = index;
    w.display_count = count;
    w.display_is_main = main;
    return w;
  };
  const std::string counts = "10 passes, 0 active-speaker tiles detected, 0 name reads (0 usable, 0 unique names)";
  const std::string counts_tiles = "10 passes, 3 active-speaker tiles detected, 0 name reads (0 usable, 0 unique names)";
  // The closing verdict depends on several fields together. A missing window gives captured and no
  // word on the lock, while a window with index 0 gives locked but an unknown display. A roster
  // without speaker names gets its own verdict, the main panel with a second display attached
  // suggests the wrong screen, and one unique name is enough for success even without the model.
  const std::pair<std::string, std::string> cases[] = {
      {with([](VisionSummary& s) { s.window_app.reset(); }),
       "VISION SUMMARY: captured a unknown-app window on an unknown display; " + counts +
           " \u2014 vision produced no names this meeting"},
      {with([&](VisionSummary& s) { s.window = win(0, 2, false); }),
       "VISION SUMMARY: locked Zoom window on an unknown display; " + counts +
           "; lock stable \u2014 0 active-speaker tiles ever detected; the meeting's active-speaker highlight was not "
           "recognized on the captured window"},
      {with([&](VisionSummary& s) {
         s.window = win(1, 1, true);
         s.tiles_detected = 3;
         s.roster_names = 4;
       }),
       "VISION SUMMARY: locked Zoom window on the MAIN display (the only display attached); " + counts_tiles +
           "; roster read 4 names; lock stable \u2014 no per-speaker names, but a roster was read (available as "
           "resolve-card chips)"},
      {with([&](VisionSummary& s) {
         s.window = win(1, 2, true);
         s.window_changes = 3;
       }),
       "VISION SUMMARY: locked Zoom window on the MAIN display (display 1 of 2, the laptop panel); " + counts +
           "; lock changed 3x (thrashed between windows) \u2014 0 usable name reads; captured the MAIN laptop panel "
           "while an external monitor was attached, likely the WRONG screen"},
      {with([&](VisionSummary& s) {
         s.window = win(2, 3, false);
         s.unique_names = 1;
         s.vlm_available = false;
       }),
       "VISION SUMMARY: locked Zoom window on EXTERNAL display 2 of 3; 10 passes, 0 active-speaker tiles detected, 0 "
       "name reads (0 usable, 1 unique names); lock stable; VLM weights not cached \u2014 per-speaker naming was OFF "
       "the whole meeting \u2014 vision fired correctly"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

// Eight looks are the fewest that reach the roster: the last is at 7 * 3 = 21 s, the first from 20
// s on. With seven there would be no names to fall back to.
TEST(VisionWorker, HonestDegradationWithARoster) {
  auto s = script(8, [](int i) { return Look{int64_t{i} * 3000}; });
  s->roster = [](int64_t) { return Result<std::vector<std::string>>(std::vector<std::string>{"Ana Lima", "Bo Chen"}); };
  auto r = run(s);
  EXPECT_TRUE(r.logged(
      "[vision] HONEST DEGRADATION: active-speaker ring never detected in 8 pass(es) (platform indicator "
      "unrecognized or no meeting window captured) \u2014 0 per-speaker VLM name reads were possible. Falling back to "
      "the 2 roster name(s) as resolve-card chips only; no name will be suggested for a specific speaker."));
}

TEST(VisionWorker, SlotStartsOnceAndStopAnswersTheSummary) {
  auto obs = std::make_shared<Locked<Observations>>();
  auto roster = std::make_shared<Locked<Roster>>();
  obs->value.push_back({});
  roster->value.push_back("old");
  // A client whose captures always fail: the lists then only change by start.
  struct Failing : Capturer {
    // Atomic because the worker's thread counts while the test waits for the first call.
    std::atomic<int> calls{0};
    Result<vision::CaptureResult> capture() override {
      ++calls;
      return Error("no window");
    }
    Result<std::optional<std::vector<uint8_t>>> capture_frame() override { return Error("no window"); }
    void append_observation(const vision::VisionObservation&) override {}
  };
  auto client = std::make_shared<Failing>();
  Inputs in;
  in.client = client;
  in.reader = pexorin_reader();
  in.observations = SharedRef<Observations>::over(obs);
  in.roster = SharedRef<Roster>::over(roster);
  in.clock = std::make_shared<ManualClock>();
  Worker slot;
  EXPECT_FALSE(stop(slot).has_value()) << "no thread ran";
  start(slot, in);
  EXPECT_TRUE(slot.running());
  EXPECT_TRUE(obs->value.empty() && roster->value.empty());
  {
    std::lock_guard<std::mutex> a(obs->mu), b(roster->mu);
    obs->value.push_back({});
    roster->value.push_back("kept");
  }
  ::testing::internal::CaptureStderr();
  // A second start must leave the running worker and its lists alone. The entries added above
  // would vanish if it cleared them as the first start did, so their survival is the proof.
  start(slot, in);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[vision] autocapture skipped: a worker is already running\n"), std::string::npos) << log;
  EXPECT_EQ(obs->value.size(), 1u);
  EXPECT_EQ(roster->value, (Roster{"kept"}));
  while (client->calls == 0) std::this_thread::yield();
  // The wait above ensures at least one capture call before the stop, so passes must be above
  // zero; a failed capture still counts as a pass. The summary is handed out once, and a second
  // stop finds nothing.
  auto summary = stop(slot);
  ASSERT_TRUE(summary.has_value());
  EXPECT_GT(summary->passes, 0u);
  EXPECT_FALSE(summary->vlm_available);
  EXPECT_FALSE(slot.running());
  EXPECT_FALSE(stop(slot).has_value());
}

TEST(VisionWorker, MergeRosterNames) {
  Roster r{"Ana Lima"};
  // Returns how many names were added. ANA LIMA is already there, and bo chen repeats a name from
  // the same batch, so two remain. The first spelling and the order of arrival are kept.
  EXPECT_EQ(merge_roster_names(r, {"ANA LIMA", "Bo Chen", "bo chen", "Zo\xc3\xab"}), 2u);
  EXPECT_EQ(r, (Roster{"Ana Lima", "Bo Chen", "Zo\xc3\xab"}));
}

}  // namespace
}  // namespace tq::vision_worker

namespace tq::vision_worker {
namespace {

// The real client and reader against the stand-in quorvane and pexorin beside this program.
TEST(VisionWorkerEndToEnd, PassesWithTheStandInHelpers) {
  platform::ignore_sigpipe();
  namespace stdfs = std::filesystem;
  const stdfs::path root = stdfs::path(::testing::TempDir()) / ("vision-e2e-" + random::uuid_v4());
  // TMPDIR points here below, so images staged for the reader land in a directory of their own,
  // and the check that it is empty at the end means something.
  stdfs::create_directories(root / "tmp");
  const std::string ring_png = base64::encode(std::string("\x89PNG ring"));
  const std::string frame_png = base64::encode(std::string("\x89PNG frame"));
  // The temporary stream closes at the end of the statement, so the script is complete before the
  // helper is started.
  std::ofstream(root / "script")
      << "CAPTURE\t{\"ok\":true,\"names\":[{\"text\":\"Ana Lima\",\"confidence\":0.9,\"bbox\":[0.6,0.6,0.1,0.05],"
         "\"highlighted\":false}],\"window\":{\"app\":\"Zoom\",\"title\":\"Sync\",\"display_index\":1,"
         "\"display_count\":1,\"display_is_main\":true},\"ring_crop\":\""
      << ring_png << "\",\"ring_rect\":[0.1,0.1,0.2,0.2],\"ring_score\":0.6}\n"
      << "CAPTURE_FRAME\t{\"ok\":true,\"full_frame\":\"" << frame_png << "\"}\n";
  std::ofstream(root / "model.gguf") << "m";
  std::ofstream(root / "proj.gguf") << "p";
  ::setenv("QUORVANE_SCRIPT", (root / "script").c_str(), 1);
  ::unsetenv("QUORVANE_LOG");
  ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
  ::setenv("PEXORIN_ROSTER", "Ana Lima\nBo Chen\n", 1);
  ::setenv("PEXORIN_TILE", "Cy Diaz\n", 1);
  ::setenv("PEXORIN_LOG", (root / "pexorin.log").c_str(), 1);

  // The helper's clock moves 4 s each time the client looks at it, so a few passes span
  // the roster schedule and the VLM spacing.
  auto ticks = std::make_shared<std::atomic<int64_t>>(0);
  vision::QuorvaneOptions qo;
  qo.mono_ms = [ticks] { return ticks->fetch_add(4000); };
  auto client = std::make_shared<Locked<vision::Quorvane>>(qo);
  auto obs = std::make_shared<Locked<Observations>>();
  auto roster = std::make_shared<Locked<Roster>>();
  const std::string program = (stdfs::read_symlink("/proc/self/exe").parent_path() / "quorvane").string();

  Inputs in;
  in.client = client_capturer(SharedRef<vision::Quorvane>::over(client), program);
  in.reader = pexorin_reader();
  in.observations = SharedRef<Observations>::over(obs);
  in.roster = SharedRef<Roster>::over(roster);
  in.vlm = VlmPaths{root / "model.gguf", root / "proj.gguf"};
  RecordingEventSink sink;
  in.events = &sink;
  in.clock = std::make_shared<ManualClock>();
  Worker slot;
  ::testing::internal::CaptureStderr();
  start(slot, in);
  // Polls for at most 2000 * 5 ms = 10 s, taking the lock for each look at the list because the
  // worker appends from its thread. A pass adds at most two observations, the look and a name read
  // by the model, so eight of them mean at least four passes.
  for (int i = 0; i < 2000; ++i) {
    size_t n = 0;
    {
      std::lock_guard<std::mutex> lk(obs->mu);
      n = obs->value.size();
    }
    if (n >= 8) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto summary = stop(slot);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(summary.has_value()) << log;

  EXPECT_GE(summary->passes, 4u) << log;
  EXPECT_EQ(summary->tiles_detected, summary->passes);
  EXPECT_GE(summary->vlm_usable, 1u) << log;
  EXPECT_EQ(summary->roster_names, 2u) << log;
  EXPECT_GE(summary->roster_reads, 1u);
  // The label Ana Lima is not highlighted, and its centre (0.65, 0.625) is far from the ring's at
  // (0.2, 0.2), so it neither counts as a speaker nor spares the tile read.
  EXPECT_EQ(summary->unique_names, 1u) << "Cy Diaz, read from the tile";
  EXPECT_EQ(summary->window_app, "Zoom");
  ASSERT_TRUE(summary->window.has_value());
  EXPECT_TRUE(summary->window->display_is_main);
  EXPECT_TRUE(summary->vlm_available);
  EXPECT_EQ(roster->value, (Roster{"Ana Lima", "Bo Chen"}));
  EXPECT_NE(log.find("[vlm] read \"Cy Diaz\" (ring=0.60, t="), std::string::npos) << log;
  {
    std::lock_guard<std::mutex> lk(client->mu);
    const auto& mine = client->value.observations;
    EXPECT_TRUE(std::any_of(mine.begin(), mine.end(), [](const vision::VisionObservation& o) {
      return o.names.size() == 1 && o.names[0].source == "vlm" && o.names[0].text == "Cy Diaz";
    })) << "the client's own list holds the tile read too";
    client->value.stop();
  }
  EXPECT_TRUE(stdfs::is_empty(root / "tmp")) << "no staged image stays";
  EXPECT_TRUE(sink.events().empty()) << "vision worked from the first pass";
  // These variables belong to the whole process, so a later test's helpers would inherit them if
  // they stayed set.
  for (const char* v : {"QUORVANE_SCRIPT", "TMPDIR", "PEXORIN_ROSTER", "PEXORIN_TILE", "PEXORIN_LOG"}) ::unsetenv(v);
  std::error_code ec;
  stdfs::remove_all(root, ec);
}

}  // namespace
}  // namespace tq::vision_worker
