#pragma once
// Matching a recording's per-speaker voiceprints against stored profiles, and folding new
// voiceprints of the user's own voice into the owner profile. Pure functions: callers load
// and store the profiles.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/db.hpp"
#include "speakers/diarizer.hpp"
#include "util/json.hpp"

namespace tq::commands {

// The proposal for one diarized speaker.
struct SpeakerProfileMatch {
  std::string speaker;
  std::optional<std::string> name;
  std::optional<std::string> profile_id;
  float confidence = 0.0f;

  bool operator==(const SpeakerProfileMatch&) const = default;
  Json to_json() const;
};

}  // namespace tq::commands

namespace tq::speaker_match {

inline constexpr const char* kOwnerName = "__owner__";
inline constexpr const char* kOwnerId = "sp_owner";
inline constexpr float kMatchThreshold = 0.45f;

// At most one profile per speaker and one speaker per profile, greedily by similarity, only
// among profiles of the given embedder; one person's name is kept only on its best match.
std::vector<commands::SpeakerProfileMatch> match_voiceprints(const std::vector<diarizer::ClusterVoiceprint>& voiceprints,
                                                             const std::vector<db::SpeakerProfile>& profiles,
                                                             const std::string& embedder_tag, float threshold);

// The owner profile to store after merging a new embedding (from `segments` seed windows).
db::SpeakerProfile merge_owner_voiceprint(const std::optional<db::SpeakerProfile>& existing,
                                          const std::vector<float>& embedding, uint64_t segments,
                                          const std::string& embedder_tag, int64_t now_ms);

std::vector<float> l2_normalize(const std::vector<float>& v);

// Whether two display names name the same person (word lists equal, or the same first word
// and one list contained in the other; case-insensitive).
bool same_person(const std::string& a, const std::string& b);

}  // namespace tq::speaker_match
