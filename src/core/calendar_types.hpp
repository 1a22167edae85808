#pragma once
// Calendar events as the rest of the system reads them, with their JSON forms; header-only
// and in core because the dictionary's invitee harvest, below meeting awareness, takes them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace tq::calendar {

// ---- events as the rest of the system reads them ----

enum class MeetingPlatform { zoom, teams, meet, webex, other };

inline const char* platform_name(MeetingPlatform p) {
  switch (p) {
    case MeetingPlatform::zoom: return "zoom";
    case MeetingPlatform::teams: return "teams";
    case MeetingPlatform::meet: return "meet";
    case MeetingPlatform::webex: return "webex";
    case MeetingPlatform::other: return "other";
  }
  return "other";
}

namespace detail {
inline Json opt_json(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }
inline std::optional<std::string> opt_text(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
}  // namespace detail

struct Attendee {
  std::optional<std::string> email;
  std::optional<std::string> name;
  bool is_self = false;  // the attendee is the user
  std::optional<std::string> response_status;  // Google's, e.g. "declined"

  bool operator==(const Attendee&) const = default;

  Json to_json() const {
    Json j = Json::object();
    j["email"] = detail::opt_json(email);
    j["name"] = detail::opt_json(name);
    j["is_self"] = is_self;
    j["response_status"] = detail::opt_json(response_status);
    return j;
  }
  // As the front end sends it back: every key may be missing.
  static Attendee from_json(const Json& j) {
    Attendee a;
    if (!j.is_object()) return a;
    a.email = detail::opt_text(j, "email");
    a.name = detail::opt_text(j, "name");
    auto s = j.find("is_self");
    a.is_self = s != j.end() && s->is_boolean() && s->get<bool>();
    a.response_status = detail::opt_text(j, "response_status");
    return a;
  }
};

struct CalendarEvent {
  std::string id;
  std::string title;
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  std::vector<Attendee> attendees;  // invitation order
  std::optional<std::string> meeting_url;
  MeetingPlatform platform = MeetingPlatform::other;
  std::string account_email;
  std::string calendar_id;

  bool operator==(const CalendarEvent&) const = default;

  Json to_json() const {
    Json a = Json::array();
    for (const auto& x : attendees) a.push_back(x.to_json());
    Json j = Json::object();
    j["id"] = id;
    j["title"] = title;
    j["start_ms"] = start_ms;
    j["end_ms"] = end_ms;
    j["attendees"] = std::move(a);
    j["meeting_url"] = detail::opt_json(meeting_url);
    j["platform"] = platform_name(platform);
    j["account_email"] = account_email;
    j["calendar_id"] = calendar_id;
    return j;
  }
};

}  // namespace tq::calendar
