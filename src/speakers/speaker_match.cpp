/*
 * Proposes a stored profile for each cluster voiceprint and folds a fresh embedding into the
 * owner's profile. Matching scores the voiceprints against the profiles of one embedder, pairs
 * them off from the highest score down, then strips a name that repeats a person already accepted.
 * Results stay in voiceprint order, so they line up with the input by index. Merging is separate:
 * it builds a new profile and leaves its input unchanged.
 */
#include "speakers/speaker_match.hpp"

#include <algorithm>
#include <numeric>

#include "util/text.hpp"

namespace tq {

Json commands::SpeakerProfileMatch::to_json() const {
  Json j = Json::object();
  j["speaker"] = speaker;
  j["name"] = name ? Json(*name) : Json(nullptr);
  j["profile_id"] = profile_id ? Json(*profile_id) : Json(nullptr);
  j["confidence"] = json::from_f32(confidence);
  return j;
}

namespace speaker_match {
namespace {

std::vector<std::string> words(const std::string& s) {
  auto out = text::split_whitespace(s);
  for (auto& w : out) w = text::to_lower(w);
  return out;
}

bool contains_all(const std::vector<std::string>& small, const std::vector<std::string>& big) {
  return std::all_of(small.begin(), small.end(),
                     [&](const std::string& w) { return std::find(big.begin(), big.end(), w) != big.end(); });
}

}  // namespace

// "Ann" matches "ann lee", while "Ann Lee" and "Ann Kim" differ because neither list contains the
// other. A blank name matches nothing, and that check must come first since front() on an empty
// list is undefined.
bool same_person(const std::string& a, const std::string& b) {
  const auto x = words(a), y = words(b);
  if (x.empty() || y.empty()) return false;
  if (x == y) return true;
  return x.front() == y.front() && (contains_all(x, y) || contains_all(y, x));
}

std::vector<float> l2_normalize(const std::vector<float>& v) { return diarizer::l2_normalized(v); }

std::vector<commands::SpeakerProfileMatch> match_voiceprints(const std::vector<diarizer::ClusterVoiceprint>& voiceprints,
                                                             const std::vector<db::SpeakerProfile>& profiles,
                                                             const std::string& embedder_tag, float threshold) {
  // Pointers into the caller's profiles; from here on j and pick index this list, not profiles.
  std::vector<const db::SpeakerProfile*> eligible;
  for (const auto& p : profiles)
    if (p.embedder_tag == embedder_tag) eligible.push_back(&p);
  const size_t n = voiceprints.size(), m = eligible.size();
  std::vector<std::vector<float>> s(n, std::vector<float>(m));
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < m; ++j) s[i][j] = diarizer::cosine_sim(voiceprints[i].embedding, eligible[j]->embedding);

  std::vector<std::optional<size_t>> pick(n);
  std::vector<bool> vtaken(n, false), ptaken(m, false);
  // Each round settles the best free pair, so there are at most min(n, m) pairings. If A scores
  // 0.8 on P and 0.7 on Q, and B 0.75 on P and 0.5 on Q, A takes P and B is left with Q at 0.5.
  while (true) {
    std::optional<std::pair<size_t, size_t>> best;
    for (size_t i = 0; i < n; ++i) {
      if (vtaken[i]) continue;
      for (size_t j = 0; j < m; ++j) {
        // Written as a negated >= so that a NaN similarity is rejected too.
        if (ptaken[j] || !(s[i][j] >= threshold)) continue;
        if (!best || s[i][j] > s[best->first][best->second]) best = {i, j};
      }
    }
    if (!best) break;
    pick[best->first] = best->second;
    vtaken[best->first] = ptaken[best->second] = true;
  }

  std::vector<commands::SpeakerProfileMatch> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    commands::SpeakerProfileMatch r;
    r.speaker = voiceprints[i].speaker;
    if (pick[i]) {
      r.name = eligible[*pick[i]]->name;
      r.profile_id = eligible[*pick[i]]->id;
      r.confidence = s[i][*pick[i]];
    } else {
      // An unnamed speaker reports its best similarity, floored at 0. This can exceed the
      // threshold when another speaker took that profile.
      float c = 0.0f;
      for (size_t j = 0; j < m; ++j) c = std::max(c, s[i][j]);
      r.confidence = c;
    }
    out.push_back(std::move(r));
  }

  // Two profiles may carry one person's name, which the pairing cannot see. Going from the highest
  // confidence down keeps the name on its best match; ties keep speaker order.
  std::vector<size_t> named;
  for (size_t i = 0; i < n; ++i)
    if (out[i].name) named.push_back(i);
  std::stable_sort(named.begin(), named.end(),
                   [&](size_t a, size_t b) { return out[a].confidence > out[b].confidence; });
  std::vector<std::string> accepted;
  for (size_t i : named) {
    const std::string& nm = *out[i].name;
    if (std::any_of(accepted.begin(), accepted.end(), [&](const std::string& a) { return same_person(nm, a); })) {
      // Only the identity is dropped; the confidence stays as scored.
      out[i].name.reset();
      out[i].profile_id.reset();
    } else {
      accepted.push_back(nm);
    }
  }
  return out;
}

db::SpeakerProfile merge_owner_voiceprint(const std::optional<db::SpeakerProfile>& existing,
                                          const std::vector<float>& embedding, uint64_t segments,
                                          const std::string& embedder_tag, int64_t now_ms) {
  const std::vector<float> x = l2_normalize(embedding);
  db::SpeakerProfile p;
  p.name = kOwnerName;
  p.embedder_tag = embedder_tag;
  p.updated_at = now_ms;
  const auto seg = static_cast<int64_t>(segments);
  if (existing && existing->embedder_tag == embedder_tag && !existing->embedding.empty() &&
      existing->embedding.size() == x.size()) {
    // Weight is the count before this merge: after 3 meetings the result points along 3 * old +
    // new. A count below 1 still weighs 1.
    const float w = static_cast<float>(std::max<int64_t>(existing->meeting_count, 1));
    std::vector<float> merged(x.size());
    for (size_t i = 0; i < x.size(); ++i) merged[i] = w * existing->embedding[i] + x[i];
    p.id = existing->id;
    p.embedding = l2_normalize(merged);
    p.segment_count = existing->segment_count + seg;
    p.meeting_count = existing->meeting_count + 1;
    p.created_at = existing->created_at;
    return p;
  }
  // Vectors that cannot be averaged are replaced and the counts restart, but an existing id and
  // creation time are kept.
  p.embedding = x;
  p.segment_count = seg;
  p.meeting_count = 1;
  if (existing) {
    p.id = existing->id;
    p.created_at = existing->created_at;
  } else {
    p.id = kOwnerId;
    p.created_at = now_ms;
  }
  return p;
}

}  // namespace speaker_match
}  // namespace tq
