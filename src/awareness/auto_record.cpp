/*
 * Decides on a timer whether a calendar meeting should bring up the window and be announced to the
 * front end. Each pass rereads the settings, gives up early when the user is present or a capture
 * runs, fetches events and lets choose() pick one. The triggered ids live as long as the loop, so
 * a meeting fires once per run.
 */
#include "awareness/auto_record.hpp"

#include <algorithm>
#include <limits>

#include "util/log.hpp"

namespace tq::auto_record {

Settings read_settings(const std::function<std::optional<Json>(const std::string&)>& setting) {
  Settings s;
  if (auto on = setting("autoRecordEnabled"); on && on->is_boolean()) s.enabled = on->get<bool>();
  if (auto lead = setting("autoRecordLeadMinutes")) {
    // Unsigned values are tested first; one too large for int64_t leaves the default of 1.
    if (lead->is_number_unsigned()) {
      if (lead->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        s.lead_minutes = static_cast<int64_t>(lead->get<uint64_t>());
    } else if (lead->is_number_integer()) {
      s.lead_minutes = std::max<int64_t>(lead->get<int64_t>(), 0);
    }
  }
  return s;
}

bool Triggered::contains(const std::string& id) const {
  std::lock_guard lk(mu_);
  return ids_.count(id) > 0;
}

void Triggered::insert(const std::string& id) {
  std::lock_guard lk(mu_);
  ids_.insert(id);
}

std::optional<calendar::CalendarEvent> choose(const std::vector<calendar::CalendarEvent>& events, int64_t now_ms,
                                              int64_t lead_minutes, const Triggered& triggered) {
  const calendar::CalendarEvent* best = nullptr;
  for (const auto& e : events) {
    if (triggered.contains(e.id) || e.end_ms <= now_ms) continue;
    bool others = false, declined = false;
    for (const auto& a : e.attendees) {
      if (!a.is_self) others = true;
      else if (a.response_status && *a.response_status == "declined") declined = true;
    }
    if (!others || declined) continue;
    if (calendar::detect_platform(e.meeting_url) == calendar::MeetingPlatform::other) continue;
    // 128 bits keep a huge lead from overflowing. With a lead of 1, a start 60 s away passes and
    // one 61 s away waits; a meeting under way gives a negative difference and passes.
    if (static_cast<__int128>(e.start_ms) - now_ms > static_cast<__int128>(lead_minutes) * 60'000) continue;
    if (!best || e.start_ms < best->start_ms) best = &e;
  }
  if (!best) return std::nullopt;
  return *best;
}

std::optional<calendar::CalendarEvent> run_pass(Clock& now, const Deps& deps, Triggered& triggered) {
  const Settings s = read_settings(deps.setting);
  if (!s.enabled) return std::nullopt;
  if (deps.window_in_front()) return std::nullopt;
  if (deps.capture_running()) return std::nullopt;
  auto provider = deps.provider();
  if (!provider.ok()) return std::nullopt;
  // Looks a minute past the lead, except where adding it would overflow. A lead of 5 fetches 6
  // minutes, a lead of 0 fetches 2.
  const int64_t ahead = s.lead_minutes == std::numeric_limits<int64_t>::max() ? s.lead_minutes : s.lead_minutes + 1;
  auto events = deps.fetch_events(provider.value(), 0, std::max<int64_t>(ahead, 2));
  if (!events.ok()) return std::nullopt;
  const int64_t t = now.wall_ms();
  auto chosen = choose(events.value(), t, s.lead_minutes, triggered);
  if (!chosen) return std::nullopt;
  // Marked before the emit, so a failed one isn't repeated every pass.
  triggered.insert(chosen->id);
  log("[auto-record] ", "headless trigger for '{}' (start in {}s, window hidden)", chosen->title,
      (chosen->start_ms - t) / 1000);
  deps.show_window();
  if (Status st = deps.emit(kEvent, chosen->to_json()); !st.ok())
    log("[auto-record] ", "emit failed: {}", st.error().chain());
  return chosen;
}

void run_loop(const Deps& deps, Clock& clock, StopFlag& stop) {
  Triggered triggered;
  if (clock.sleep_for(kFirstPassDelayMs, &stop)) return;
  for (;;) {
    (void)run_pass(clock, deps, triggered);
    if (clock.sleep_for(kPassIntervalMs, &stop)) return;
  }
}

}  // namespace tq::auto_record
