/*
 * Tests labels against the fixed track names and turns transcript segments into JSON, where the
 * list form calls the single form per segment and an empty list gives [].
 */
#include "core/transcript_types.hpp"

namespace tq::transcriber {

bool is_track_label(std::string_view label) {
  return label == kLabelYou || label == kLabelOthers || label == kLabelEcho ||
         label == kLabelUnverified;
}

Json to_json(const Segment& s) {
  Json j = Json::object();
  j["start_ms"] = s.start_ms;
  j["end_ms"] = s.end_ms;
  j["text"] = s.text;
  j["label"] = s.label;
  return j;
}

Json to_json(const std::vector<Segment>& segments) {
  Json a = Json::array();
  for (const auto& s : segments) a.push_back(to_json(s));
  return a;
}

}  // namespace tq::transcriber
