#pragma once
// Calendar events as the rest of the system reads them; in core because the dictionary's
// invitee harvest, below meeting awareness, takes them too.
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
