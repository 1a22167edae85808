#pragma once
// Calendar-driven auto-record: while the user is not looking at the application, a
// background task looks for a meeting of the connected calendars that is about to start
// (or has started), has other people and an online meeting link, brings the main window
// forward and tells the front end, which starts the recording.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "awareness/calendar.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tq::auto_record {

inline constexpr const char* kEvent = "calendar://auto-record";
inline constexpr int64_t kFirstPassDelayMs = 5'000;
inline constexpr int64_t kPassIntervalMs = 30'000;

// What the task needs from the application, as ports.
struct Deps {
  // One key of the front end's settings store as stored; nothing when absent.
  std::function<std::optional<Json>(const std::string&)> setting;
  // The main window is visible and focused (false without a window).
  std::function<bool()> window_in_front;
  std::function<void()> show_window;
  // The microphone is being recorded.
  std::function<bool()> capture_running;
  std::function<Result<calendar::OAuthProvider>()> provider;
  // The event list, read with the calendar lock held for the call.
  std::function<Result<std::vector<calendar::CalendarEvent>>(const calendar::OAuthProvider&, int64_t from_min,
                                                             int64_t to_min)>
      fetch_events;
  std::function<Status(const std::string&, const Json&)> emit;
};

struct Settings {
  bool enabled = false;
  int64_t lead_minutes = 1;
};
// "autoRecordEnabled" only as the JSON true; "autoRecordLeadMinutes" only as a signed 64-bit
// integer (negative counts as 0), else 1.
Settings read_settings(const std::function<std::optional<Json>(const std::string&)>& setting);

// Event ids triggered in this run; never pruned.
class Triggered {
 public:
  bool contains(const std::string& id) const;
  void insert(const std::string& id);

 private:
  mutable std::mutex mu_;
  std::set<std::string> ids_;
};

// The event to trigger among a list sorted by start, at `now` with the lead in minutes.
std::optional<calendar::CalendarEvent> choose(const std::vector<calendar::CalendarEvent>& events, int64_t now_ms,
                                              int64_t lead_minutes, const Triggered& triggered);

// One pass; answers the event it triggered, if any. `now` is read once, after the list.
std::optional<calendar::CalendarEvent> run_pass(Clock& now, const Deps& deps, Triggered& triggered);

// The task body: a first pass after 5 s, then one every 30 s, until stop is requested.
void run_loop(const Deps& deps, Clock& clock, StopFlag& stop);

}  // namespace tq::auto_record
