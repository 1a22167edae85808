#include "audio/transcriber.hpp"

namespace tq::transcriber {

bool is_track_label(std::string_view label) {
  return label == kLabelYou || label == kLabelOthers || label == kLabelEcho ||
         label == kLabelUnverified;
}

}  // namespace tq::transcriber
