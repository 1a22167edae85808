/*
 * Turns highlighted names into timed readings and uses them on both sides of clustering.
 * Beforehand, seed windows that each show exactly one name are paired as same or different
 * speakers. Afterwards, a numbered cluster that covers several well-supported names is divided:
 * segments propose names, each name is awarded to one cluster, and neighbours with equal labels
 * are joined. With the vision switch off the same work still runs, but its outcome is only logged
 * and the caller gets no pairs or the unchanged segments.
 */
#include "speakers/speaker_fusion.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "core/transcript_types.hpp"
#include "speakers/speaker_id.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tq::speaker_fusion {

namespace {

using diarizer::SpeakerSegment;
using Observations = std::vector<vision::VisionObservation>;

struct Reading {
  std::string name;
  int64_t t_ms;
};

// An observation with several highlighted tiles yields one reading for each, all at the same time.
// Names that the sanitizer rejects are dropped.
std::vector<Reading> highlight_readings(const Observations& observations) {
  std::vector<Reading> out;
  for (const auto& obs : observations)
    for (const auto& n : obs.names)
      if (n.highlighted)
        if (auto name = speaker_id::sanitize_name(n.text)) out.push_back({std::move(*name), obs.t_ms});
  return out;
}

// The end is exclusive, so a reading on the border of two touching spans counts for the later one
// only.
bool inside(int64_t t, int64_t start, int64_t end) { return start <= t && t < end; }

std::vector<SpeakerSegment> split(const std::vector<SpeakerSegment>& segments, const Observations& observations) {
  if (observations.empty() || segments.empty()) return segments;
  std::vector<Reading> readings = highlight_readings(observations);
  if (readings.empty()) return segments;

  std::vector<std::string> labels;
  std::map<std::string, std::vector<size_t>> members;
  for (size_t i = 0; i < segments.size(); ++i) {
    const std::string& l = segments[i].speaker;
    // Segments that already carry a name or another kind of label are never split.
    if (!is_numbered_label(l)) continue;
    auto [it, fresh] = members.try_emplace(l);
    if (fresh) labels.push_back(l);
    it->second.push_back(i);
  }
  if (labels.empty()) return segments;

  struct Proposal {
    std::string name;
    size_t segment;
    uint64_t support;
    std::string label;
  };
  std::vector<Proposal> proposals;

  for (const auto& label : labels) {
    const std::vector<size_t>& idx = members[label];
    std::vector<const Reading*> own;
    std::map<std::string, uint64_t> counts;
    for (const auto& r : readings) {
      // A reading counts once for the label even if several of its segments cover that time.
      bool in_label = std::any_of(idx.begin(), idx.end(), [&](size_t i) {
        return inside(r.t_ms, segments[i].start_ms, segments[i].end_ms);
      });
      if (!in_label) continue;
      own.push_back(&r);
      ++counts[r.name];
    }
    uint64_t total = own.size();
    std::set<std::string> supported;
    uint64_t on_supported = 0;
    for (const auto& [name, n] : counts) {
      // A name read just once is too weak to split on, though it still counts in the total.
      if (n >= 2) {
        supported.insert(name);
        on_supported += n;
      }
    }
    // At least two people, and their readings at least 60 % of the cluster's.
    if (supported.size() < 2 || on_supported * 5 < total * 3) continue;

    for (size_t i : idx) {
      const SpeakerSegment& seg = segments[i];
      std::set<std::string> here;
      for (const auto* r : own)
        if (supported.count(r->name) && inside(r->t_ms, seg.start_ms, seg.end_ms)) here.insert(r->name);
      std::optional<std::string> name;
      // Two supported names within one segment leave no clear choice, so it keeps its number.
      if (here.size() >= 2) continue;
      if (here.size() == 1) {
        name = *here.begin();
      } else {
        // With no supported reading inside, the segment borrows the name read closest to its
        // midpoint, from this label's readings only. On equal distance the earlier reading in the
        // list wins.
        int64_t mid = seg.start_ms + (seg.end_ms - seg.start_ms) / 2;
        const Reading* near = nullptr;
        int64_t near_d = 0;
        for (const auto* r : own) {
          if (!supported.count(r->name)) continue;
          int64_t d = r->t_ms >= mid ? r->t_ms - mid : mid - r->t_ms;
          if (!near || d < near_d) {
            near = r;
            near_d = d;
          }
        }
        // For a segment from 10000 to 12000 ms the midpoint is 11000: a reading at 12400 is near
        // enough, one at 12600 is not.
        if (!near || near_d > 1500) continue;
        name = near->name;
      }
      proposals.push_back({*name, i, counts[*name], label});
    }
  }

  // Each name goes to the label with the most readings of it (the earliest proposal on ties).
  std::map<std::string, const Proposal*> owner;
  // The stored pointers stay valid because proposals no longer grows from here on. If "Speaker 1"
  // has five readings of a name and "Speaker 2" three, the first owns it.
  for (const auto& p : proposals) {
    auto [it, fresh] = owner.try_emplace(p.name, &p);
    if (!fresh && p.support > it->second->support) it->second = &p;
  }

  std::vector<SpeakerSegment> relabelled = segments;
  // Segments of a label that lost the name keep their number, so one name never spreads over two
  // clusters.
  for (const auto& p : proposals)
    if (owner[p.name]->label == p.label) relabelled[p.segment].speaker = p.name;

  std::vector<SpeakerSegment> joined;
  // Neighbours with the same label become one segment whatever the gap between them. Taking the
  // larger end keeps a segment that lies inside the previous one from shortening it.
  for (auto& seg : relabelled) {
    if (!joined.empty() && joined.back().speaker == seg.speaker) {
      joined.back().end_ms = std::max(joined.back().end_ms, seg.end_ms);
      continue;
    }
    joined.push_back(std::move(seg));
  }
  return joined;
}

}  // namespace

bool is_numbered_label(std::string_view label) { return speaker_id::is_numeric_speaker_label(label); }

WindowPairs window_pairs(const std::vector<Window>& windows, const Observations& observations) {
  WindowPairs out;
  if (windows.empty() || observations.empty()) return out;
  std::vector<Reading> readings = highlight_readings(observations);
  if (readings.empty()) return out;

  std::vector<std::optional<std::string>> names(windows.size());
  for (size_t i = 0; i < windows.size(); ++i) {
    std::set<std::string> seen;
    for (const auto& r : readings)
      if (inside(r.t_ms, windows[i].begin_ms, windows[i].end_ms)) seen.insert(r.name);
    // A window with no reading, or with several different names, stays unnamed and takes part in
    // no pair.
    if (seen.size() == 1) names[i] = *seen.begin();
  }
  for (size_t i = 0; i < windows.size(); ++i) {
    if (!names[i]) continue;
    // Starting at i + 1 gives each pair once, in ascending order. Windows showing A, B and A yield
    // must-link (0, 2) and cannot-link (0, 1) and (1, 2).
    for (size_t j = i + 1; j < windows.size(); ++j) {
      if (!names[j]) continue;
      (*names[i] == *names[j] ? out.must_link : out.cannot_link).emplace_back(i, j);
    }
  }
  return out;
}

WindowPairs constrain_windows(const std::vector<Window>& windows, const Observations& observations) {
  WindowPairs pairs = window_pairs(windows, observations);
  // The pairs are computed before the switch is checked, so the log can show what they would have
  // been.
  if (speaker_id::vision_bind_enabled()) return pairs;
  if (!pairs.cannot_link.empty() || !pairs.must_link.empty())
    log("[vision] ", "would-constrain clustering: {} cannot-link / {} must-link window pairs (suppressed, flag off)",
        pairs.cannot_link.size(), pairs.must_link.size());
  return {};
}

std::vector<SpeakerSegment> split_clusters_by_vision(const std::vector<SpeakerSegment>& segments,
                                                     const Observations& observations) {
  // When the switch is off, the split below works on a copy and serves only the log; the caller
  // gets its segments back as they were.
  if (speaker_id::vision_bind_enabled()) return split(segments, observations);
  if (!observations.empty() && !segments.empty()) {
    for (const auto& name : resolved_names(split(segments, observations)))
      log("[vision] ", "would-split cluster -> {} (suppressed, flag off)", text::debug_quote(name));
  }
  return segments;
}

std::vector<std::string> resolved_names(const std::vector<SpeakerSegment>& segments) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& s : segments) {
    if (is_numbered_label(s.speaker) || transcriber::is_track_label(s.speaker)) continue;
    if (seen.insert(s.speaker).second) out.push_back(s.speaker);
  }
  return out;
}

}  // namespace tq::speaker_fusion
