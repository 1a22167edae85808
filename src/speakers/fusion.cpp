/*
 * Puts names to numbered speakers by crediting each on-screen highlight to the transcript line
 * being spoken at that moment. Scores add up per speaker and name, and the heaviest name wins,
 * with its share of the total as confidence. The resulting mappings can then be passed to the
 * relabelling step, which rewrites the speaker prefixes in the transcript text.
 */
#include "speakers/fusion.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>

#include "speakers/transcript_lines.hpp"
#include "util/text.hpp"

namespace tq::fusion {

namespace {

struct TimedLine {
  int64_t t_ms;
  std::string speaker;
};

// Lines whose stamp can't be parsed are left out; the rest keep their transcript order.
std::vector<TimedLine> parse_lines(std::string_view transcript) {
  std::vector<TimedLine> out;
  for (const auto& l : transcript_lines::split(transcript)) {
    auto t = transcript_lines::stamp_ms(l.stamp, transcript_lines::Fields::Any);
    if (!t) continue;
    out.push_back({*t, std::string(l.speaker)});
  }
  return out;
}

// Scans once from left to right and never searches inserted text again, so a replacement
// containing the search text can't loop. The search text must not be empty.
std::string replace_all(const std::string& text, const std::string& from, const std::string& to) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, pos)) {
    out.append(text, pos, at - pos);
    out.append(to);
    pos = at + from.size();
  }
  out.append(text, pos, std::string::npos);
  return out;
}

}  // namespace

std::vector<SpeakerMapping> resolve(std::string_view transcript,
                                    const std::vector<vision::VisionObservation>& observations) {
  std::vector<TimedLine> lines = parse_lines(transcript);

  std::vector<std::string> labels;
  std::set<std::string> seen;
  // Labels are kept in order of first appearance, which is also the order of the result.
  for (const auto& l : lines)
    if (l.speaker.rfind("Speaker ", 0) == 0 && seen.insert(l.speaker).second) labels.push_back(l.speaker);
  if (labels.empty()) return {};

  // speaker -> (name, weight) in order of first evidence
  std::map<std::string, std::vector<std::pair<std::string, float>>> weight;
  for (const auto& obs : observations) {
    // An observation before the first line has no speaker. Skipping it also guarantees that the
    // search below stops at index 1 or later, so i - 1 can't wrap.
    if (lines.empty() || obs.t_ms < lines.front().t_ms) continue;
    // The line being spoken at t: the one before the first line that starts later.
    size_t at = lines.size() - 1;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].t_ms > obs.t_ms) {
        at = i - 1;
        break;
      }
    }
    auto& w = weight[lines[at].speaker];
    for (const auto& n : obs.names) {
      if (!n.highlighted) continue;
      std::string name(text::trim(n.text));
      if (name.empty()) continue;
      // A score that is no number at all (NaN, infinite) counts as none: 0.1 like a low one,
      // so one bad reading cannot turn the confidence into NaN.
      float score = std::isfinite(n.highlight_score) ? std::max(n.highlight_score, 0.1f) : 0.1f;
      auto it = std::find_if(w.begin(), w.end(), [&](const auto& e) { return e.first == name; });
      if (it == w.end()) w.emplace_back(std::move(name), score);
      else it->second += score;
    }
  }

  std::vector<SpeakerMapping> out;
  for (const auto& label : labels) {
    auto it = weight.find(label);
    // An entry can exist with no names in it, since looking up the speaker above creates it before
    // the names are filtered.
    if (it == weight.end() || it->second.empty()) {
      out.push_back({label, "", "no on-screen or roster evidence", 0.0f});
      continue;
    }
    float sum = 0.0f;
    const std::pair<std::string, float>* best = nullptr;
    for (const auto& e : it->second) {
      sum += e.second;
      // The strict comparison leaves a tie with the name seen first.
      if (!best || e.second > best->second) best = &e;
    }
    // Weights of 1.5 and 0.5 give 0.75. A single name would give 1.0 and is capped at 0.95. The
    // sum can't be zero, as each score adds at least 0.1.
    float confidence = std::min(best->second / sum, 0.95f);
    out.push_back({label, best->first, "highlighted on screen while speaking", confidence});
  }
  return out;
}

std::string relabel_transcript(std::string_view transcript, const std::vector<SpeakerMapping>& mappings) {
  std::string cur(transcript);
  for (const auto& m : mappings) {
    std::string_view name = text::trim(m.name);
    if (name.empty()) continue;
    // The bracket and colon pin the whole label, so "Speaker 1" doesn't match inside "Speaker 12".
    // Each mapping works on the result of the one before.
    cur = replace_all(cur, "] " + m.speaker + ":", "] " + std::string(name) + ":");
  }
  return cur;
}

}  // namespace tq::fusion
