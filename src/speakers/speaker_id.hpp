#pragma once
// Name filters of speaker identification. The label test is inline so the meeting store
// (core) can use it without linking the speakers library.
#include <string_view>

namespace tq::speaker_id {

// "Speaker " followed by one or more ASCII digits and nothing else.
inline bool is_numeric_speaker_label(std::string_view label) {
  constexpr std::string_view kPrefix = "Speaker ";
  if (label.size() <= kPrefix.size() || label.substr(0, kPrefix.size()) != kPrefix) return false;
  for (char c : label.substr(kPrefix.size()))
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace tq::speaker_id
