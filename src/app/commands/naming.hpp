#pragma once
// Naming the diarized speakers of a finished recording: on-screen bindings, vision and
// voiceprint suggestions, the automatic binding of the strong ones, and spoken-name hints
// from the local language model. Nothing here fails; every decision leaves a log line.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "audio/transcriber.hpp"
#include "speakers/diarizer.hpp"
#include "speakers/speaker_id.hpp"

namespace tq::app {
struct Services;
}

namespace tq::commands {

// min(max((c - 0.45) * 1.2 + 0.5, 0), 0.95), in single precision throughout.
float voiceprint_confidence(float cosine);
// A voiceprint suggestion binds from the confidence of a cosine of 0.60 (0.68000007).
float voiceprint_bar();
inline constexpr float kVisionBar = 0.6f;

void apply_vision_bindings(std::vector<diarizer::SpeakerSegment>& turns,
                           const std::vector<speaker_id::VisionBinding>& bindings,
                           const std::vector<std::string>& resolved, bool enabled);

std::vector<speaker_id::SpeakerSuggestion> compute_vlm_suggestions(
    const std::vector<diarizer::SpeakerSegment>& turns, const speaker_id::Observations& observations,
    const std::vector<transcriber::Segment>& segments, const std::vector<std::string>& roster);

// A voiceprint suggestion replaces the first suggestion for its label, else is appended.
void merge_voiceprint_suggestions(std::vector<speaker_id::SpeakerSuggestion>& suggestions,
                                  const std::vector<speaker_id::SpeakerSuggestion>& voiceprint,
                                  const std::vector<transcriber::Segment>& segments);

// Relabels the segments with the accepted suggestions (one cluster per name) and marks them;
// answers how many were bound.
size_t auto_bind_suggestions(std::vector<speaker_id::SpeakerSuggestion>& suggestions,
                             std::vector<transcriber::Segment>& segments,
                             const std::vector<std::string>& confirmed, bool enabled,
                             const std::vector<std::string>& corroborated);

// Hints from names spoken in the meeting; the segments stay as they are.
std::vector<speaker_id::NameHint> llm_relabel_spoken_names(const app::Services& services,
                                                           const std::vector<transcriber::Segment>& segments,
                                                           const std::optional<std::string>& custom_path,
                                                           const std::optional<std::string>& custom_template);

}  // namespace tq::commands
