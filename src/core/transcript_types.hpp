#pragma once
// Transcript lines and the fixed track labels, as speech, speakers and the store exchange them.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace tq::transcriber {

// Fixed track labels: never a person's name, never a diarized speaker.
inline constexpr std::string_view kLabelYou = "You";
inline constexpr std::string_view kLabelOthers = "Others";
inline constexpr std::string_view kLabelEcho = "You (echo?)";
inline constexpr std::string_view kLabelUnverified = "Unverified speaker";

// True exactly for the four fixed track labels (case-sensitive).
bool is_track_label(std::string_view label);

// One transcript line; times in ms from the start of the recording.
struct Segment {
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  std::string text;
  std::string label;

  bool operator==(const Segment&) const = default;
};
// {"start_ms", "end_ms", "text", "label"} in that order.
Json to_json(const Segment& s);
Json to_json(const std::vector<Segment>& segments);

}  // namespace tq::transcriber
