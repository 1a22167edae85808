/*
 * Turns participant list snapshots into presence windows, one row per stay with a join time and,
 * once known, a leave time. worker_loop() receives watcher events and applies them under the
 * state's lock; apply_roster_snapshot() compares each snapshot with the previous one to open and
 * close rows. The open map holds indexes into rows, so rows may be appended or cleared together
 * with it, but not removed singly or reordered.
 */
#include "awareness/roster_tap.hpp"

#include <algorithm>

#include "speakers/speaker_id.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tq::roster_tap {

using meeting_watcher::WatcherEvent;
namespace ev = meeting_watcher::events;

// Makes names comparable across case and spacing: "  Ann   LEE " becomes "ann lee".
std::string name_key(std::string_view name) {
  std::string out;
  for (const auto& w : text::split_whitespace(text::to_lower(name))) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

void RosterTapState::reset() {
  rows.clear();
  last_snapshot.clear();
  open.clear();
}

void RosterTapState::finalize(uint64_t t_ms) {
  // Rows already closed keep their earlier leave time.
  for (auto& r : rows)
    if (!r.left_ms) r.left_ms = t_ms;
  open.clear();
}

void RosterTapState::apply_event(const WatcherEvent& event, bool recording, uint64_t now_ms) {
  if (std::holds_alternative<ev::MeetingEnded>(event)) {
    if (recording) {
      log("[roster-tap] ",
          "meeting-ended during recording: windows stay open (audio_stop finalizes); snapshot cleared for clean resume");
      // With no previous snapshot, nobody counts as having left when the roster returns, and
      // people still in the open map get no second row. Someone who left in the gap stays open
      // until finalize().
      last_snapshot.clear();
    } else {
      finalize(now_ms);
    }
  } else if (const auto* r = std::get_if<ev::Roster>(&event)) {
    if (recording) apply_roster_snapshot(r->app, r->names, r->t_ms);
  } else if (const auto* d = std::get_if<ev::Degraded>(&event)) {
    log("[roster-tap] ", "watcher degraded: {} — AX roster stalled, vision fallback continues",
        meeting_watcher::reason_text(d->reason));
  }
}

void RosterTapState::apply_roster_snapshot(meeting_watcher::MeetingApp app, const std::vector<std::string>& names,
                                           uint64_t t_ms) {
  // Returns with last_snapshot untouched; treating an empty list as real would close everyone's
  // window.
  if (names.empty()) {
    log("[roster-tap] ", "ignoring empty roster snapshot (watcher never publishes these — investigate)");
    return;
  }
  std::vector<std::string> plausible;
  for (const auto& n : names) {
    if (auto clean = speaker_id::is_plausible_person_name(n)) {
      plausible.push_back(*clean);
    } else {
      log("[roster-tap] ", "defense-in-depth rejected AX name {} (already past adapter sanitizer — investigate)",
          text::debug_quote(n));
    }
  }
  if (plausible.empty()) {
    log("[roster-tap] ", "ignoring roster snapshot with no plausible names");
    return;
  }
  auto keys_of = [](const std::vector<std::string>& list) {
    std::vector<std::string> k;
    for (const auto& n : list) k.push_back(name_key(n));
    return k;
  };
  // new_keys runs parallel to plausible, which the joining loop relies on when it indexes both.
  const auto new_keys = keys_of(plausible), old_keys = keys_of(last_snapshot);
  auto has = [](const std::vector<std::string>& v, const std::string& k) {
    return std::find(v.begin(), v.end(), k) != v.end();
  };
  // With A and B at 1000, then B and C at 5000, this loop closes A's row at 5000 and the next
  // opens one for C.
  for (const auto& k : old_keys) {
    if (has(new_keys, k)) continue;
    auto it = open.find(k);
    if (it == open.end()) continue;
    size_t idx = it->second;
    open.erase(it);
    if (idx < rows.size() && !rows[idx].left_ms) rows[idx].left_ms = t_ms;
  }
  for (size_t i = 0; i < plausible.size(); ++i) {
    const auto& k = new_keys[i];
    // The open check also catches duplicates within one snapshot. A person who left and returns
    // passes both checks and gets a new row.
    if (has(old_keys, k) || open.count(k)) continue;
    rows.push_back({plausible[i], app, t_ms, std::nullopt});
    open[k] = rows.size() - 1;
  }
  last_snapshot = plausible;
}

void worker_loop(std::shared_ptr<meeting_watcher::WatcherShared> watcher, SharedRef<RosterTapState> state,
                 StopFlagPtr stop, std::shared_ptr<Clock> clock) {
  Receiver<WatcherEvent> rx = watcher->subscribe();
  log("[roster-tap] ", "consumer started");
  while (!stop->stop_requested()) {
    WatcherEvent event;
    RecvStatus got = rx.recv_for(kReceiveTimeoutMs, event);
    if (got == RecvStatus::closed) break;
    // The timeout exists so that the stop flag is noticed while no events arrive.
    if (got == RecvStatus::timeout) continue;
    // The flag is sampled when the event is handled, so an event queued before recording began can
    // count as part of it.
    bool recording = watcher->recording.load(std::memory_order_acquire);
    uint64_t now = meeting_watcher::now_ms(*clock);
    state.with([&](RosterTapState& s) { s.apply_event(event, recording, now); });
  }
  log("[roster-tap] ", "consumer stopped");
}

}  // namespace tq::roster_tap
