/*
 * Splits work on a meeting app into finding elements and reading them: locate() produces a
 * Located, which read_mute() and read_roster() then take as input. Finding the app and reading its
 * mute state have a shared base version that neither adapter here overrides, while finding and
 * reading the roster are pure virtual and differ per app. The free functions turn label text into
 * values without touching the accessibility tree.
 */
#pragma once
// What the watcher knows about each meeting app: its process, where its microphone control
// and participant list sit in the accessibility tree, and how their labels read.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "awareness/meeting_watcher_ax.hpp"
#include "awareness/meeting_watcher_types.hpp"

namespace tq::meeting_watcher::adapters {

// The roster may be missing while the app and mute control may not, so mute state can still be
// read with no participant list on screen.
struct Located {
  std::optional<ax::AxElement> roster;
  ax::AxElement app;
  ax::AxElement mute_control;
};

// 0 muted, 1 unmuted, 2 label not recognised, 3 label unreadable.
using MuteState = uint8_t;

struct RosterRow {
  std::string name;
  std::vector<std::string> roles;
  // Roles compare in order, so the same roles listed differently make two rows unequal.
  bool operator==(const RosterRow&) const = default;
};

struct SanitizedRoster {
  std::vector<RosterRow> kept;
  std::vector<std::string> filtered;
};

// Depth counts the children of the search root as level 1.
inline constexpr size_t kSearchNodes = 6000, kSearchDepth = 40;
inline constexpr size_t kRosterNodes = 1500, kRosterDepth = 12;

class MeetingAdapter {
 public:
  virtual ~MeetingAdapter() = default;
  virtual MeetingApp kind() const = 0;
  virtual std::string process_name() const = 0;
  virtual std::optional<Located> locate(const std::shared_ptr<accessibility::Backend>& backend, pid_t pid) const;
  virtual std::optional<ax::AxElement> locate_roster(const ax::AxElement& app) const = 0;
  virtual MuteState read_mute(const Located& l) const;
  virtual std::optional<std::vector<RosterRow>> read_roster(const Located& l) const = 0;
};

class TeamsAdapter final : public MeetingAdapter {
 public:
  MeetingApp kind() const override { return MeetingApp::Teams; }
  std::string process_name() const override { return "MSTeams"; }
  std::optional<ax::AxElement> locate_roster(const ax::AxElement& app) const override;
  std::optional<std::vector<RosterRow>> read_roster(const Located& l) const override;
};

class MeetChromeAdapter final : public MeetingAdapter {
 public:
  MeetingApp kind() const override { return MeetingApp::MeetChrome; }
  std::string process_name() const override { return "Google Chrome"; }
  std::optional<ax::AxElement> locate_roster(const ax::AxElement& app) const override;
  std::optional<std::vector<RosterRow>> read_roster(const Located& l) const override;
};

std::vector<std::unique_ptr<MeetingAdapter>> all_adapters();

MuteState parse_mute_label(MeetingApp kind, const std::string& label);
RosterRow parse_teams_roster_row(const std::string& label);
RosterRow parse_meet_roster_entry(const std::string& label);
SanitizedRoster sanitize_roster(const std::vector<RosterRow>& rows);

}  // namespace tq::meeting_watcher::adapters
