#pragma once
// The roster tap: during a recording, turns the watcher's roster snapshots into who was in
// the call, in which app, from when until when.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "awareness/meeting_watcher.hpp"
#include "util/clock.hpp"
#include "util/locked.hpp"

namespace tq::roster_tap {

struct AttendanceRow {
  std::string name;
  meeting_watcher::MeetingApp app = meeting_watcher::MeetingApp::None;
  uint64_t joined_ms = 0;
  std::optional<uint64_t> left_ms;
  bool operator==(const AttendanceRow&) const = default;
};

// Lower-cased, its white-space separated words joined by single spaces.
std::string name_key(std::string_view name);

struct RosterTapState {
  std::vector<AttendanceRow> rows;
  std::vector<std::string> last_snapshot;
  std::map<std::string, size_t> open;

  void reset();
  void finalize(uint64_t t_ms);
  // `now_ms` is the time a meeting ending outside a recording closes its rows at.
  void apply_event(const meeting_watcher::WatcherEvent& ev, bool recording, uint64_t now_ms);
  void apply_roster_snapshot(meeting_watcher::MeetingApp app, const std::vector<std::string>& names, uint64_t t_ms);
};

// The thread body: applies each event under the state's lock until stopped or the channel
// closes.
void worker_loop(std::shared_ptr<meeting_watcher::WatcherShared> watcher, SharedRef<RosterTapState> state,
                 StopFlagPtr stop, std::shared_ptr<Clock> clock);

inline constexpr int64_t kReceiveTimeoutMs = 500;

}  // namespace tq::roster_tap
