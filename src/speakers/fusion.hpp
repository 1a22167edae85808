#pragma once
// Speaker mappings, their resolution from on-screen highlights, and the rewrites of stored
// transcripts and notes. The mapping and the notes rewrite are the store's, in core.
#include <string>
#include <string_view>
#include <vector>

#include "core/speaker_mapping_types.hpp"
#include "core/vision_types.hpp"
#include "speakers/speaker_id.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "util/text.hpp"

namespace tq::fusion {

// Maps every "Speaker ..." label of a transcript to the name most highlighted on screen
// while it spoke (weighted by highlight strength), or to nothing.
std::vector<SpeakerMapping> resolve(std::string_view transcript,
                                    const std::vector<vision::VisionObservation>& observations);

// Replaces "] label:" by "] name:" for every mapping with a name; text elsewhere is untouched.
std::string relabel_transcript(std::string_view transcript, const std::vector<SpeakerMapping>& mappings);

}  // namespace tq::fusion
