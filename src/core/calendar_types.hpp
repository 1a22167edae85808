#pragma once
// Calendar events as the rest of the system reads them. Header-only so lower layers (the
// dictionary's invitee harvest) can take them without linking meeting awareness.
#include <optional>
#include <string>
#include <vector>

namespace tq::calendar {

struct Attendee {
  std::optional<std::string> email;
  std::optional<std::string> name;
  bool is_self = false;  // the attendee is the user

  bool operator==(const Attendee&) const = default;
};

struct CalendarEvent {
  std::vector<Attendee> attendees;  // invitation order

  bool operator==(const CalendarEvent&) const = default;
};

}  // namespace tq::calendar
