#pragma once
// Speech recognition: the one owner of the speech model, its decoding passes, the two-track
// assembly of a finished recording and the gates that keep echo and invented text out of it.
#include <string_view>

namespace tq::transcriber {

// Fixed track labels: never a person's name, never a diarized speaker.
inline constexpr std::string_view kLabelYou = "You";
inline constexpr std::string_view kLabelOthers = "Others";
inline constexpr std::string_view kLabelEcho = "You (echo?)";
inline constexpr std::string_view kLabelUnverified = "Unverified speaker";

// True exactly for the four fixed track labels (case-sensitive).
bool is_track_label(std::string_view label);

}  // namespace tq::transcriber
