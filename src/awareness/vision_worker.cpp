/*
 * Watches the meeting window during a recording and collects names for the people shown as
 * speaking and for the roster. start() clears the shared lists and runs worker_loop() on a thread;
 * each pass captures the window, stores what was seen and, within a time budget, lets a vision
 * model read a full frame and the highlighted tile. Plausible names reach the shared lists through
 * merge_roster_names() and record_vlm_name(). stop() sets the flag, joins the thread and hands
 * back the summary the loop left in a shared cell. start() and stop() do not lock the slot, so
 * calls on one slot must not overlap.
 */
#include "awareness/vision_worker.hpp"

#include <algorithm>
#include <cmath>

#include "audio/models.hpp"
#include "awareness/vlm.hpp"
#include "platform/paths.hpp"
#include "speakers/speaker_id.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"

namespace tq::vision_worker {

namespace {

// This value is only logged. The real wait is kPauseSteps times kPauseStepMs, 30 * 100 = 3000 ms,
// so the three must be changed together.
constexpr int64_t kIntervalMs = 3000;
constexpr int kPauseSteps = 30;
constexpr int64_t kPauseStepMs = 100;
constexpr int kFailuresBeforeReport = 3;
constexpr int64_t kFirstRosterMs = 20'000;
constexpr int64_t kRosterAfterNamesMs = 120'000;
constexpr int64_t kRosterBackoffShortMs = 30'000;
constexpr int64_t kRosterBackoffLongMs = 120'000;
// Limits the reads started by the roster timer. A pass started by a ring reads the roster too and
// is held back only by the budget and the spacing.
constexpr uint64_t kRosterAttemptCap = 200;
constexpr uint64_t kBudgetBase = 8;
constexpr int64_t kBudgetStepMs = 7'500;
constexpr uint64_t kBudgetCap = 600;
constexpr int64_t kVlmSpacingMs = 5'000;
constexpr int64_t kNoSignalMs = 90'000;

std::string dq(std::string_view s) { return text::debug_quote(s); }

std::string dq_list(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + dq(v[i]);
  return out + "]";
}

// Compares without regard to ASCII case, so "Ann" equals "ANN". Letters outside ASCII have to
// match exactly.
bool same_ascii_blind(std::string_view a, std::string_view b) {
  return a.size() == b.size() && text::ascii_lower(a) == text::ascii_lower(b);
}

std::string app_or_unknown(const std::optional<std::string>& app) {
  std::string a = app ? std::string(text::trim(*app)) : std::string();
  return a.empty() ? "unknown-app" : a;
}

std::string display_text(const vision::WindowInfo& w) {
  // Displays are numbered from 1, and 0 in either field means the helper did not say.
  if (w.display_index == 0 || w.display_count == 0) return "an unknown display";
  if (w.display_is_main) {
    if (w.display_count == 1) return "the MAIN display (the only display attached)";
    return fmt::format("the MAIN display (display {} of {}, the laptop panel)", w.display_index, w.display_count);
  }
  return fmt::format("EXTERNAL display {} of {}", w.display_index, w.display_count);
}

std::pair<float, float> centre(const vision::Rect& r) { return {r[0] + r[2] * 0.5f, r[1] + r[3] * 0.5f}; }

// The label nearest the ring, within its neighbourhood.
std::optional<std::string> ring_name(const vision::CaptureResult& c) {
  const auto [rx, ry] = centre(c.ring_rect);
  // The reach is one and a half times the ring's longer side, with that side taken as at least
  // 0.05. A ring of 0.2 by 0.1 accepts labels up to 0.3 away, and a tiny one still up to 0.075.
  const float reach = 1.5f * std::max({c.ring_rect[2], c.ring_rect[3], 0.05f});
  std::optional<size_t> taken;
  float best = 0;
  for (size_t i = 0; i < c.names.size(); ++i) {
    const auto& n = c.names[i];
    // A tile without width or height means none was reported; the label's own box then stands in
    // for it.
    const auto [x, y] = n.tile[2] > 0 && n.tile[3] > 0 ? centre(n.tile) : centre(n.bbox);
    const float d = std::hypot(x - rx, y - ry);
    if (d > reach) continue;
    // The comparison is strict, so of two labels at the same distance the earlier one is kept.
    if (!taken || d < best) {
      taken = i;
      best = d;
    }
  }
  if (!taken) return std::nullopt;
  std::string t(text::trim(c.names[*taken].text));
  // If the nearest label is blank there is no name; the next nearest is not tried.
  if (t.empty()) return std::nullopt;
  return t;
}

double secs_since(Clock& clock, int64_t start_ms) { return static_cast<double>(clock.mono_ms() - start_ms) / 1000.0; }

// Lends the shared client to the worker one call at a time. The client is held for a whole
// request, so another user of it may wait until the helper has answered or the request has timed
// out.
class ClientCapturer final : public Capturer {
 public:
  ClientCapturer(SharedRef<vision::Quorvane> c, std::string program) : client_(std::move(c)), program_(std::move(program)) {}
  Result<vision::CaptureResult> capture() override {
    // A Result needs a value from the start; this error is overwritten inside the callback.
    Result<vision::CaptureResult> r = Error("vision client not reached");
    client_.with([&](vision::Quorvane& q) { r = q.capture(std::nullopt, program_); });
    return r;
  }
  Result<std::optional<std::vector<uint8_t>>> capture_frame() override {
    Result<std::optional<std::vector<uint8_t>>> r = Error("vision client not reached");
    client_.with([&](vision::Quorvane& q) { r = q.capture_frame(std::nullopt, program_); });
    return r;
  }
  void append_observation(const vision::VisionObservation& o) override {
    client_.with([&](vision::Quorvane& q) { q.observations.push_back(o); });
  }

 private:
  SharedRef<vision::Quorvane> client_;
  std::string program_;
};

class PexorinReader final : public Reader {
 public:
  Result<std::vector<std::string>> read_roster(const std::vector<uint8_t>& frame, const VlmPaths& vlm) override {
    return vlm::read_roster_names(frame, vlm.model, vlm.projector);
  }
  Result<std::optional<std::string>> read_tile(const std::vector<uint8_t>& crop, const VlmPaths& vlm) override {
    return vlm::read_tile_name(crop, vlm.model, vlm.projector);
  }
};

}  // namespace

Json VisionStatusPayload::to_json() const {
  Json j = Json::object();
  j["state"] = state;
  // Absent values are written as null, so the listener finds all three keys in each status.
  j["window_app"] = window_app ? Json(*window_app) : Json();
  j["detail"] = detail ? Json(*detail) : Json();
  return j;
}

// Builds the single closing log line from the counters. The verdicts are tried in order and the
// first that fits wins, so any usable name outranks a doubtful display, and that outranks a
// missing ring.
std::string summary_line(const VisionSummary& s) {
  const std::string app = app_or_unknown(s.window_app);
  std::string window;
  if (!s.window) {
    window = s.passes == 0 ? "no meeting window was ever captured"
                           : fmt::format("captured a {} window on an unknown display", app);
  } else {
    window = fmt::format("locked {} window on {}", app, display_text(*s.window));
  }
  const std::string counts =
      fmt::format("{} passes, {} active-speaker tiles detected, {} name reads ({} usable, {} unique names)", s.passes,
                  s.tiles_detected, s.vlm_attempts, s.vlm_usable, s.unique_names);
  const std::string roster = s.roster_names > 0 ? fmt::format("; roster read {} names", s.roster_names) : "";
  std::string lock;
  // Lock stability is mentioned only when window facts were captured at some time.
  if (s.window)
    lock = s.window_changes > 0 ? fmt::format("; lock changed {}x (thrashed between windows)", s.window_changes)
                                : "; lock stable";
  const std::string vlm = s.vlm_available ? "" : "; VLM weights not cached \u2014 per-speaker naming was OFF the whole meeting";
  std::string verdict;
  if (s.vlm_usable > 0 || s.unique_names > 0) verdict = "vision fired correctly";
  else if (s.window && s.window->display_is_main && s.window->display_count > 1)
    verdict = "0 usable name reads; captured the MAIN laptop panel while an external monitor was attached, likely the WRONG screen";
  else if (s.window && s.tiles_detected == 0)
    verdict = "0 active-speaker tiles ever detected; the meeting's active-speaker highlight was not recognized on the captured window";
  else if (s.roster_names > 0) verdict = "no per-speaker names, but a roster was read (available as resolve-card chips)";
  else verdict = "vision produced no names this meeting";
  return fmt::format("VISION SUMMARY: {}; {}{}{}{} \u2014 {}", window, counts, roster, lock, vlm, verdict);
}

std::shared_ptr<Capturer> client_capturer(SharedRef<vision::Quorvane> client, std::string program) {
  return std::make_shared<ClientCapturer>(std::move(client), std::move(program));
}

std::shared_ptr<Reader> pexorin_reader() { return std::make_shared<PexorinReader>(); }

void emit_status(EventSink* events, std::string state, std::optional<std::string> window_app,
                 std::optional<std::string> detail) {
  // A worker without an event sink runs as usual and reports nothing.
  if (!events) return;
  events->emit(kStatusEvent, VisionStatusPayload{std::move(state), std::move(window_app), std::move(detail)}.to_json());
}

// Writes a name read by the model as a highlighted observation located at the ring. It goes into
// the client's own list and the shared one, because capture() adds to the former and the loop to
// the latter, and neither sees the other's entries.
void record_vlm_name(Capturer& client, const SharedRef<Observations>& observations, const std::string& name,
                     const vision::Rect& ring, int64_t t, const std::optional<std::string>& window_app,
                     const std::optional<std::string>& window_title, float ring_score) {
  vision::NameObservation n;
  n.text = name;
  // No text-recognition confidence exists for a name from the model; `source` tells these entries
  // apart.
  n.confidence = 0;
  n.bbox = ring;
  n.tile = ring;
  n.highlight_score = ring_score;
  n.highlighted = true;
  n.source = "vlm";
  vision::VisionObservation o{t, {n}, window_app, window_title};
  client.append_observation(o);
  observations.with([&](Observations& list) { list.push_back(std::move(o)); });
}

// Adds unknown names at the end and returns how many. The first spelling stays, and repeats within
// `names` are caught as well because the roster grows during the loop: "Ann Lee" and "ANN LEE" on
// an empty roster add one.
size_t merge_roster_names(Roster& roster, const std::vector<std::string>& names) {
  size_t added = 0;
  for (const auto& n : names) {
    bool known = std::any_of(roster.begin(), roster.end(), [&](const std::string& r) { return same_ascii_blind(r, n); });
    if (known) continue;
    roster.push_back(n);
    ++added;
  }
  return added;
}

std::optional<VlmPaths> resolve_vlm_paths() { return resolve_vlm_paths(paths::data_dir()); }

std::optional<VlmPaths> resolve_vlm_paths(const std::filesystem::path& app_data_dir) {
  // The model and its projector are useful only as a pair, so with one of them missing naming
  // stays off.
  if (models::is_cached(app_data_dir, kVlmModelFile) && models::is_cached(app_data_dir, kVlmProjectorFile))
    return VlmPaths{models::cache_path(app_data_dir, kVlmModelFile), models::cache_path(app_data_dir, kVlmProjectorFile)};
  log("[vlm] ", "weights not cached ({} / {}) \u2014 VLM naming off this session", kVlmModelFile, kVlmProjectorFile);
  return std::nullopt;
}

// Runs until `stop` is requested and returns the totals. Times compared with `t` are milliseconds
// since the helper started; `clock` only measures how long reads take and paces the pauses.
VisionSummary worker_loop(Inputs in, StopFlagPtr stop) {
  Clock& clock = in.clock ? *in.clock : system_clock();
  const bool vlm_on = in.vlm.has_value();
  auto stopped = [&] { return stop->stop_requested(); };

  log("[vision] ", "autocapture worker started: interval={}ms vlm={}", kIntervalMs,
      vlm_on ? "on" : "off (weights not cached)");
  if (!vlm_on) emit_status(in.events, "vlm_unavailable", std::nullopt, std::nullopt);

  uint64_t pass = 0;
  int failures = 0;
  bool failure_reported = false, degraded_shown = false, signal_seen = false, no_signal_reported = false;
  std::optional<std::string> prev_key, last_app;
  std::optional<vision::WindowInfo> last_facts;
  uint64_t window_changes = 0, tiles = 0, vlm_passes = 0, vlm_attempts = 0, usable = 0;
  uint64_t roster_attempts = 0, roster_successes = 0;
  bool backoff = false;
  int64_t next_roster = kFirstRosterMs;
  int64_t last_vlm = 0;
  bool vlm_made = false;
  vlm::RingTracker tracker;

  // If the stop came before the first pass, nothing is captured and the summary shows zero passes.
  bool go = !stopped();
  while (go) {
    ++pass;
    auto cap = in.client->capture();
    if (!cap.ok()) {
      log("[vision] ", "pass {}: capture skipped: {}", pass, cap.error().message());
      ++failures;
      // Reported at the third failure in a row and once per streak, since a successful capture
      // resets both the count and the mark. One or two failed passes are only logged.
      if (failures == kFailuresBeforeReport && !failure_reported) {
        emit_status(in.events, "capture_failed", std::nullopt, cap.error().message());
        failure_reported = true;
        degraded_shown = true;
      }
    } else {
      const vision::CaptureResult& c = *cap;
      const int64_t t = c.t_ms;
      const int64_t t_s = t / 1000;

      std::vector<std::string> highlighted;
      for (const auto& n : c.names) {
        std::string s(text::trim(n.text));
        if (n.highlighted && !s.empty()) highlighted.push_back(std::move(s));
      }
      if (highlighted.empty()) log("[vision] ", "pass {}: highlighted=none (t={}ms)", pass, t);
      else log("[vision] ", "pass {}: highlighted={} (t={}ms)", pass, dq_list(highlighted), t);

      // App and title together identify the window, so a new title within the same app counts as a
      // change too. The first successful pass has nothing to compare with and counts none.
      const std::string key = c.window_app.value_or("") + "|" + c.window_title.value_or("");
      if (prev_key && *prev_key != key) ++window_changes;
      prev_key = key;
      // Later captures without an app or window facts leave the last known ones in place for the
      // summary.
      if (c.window_app) last_app = c.window_app;
      if (c.window) last_facts = c.window;

      const bool has_ring = c.ring_png.has_value();
      std::optional<std::string> ring_label;
      if (has_ring && !c.names.empty()) ring_label = ring_name(c);

      // Each successful look is stored, names or not, before the model is asked; a name it reads
      // later in this pass becomes a separate entry with the same time.
      vision::VisionObservation look{t, c.names, c.window_app, c.window_title};
      in.observations.with([&](Observations& list) { list.push_back(std::move(look)); });

      if (failure_reported && !no_signal_reported) {
        emit_status(in.events, "ok", c.window_app, std::nullopt);
        degraded_shown = false;
      }

      const bool ring_wanted = has_ring && tracker.should_read(c.ring_rect, t);
      // Model passes are rationed by elapsed time: 8 at once and one more per 7.5 seconds, up to
      // 600. After 60 seconds that makes 8 + 60000 / 7500 = 16, and the cap is reached after 74
      // minutes.
      const uint64_t budget = std::min<uint64_t>(kBudgetBase + static_cast<uint64_t>(std::max<int64_t>(0, t) / kBudgetStepMs), kBudgetCap);
      // `vlm_made` lets the first model pass through at once, when last_vlm holds no real time
      // yet.
      const bool spaced = !vlm_made || std::max<int64_t>(0, t - last_vlm) >= kVlmSpacingMs;
      bool roster_named = false;
      // A pass is due for either of two reasons, a ring worth reading or the roster timer, and
      // must then also fit the budget and the spacing. Whichever reason applies, the roster is
      // read first, because its names may settle the ring without a second read.
      if (vlm_on && (ring_wanted || (roster_attempts < kRosterAttemptCap && t >= next_roster)) &&
          vlm_passes < budget && spaced) {
        // Roster read.
        bool roster_ok = false;
        std::optional<std::string> matched;
        // This is a new request to the helper, so the frame is slightly later than the capture the
        // ring came from.
        auto frame = in.client->capture_frame();
        if (!frame.ok()) {
          log("[roster] ", "frame capture skipped (t={}s): {}", t_s, frame.error().message());
        } else if (!*frame) {
          log("[roster] ", "no frame returned (t={}s)", t_s);
        } else {
          const int64_t started = clock.mono_ms();
          auto names = in.reader->read_roster(**frame, *in.vlm);
          if (!names.ok()) {
            log("[roster] ", "read failed (t={}s): {}", t_s, names.error().message());
          } else {
            std::vector<std::string> accepted;
            for (const auto& n : *names) {
              // The accepted form returned by the check is stored, not the raw text. Names that
              // fail are logged and left out of both the match and the roster.
              if (auto p = speaker_id::is_plausible_person_name(n)) accepted.push_back(*p);
              else log("[roster] ", "dropped non-person read {} (t={}s)", dq(n), t_s);
            }
            const double took = secs_since(clock, started);
            // The label next to the ring is checked against the names just read. An exact match
            // keeps the label, a corrected one takes the roster's form, and otherwise `matched`
            // stays empty and the tile may be read instead.
            if (ring_label) {
              auto m = speaker_id::roster_match(*ring_label, accepted);
              if (m.kind == speaker_id::RosterMatch::Kind::Exact) matched = ring_label;
              else if (m.kind == speaker_id::RosterMatch::Kind::Corrected) matched = m.corrected;
            }
            if (accepted.empty()) {
              log("[roster] ", "read t={}s -> no names ({:.1f}s)", t_s, took);
            } else {
              // Merging and logging happen under one hold of the roster, so the size and the list
              // in the log line belong together.
              in.roster.with([&](Roster& list) {
                const size_t added = merge_roster_names(list, accepted);
                log("[roster] ", "captured {} names: {} (t={}s, {:.1f}s, +{} new){}", list.size(), dq_list(list),
                    t_s, took, added, matched ? ", speaker=" + dq(*matched) : std::string());
              });
              // Set only when at least one plausible name was read; a read that worked but gave no
              // names is scheduled like a failure.
              roster_ok = true;
            }
          }
        }
        ++roster_attempts;
        if (roster_ok) {
          ++roster_successes;
          backoff = false;
          next_roster = t + kRosterAfterNamesMs;
          roster_named = true;
        } else {
          // After a fruitless read the next is due in 30 seconds, after another in 120, and the
          // two delays then take turns. Any success goes back to the two-minute rhythm with the
          // short delay first in line.
          next_roster = t + (backoff ? kRosterBackoffLongMs : kRosterBackoffShortMs);
          backoff = !backoff;
        }

        // Ring.
        if (has_ring) {
          std::optional<std::string> named;
          // A matched label names the speaker without running the model on the tile, which saves a
          // second slow read.
          if (matched) {
            record_vlm_name(*in.client, in.observations, *matched, c.ring_rect, t, c.window_app, c.window_title,
                            c.ring_score);
            named = matched;
          } else if (ring_wanted) {
            const int64_t started = clock.mono_ms();
            auto read = in.reader->read_tile(*c.ring_png, *in.vlm);
            const double took = secs_since(clock, started);
            if (!read.ok()) {
              log("[vlm] ", "read failed (ring={:.2f}): {}", c.ring_score, read.error().message());
            } else if (!*read) {
              // `clean` is declared in this condition and stays in scope for the branch below,
              // where the cleaned name is recorded instead of the raw read.
              log("[vlm] ", "NONE (ring={:.2f}, t={}s, {:.1f}s)", c.ring_score, t_s, took);
            } else if (auto clean = speaker_id::sanitize_name(**read); !clean) {
              log("[vlm] ", "rejected implausible read {} (ring={:.2f}, t={}s, {:.1f}s)", dq(**read), c.ring_score,
                  t_s, took);
            } else {
              log("[vlm] ", "read {} (ring={:.2f}, t={}s, {:.1f}s)", dq(*clean), c.ring_score, t_s, took);
              record_vlm_name(*in.client, in.observations, *clean, c.ring_rect, t, c.window_app, c.window_title,
                              c.ring_score);
              named = clean;
            }
          }
          if (named) ++usable;
          tracker.record(c.ring_rect, named, t);
          ++vlm_attempts;
        }
        // The roster read and the tile read of one pass together use up a single unit of the
        // budget.
        ++vlm_passes;
        last_vlm = std::max<int64_t>(0, t);
        vlm_made = true;
      }

      if (has_ring) ++tiles;

      // A ring, or a first roster before any ring, proves that the window yields something. From
      // then on signal_seen stays set and the no-signal report below can no longer be raised.
      if (tiles > 0 || (roster_named && !signal_seen)) {
        if (!signal_seen && degraded_shown) {
          emit_status(in.events, "ok", c.window_app, std::nullopt);
          degraded_shown = false;
        }
        // The test on vlm_on in the next branch keeps no_signal from a session without the model,
        // which was already told vlm_unavailable at the start.
        signal_seen = true;
      } else if (!signal_seen && !no_signal_reported && t >= kNoSignalMs && vlm_on) {
        log("[vision] ",
            "DEGRADED at t={}s: no active-speaker ring and no roster names yet (watching {}) \u2014 telling the live view",
            t_s, c.window_app.value_or("unknown window"));
        emit_status(in.events, "no_signal", c.window_app, std::nullopt);
        no_signal_reported = true;
        degraded_shown = true;
        signal_seen = false;
      }
      failures = 0;
      failure_reported = false;
    }

    // Pause; a pass is never cut short, only the wait between passes.
    for (int i = 0; i < kPauseSteps; ++i) {
      // The stop flag is looked at before each 100 ms step, so a stop during the pause is noticed
      // within about one step instead of after three seconds.
      if (stopped()) break;
      clock.sleep_for(kPauseStepMs, nullptr);
    }
    go = !stopped();
  }

  log("[vision] ", "autocapture worker stopped after {} pass(es), {} VLM read(s), {} roster read(s) ({} attempt(s))",
      pass, vlm_passes, roster_successes, roster_attempts);

  uint64_t unique = 0;
  in.observations.with([&](Observations& list) {
    std::vector<std::string> seen;
    for (const auto& o : list)
      for (const auto& n : o.names) {
        // Counts names that were highlighted or came from the model; names merely visible in the
        // window do not count. Trimming and ignoring ASCII case make "Ann" and " ANN" one name
        // across all passes.
        if (!n.highlighted && n.source != "vlm") continue;
        std::string s(text::trim(n.text));
        if (s.empty()) continue;
        if (std::any_of(seen.begin(), seen.end(), [&](const std::string& k) { return same_ascii_blind(k, s); })) continue;
        seen.push_back(std::move(s));
      }
    unique = seen.size();
  });
  uint64_t roster_len = 0;
  in.roster.with([&](Roster& list) { roster_len = list.size(); });

  VisionSummary s;
  s.window_app = last_app;
  s.window = last_facts;
  s.passes = pass;
  s.tiles_detected = tiles;
  s.vlm_attempts = vlm_attempts;
  s.vlm_usable = usable;
  s.unique_names = unique;
  s.roster_names = roster_len;
  s.roster_reads = roster_successes;
  s.window_changes = window_changes;
  s.vlm_available = vlm_on;
  log("[vision] ", "{}", summary_line(s));

  // Without any ring no name could be tied to a speaker, so the log says plainly whether at least
  // roster names are left.
  if (pass > 0 && tiles == 0) {
    uint64_t n = 0;
    in.roster.with([&](Roster& list) { n = list.size(); });
    if (n > 0)
      log("[vision] ",
          "HONEST DEGRADATION: active-speaker ring never detected in {} pass(es) (platform indicator unrecognized or "
          "no meeting window captured) \u2014 0 per-speaker VLM name reads were possible. Falling back to the {} "
          "roster name(s) as resolve-card chips only; no name will be suggested for a specific speaker.",
          pass, n);
    else
      log("[vision] ",
          "HONEST DEGRADATION: active-speaker ring never detected and no roster names were read in {} pass(es) "
          "\u2014 vision contributed nothing this meeting.",
          pass);
  }
  return s;
}

void start(Worker& slot, Inputs in) {
  // thread_ stays set until stop() clears it, so a slot has to be stopped before it can be started
  // again.
  if (slot.thread_) {
    log("[vision] ", "autocapture skipped: a worker is already running");
    return;
  }
  // Cleared before the thread exists, so names from an earlier recording cannot mix with this one
  // and nothing written by the new worker is lost.
  in.observations.with([](Observations& list) { list.clear(); });
  in.roster.with([](Roster& list) { list.clear(); });
  // The new flag belongs to this run alone; a stop requested of an earlier run cannot end it.
  slot.flag_ = std::make_shared<StopFlag>();
  // The cell is shared with the thread, which writes it once as its last act. It may be read only
  // after the join.
  auto cell = std::make_shared<std::optional<VisionSummary>>();
  try {
    slot.thread_ = spawn_named("tarnquill-vision", [in = std::move(in), flag = slot.flag_, cell]() mutable {
      *cell = worker_loop(std::move(in), flag);
    });
    // Set only once the thread exists, so a failed start leaves no result for stop() to find.
    slot.result_ = std::move(cell);
  } catch (...) {
    // No thread: the slot stays idle and the recording goes on without vision.
  }
}

void start(Worker& slot, SharedRef<vision::Quorvane> client, SharedRef<Observations> observations,
           SharedRef<Roster> roster, std::string program, std::optional<VlmPaths> vlm, EventSink* events) {
  Inputs in;
  in.client = client_capturer(std::move(client), std::move(program));
  in.reader = pexorin_reader();
  in.observations = std::move(observations);
  in.roster = std::move(roster);
  in.vlm = std::move(vlm);
  in.events = events;
  start(slot, std::move(in));
}

// Blocks until the current pass is over, which can include a capture and model reads. Returns
// nothing if no worker was started or it has already been stopped, so a repeated call does no
// harm.
std::optional<VisionSummary> stop(Worker& slot) {
  slot.flag_->request_stop();
  std::optional<VisionSummary> out;
  if (slot.thread_) {
    // The join has to come before the result is read, because it is what makes the thread's write
    // to the cell complete and visible here.
    if (slot.thread_->joinable()) slot.thread_->join();
    slot.thread_.reset();
    if (slot.result_) out = std::move(*slot.result_);
    slot.result_.reset();
  }
  // The used flag is replaced so that the slot is ready for another start or stop.
  slot.flag_ = std::make_shared<StopFlag>();
  return out;
}

// Stopping here joins the thread first; destroying a std::thread that is still joinable would end
// the program.
Worker::~Worker() { (void)stop(*this); }

}  // namespace tq::vision_worker
