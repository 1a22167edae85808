// Binding of on-screen and roster names to diarized speakers.
#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <unordered_map>

#include "speakers/speaker_id.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tq::speaker_id {

namespace {

constexpr std::string_view kSuggest = "[suggest] ";
constexpr std::string_view kRoster = "[roster] ";
constexpr std::string_view kPeopleCap = "[people-cap] ";

// Levenshtein distance kept in two rows. It counts code points, so replacing an accented letter
// costs one edit whatever its byte length: "jon" to "john" is 1.
size_t edit_distance(std::string_view a, std::string_view b) {
  std::u32string x = text::decode_utf8(a), y = text::decode_utf8(b);
  std::vector<size_t> prev(y.size() + 1), cur(y.size() + 1);
  for (size_t j = 0; j <= y.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= x.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= y.size(); ++j) {
      size_t sub = prev[j - 1] + (x[i - 1] == y[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
    }
    // After the swap prev holds the newest row, which is why the result is read from prev. With an
    // empty x the loop never runs and the initial row gives the length of y.
    std::swap(prev, cur);
  }
  return prev[y.size()];
}

// substr stops at the end of s, so a prefix longer than s compares unequal instead of reading past
// the end.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Turns are half-open: a time equal to end_ms is outside. If turns overlap, the first in the
// vector wins. The pointer refers into turns and is valid only while that vector is unchanged.
const Turn* containing_turn(const std::vector<Turn>& turns, int64_t t) {
  for (const auto& turn : turns)
    if (turn.start_ms <= t && t < turn.end_ms) return &turn;
  return nullptr;
}

const Turn* nearest(const std::vector<Turn>& turns, int64_t t) {
  const Turn* best = nullptr;
  int64_t best_d = 0;
  for (const auto& turn : turns) {
    int64_t d = 0;
    if (t < turn.start_ms) d = turn.start_ms - t;
    else if (t >= turn.end_ms) d = t - turn.end_ms;
    // The strict comparison keeps the earlier turn on equal distance. A time inside a turn has
    // distance 0, and so has one exactly at its end_ms.
    if (!best || d < best_d) {
      best = &turn;
      best_d = d;
    }
  }
  // A gap of exactly 2000 ms still counts; 2001 ms gives no turn.
  if (!best || best_d > 2000) return nullptr;
  return best;
}

// Labels in order of first appearance, optionally only the numbered ones.
std::vector<std::string> distinct_labels(const std::vector<Turn>& turns, bool numeric_only) {
  // The order matters to the callers: their results follow it, and ties over a name go to the
  // earlier label. The set only detects repeats.
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& t : turns) {
    if (numeric_only && !is_numeric_speaker_label(t.speaker)) continue;
    if (seen.insert(t.speaker).second) out.push_back(t.speaker);
  }
  return out;
}

// Stricter than bind_names, which takes highlighted names from any source.
bool is_highlighted_vlm(const vision::NameObservation& n) { return n.highlighted && n.source == "vlm"; }

// The name with the most reads; the byte-order smallest on ties (the map is ordered).
template <typename Map, typename Reads>
typename Map::const_iterator best_of(const Map& m, Reads reads) {
  // Returns end() for an empty map, so callers must rule that out before reading the result.
  auto best = m.end();
  for (auto it = m.begin(); it != m.end(); ++it)
    if (best == m.end() || reads(it->second) > reads(best->second)) best = it;
  return best;
}

std::string debug_counts(const std::map<std::string, uint64_t>& m) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, n] : m) {
    if (!first) out += ", ";
    first = false;
    out += text::debug_quote(name);
    out += ": ";
    out += std::to_string(n);
  }
  return out + "}";
}

}  // namespace

// Tries every entry for an exact match first, then looks for a single entry with the same last
// word and a similar first word. Anything less certain gives NoMatch.
RosterMatch roster_match(std::string_view name, const std::vector<std::string>& roster) {
  if (roster.empty()) return {};
  std::string key = roster_key(text::trim(name));
  // Case and the folded accents are ignored, so "jose silva" is Exact against "José Silva". The
  // result carries no text, and the name keeps its own spelling.
  for (const auto& entry : roster)
    if (roster_key(text::trim(entry)) == key) return {RosterMatch::Kind::Exact, {}};

  std::vector<std::string> words = text::split_whitespace(name);
  // A single word is never corrected: "Maren" does not become "Maren Olsen".
  if (words.size() < 2) return {};
  std::string last = roster_key(words.back());
  const std::string* candidate = nullptr;
  std::vector<std::string> candidate_words;
  size_t count = 0;
  for (const auto& entry : roster) {
    std::vector<std::string> ew = text::split_whitespace(entry);
    if (ew.size() < 2 || roster_key(ew.back()) != last) continue;
    // Only the first entry is remembered, but all are counted. Two entries sharing the last name
    // make the choice ambiguous and give NoMatch, even if one first name fits better.
    if (++count == 1) {
      candidate = &entry;
      candidate_words = std::move(ew);
    }
  }
  if (count != 1) return {};
  std::string a = roster_key(words.front()), b = roster_key(candidate_words.front());
  // The prefix tests catch short forms that the distance misses: "jon" and "jonathan" are 5 edits
  // apart but one starts the other. "marin" and "maren" pass with 1 edit.
  bool agree = edit_distance(a, b) <= 2 || starts_with(a, b) || starts_with(b, a);
  if (!agree) return {};
  return {RosterMatch::Kind::Corrected, *candidate};
}

size_t apply_roster_corrections(std::vector<SpeakerSuggestion>& suggestions, const std::vector<std::string>& roster) {
  if (roster.empty() || suggestions.empty()) return 0;
  size_t corrected = 0;
  for (auto& s : suggestions) {
    RosterMatch m = roster_match(s.name, roster);
    if (m.kind == RosterMatch::Kind::Exact) {
      log(kRoster, "corroborated {} -> {} (exact roster match)", s.speaker, text::debug_quote(s.name));
    } else if (m.kind == RosterMatch::Kind::Corrected && m.corrected != s.name) {
      // Logged before the assignment, while s.name still holds the old spelling. Only the name
      // changes; support and confidence stay as they were.
      log(kRoster, "corrected {} -> {}", text::debug_quote(s.name), text::debug_quote(m.corrected));
      s.name = m.corrected;
      ++corrected;
    }
  }
  return corrected;
}

float vlm_confidence(uint64_t reads, int64_t span_ms, float share) {
  // reads is unsigned, so without this test reads - 1 would wrap to a huge number and give full
  // growth.
  if (reads == 0) return 0.0f;
  float growth = 1.0f - std::exp(-static_cast<float>(reads - 1) / 2.5f);
  float s = std::clamp(share, 0.0f, 1.0f);
  float d = std::clamp(static_cast<float>(span_ms) / 15000.0f, 0.0f, 1.0f);
  // One read gives growth 0 and so confidence 0. Six reads over 7500 ms with share 0.8 give about
  // 0.865 * 0.64 * 0.5 = 0.28. A span beyond 15 s adds nothing, and the result is capped at 0.99.
  return std::clamp(growth * s * s * d, 0.0f, 0.99f);
}

// Returns a copy, so the result does not depend on the vector staying alive.
std::optional<Turn> nearest_turn(const std::vector<Turn>& turns, int64_t t_ms) {
  const Turn* t = nearest(turns, t_ms);
  if (!t) return std::nullopt;
  return *t;
}

// Returns one row for each label, numbered or not, in order of first appearance. Each label puts
// forward its most-read name, and a name goes to one label at most.
std::vector<VisionBinding> bind_names(const std::vector<Turn>& turns, const Observations& observations) {
  std::vector<std::string> labels = distinct_labels(turns, false);
  struct Tally {
    std::map<std::string, uint64_t> names;
    uint64_t total = 0;
  };
  std::unordered_map<std::string, Tally> tally;
  for (const auto& obs : observations) {
    for (const auto& n : obs.names) {
      if (!n.highlighted) continue;
      auto cleaned = sanitize_name(n.text);
      if (!cleaned) continue;
      // A read must fall inside a turn here; the 2 s leeway of nearest is not given.
      const Turn* turn = containing_turn(turns, obs.t_ms);
      if (!turn) continue;
      Tally& t = tally[turn->speaker];
      ++t.names[*cleaned];
      // Counts only reads that were cleaned and placed in a turn, so dropped reads do not lower a
      // name's share.
      ++t.total;
    }
  }

  struct Best {
    std::string name;
    uint64_t reads = 0;
    float share = 0.0f;
  };
  std::vector<std::optional<Best>> best(labels.size());
  // name -> index of the label holding it
  std::map<std::string, size_t> holder;
  for (size_t i = 0; i < labels.size(); ++i) {
    auto it = tally.find(labels[i]);
    if (it == tally.end() || it->second.total == 0) continue;
    auto b = best_of(it->second.names, [](uint64_t n) { return n; });
    Best cand{b->first, b->second, static_cast<float>(b->second) / static_cast<float>(it->second.total)};
    // Must be stored before the name is contested, because the holder's figures are read back from
    // best through its index.
    best[i] = cand;
    auto h = holder.find(cand.name);
    if (h == holder.end()) {
      holder[cand.name] = i;
      continue;
    }
    const Best& held = *best[h->second];
    // The higher share wins, then more reads; on a full tie the earlier label keeps the name. A
    // label that loses does not fall back to its second name.
    if (cand.share > held.share || (cand.share == held.share && cand.reads > held.reads)) h->second = i;
  }

  std::vector<VisionBinding> out;
  out.reserve(labels.size());
  for (size_t i = 0; i < labels.size(); ++i) {
    VisionBinding vb{labels[i], std::nullopt, 0, 0.0f};
    // Three of five reads reach the 0.6 share, while a single read fails however high its share. A
    // label below the bar still gets a row, with no name and zero support.
    if (best[i] && holder[best[i]->name] == i && best[i]->share >= 0.6f && best[i]->reads >= 2) {
      vb.name = best[i]->name;
      vb.support = best[i]->reads;
      vb.confidence = best[i]->share;
    }
    out.push_back(std::move(vb));
  }
  return out;
}

std::vector<SpeakerSuggestion> suggest_names_from_vlm(const std::vector<Turn>& turns,
                                                      const Observations& observations) {
  // This first pass only feeds the log line, which is written even when the early returns below
  // end the call. reads includes names that sanitize_name refuses; counts does not.
  uint64_t reads = 0;
  std::map<std::string, uint64_t> counts;
  for (const auto& obs : observations) {
    for (const auto& n : obs.names) {
      if (!is_highlighted_vlm(n)) continue;
      ++reads;
      if (auto c = sanitize_name(n.text)) ++counts[*c];
    }
  }
  log(kSuggest, "reads={} names={} (segments={})", reads, debug_counts(counts), turns.size());
  if (turns.empty() || observations.empty()) return {};

  std::vector<std::string> clusters = distinct_labels(turns, true);
  if (clusters.empty()) {
    log(kSuggest, "no numeric Speaker-N clusters \u2014 nothing to suggest for");
    return {};
  }

  // Sorts pointers, so the caller's observations keep their order. The tally below relies on time
  // order to get the first and last read of a name.
  std::vector<const vision::VisionObservation*> ordered;
  for (const auto& o : observations) ordered.push_back(&o);
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto* a, const auto* b) { return a->t_ms < b->t_ms; });

  struct Stat {
    uint64_t reads = 0;
    int64_t first = 0, last = 0;
  };
  std::unordered_map<std::string, std::map<std::string, Stat>> per_cluster;
  std::unordered_map<std::string, uint64_t> totals;
  for (const auto* obs : ordered) {
    for (const auto& n : obs->names) {
      if (!is_highlighted_vlm(n)) continue;
      int64_t secs = obs->t_ms / 1000;
      auto cleaned = sanitize_name(n.text);
      if (!cleaned) {
        log(kSuggest, "read t={}s name={} -> implausible (dropped)", secs, text::debug_quote(n.text));
        continue;
      }
      // Reads up to 2 s outside a turn still count. If the nearest turn has no numbered label the
      // read is dropped, not passed on to the next numbered one.
      const Turn* turn = nearest(turns, obs->t_ms);
      if (!turn) {
        log(kSuggest, "read t={}s name={} -> no-cluster-overlap (dropped)", secs, text::debug_quote(*cleaned));
        continue;
      }
      if (!is_numeric_speaker_label(turn->speaker)) {
        log(kSuggest, "read t={}s name={} -> resolved-cluster {} (dropped)", secs, text::debug_quote(*cleaned),
            turn->speaker);
        continue;
      }
      // try_emplace reports whether the name is new to this cluster. Only then is first set, while
      // last is overwritten by each read, so their difference is the time span.
      auto [it, fresh] = per_cluster[turn->speaker].try_emplace(*cleaned);
      Stat& st = it->second;
      if (fresh) st.first = obs->t_ms;
      st.last = obs->t_ms;
      ++st.reads;
      // Must grow together with st.reads, as it is the divisor of the share.
      ++totals[turn->speaker];
    }
  }

  struct Candidate {
    size_t cluster;
    std::string name;
    uint64_t reads;
    float confidence;
  };
  std::vector<Candidate> candidates;
  for (size_t i = 0; i < clusters.size(); ++i) {
    const std::string& c = clusters[i];
    auto pc = per_cluster.find(c);
    if (pc == per_cluster.end() || pc->second.empty()) {
      log(kSuggest, "cluster={} -> no VLM reads bound", c);
      continue;
    }
    auto best = best_of(pc->second, [](const Stat& s) { return s.reads; });
    const std::string& name = best->first;
    const Stat& st = best->second;
    int64_t span = st.last - st.first;
    float share = static_cast<float>(st.reads) / static_cast<float>(totals[c]);
    // Needs at least two reads at least 5000 ms apart: reads at 1000 and 5999 ms span 4999 and
    // fail. Only the most-read name is tested; the cluster's other names are not tried in its
    // place.
    if (span < 5000 || st.reads < 2) {
      log(kSuggest, "cluster={} name={} reads={} span={}ms -> below-bar", c, text::debug_quote(name), st.reads,
          span);
      continue;
    }
    if (share < 0.6f) {
      log(kSuggest, "cluster={} name={} reads={} share={:.2f} -> no-majority", c, text::debug_quote(name), st.reads,
          share);
      continue;
    }
    float confidence = vlm_confidence(st.reads, span, share);
    log(kSuggest, "cluster={} name={} reads={} span={}ms share={:.2f} confidence={:.2f} -> SUGGEST", c,
        text::debug_quote(name), st.reads, span, share, confidence);
    candidates.push_back({i, name, st.reads, confidence});
  }

  // One cluster per name: the one with the most reads, the earlier on ties.
  std::map<std::string, const Candidate*> owner;
  // owner keeps pointers into candidates, so that vector must not grow from here on. Reads decide
  // the contest, not confidence.
  for (const auto& cand : candidates) {
    auto [it, fresh] = owner.try_emplace(cand.name, &cand);
    if (!fresh && cand.reads > it->second->reads) it->second = &cand;
  }

  std::vector<SpeakerSuggestion> out;
  for (const auto& cand : candidates) {
    const Candidate* won = owner[cand.name];
    // Compared by address, so two clusters with the same name and equal reads are still told
    // apart.
    if (won != &cand) {
      log(kSuggest, "cluster={} name={} -> lost one-cluster-per-name (kept for {})", clusters[cand.cluster],
          text::debug_quote(cand.name), won ? clusters[won->cluster] : std::string("?"));
      continue;
    }
    // The suggestion goes out without a profile and not marked as applied.
    out.push_back({clusters[cand.cluster], cand.name, std::nullopt, cand.reads, cand.confidence,
                   SuggestionSource::Vlm, false});
  }
  return out;
}

std::vector<NameHint> below_bar_vlm_hints(const std::vector<Turn>& turns, const Observations& observations,
                                          const std::vector<SpeakerSuggestion>& suggestions) {
  if (turns.empty() || observations.empty()) return {};
  std::set<std::string> suggested;
  for (const auto& s : suggestions) suggested.insert(text::to_lower(s.name));
  std::vector<std::string> clusters = distinct_labels(turns, true);

  std::unordered_map<std::string, std::map<std::string, uint64_t>> reads;
  for (const auto& obs : observations) {
    for (const auto& n : obs.names) {
      if (!is_highlighted_vlm(n)) continue;
      auto cleaned = sanitize_name(n.text);
      // A name suggested for one speaker is left out of the hints for all of them, whatever its
      // case.
      if (!cleaned || suggested.count(text::to_lower(*cleaned))) continue;
      const Turn* turn = nearest(turns, obs.t_ms);
      if (turn && is_numeric_speaker_label(turn->speaker)) ++reads[turn->speaker][*cleaned];
    }
  }

  std::vector<NameHint> out;
  for (const auto& c : clusters) {
    auto it = reads.find(c);
    if (it == reads.end()) continue;
    std::vector<std::pair<std::string, uint64_t>> names(it->second.begin(), it->second.end());
    // The pairs come from an ordered map and the sort is stable, so equal counts stay in byte
    // order. With 4, 2, 2 and 1 reads the last is cut off. There is no minimum, so a single read
    // can become a hint.
    std::stable_sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (names.size() > 3) names.resize(3);
    for (auto& [name, n] : names) out.push_back({c, name, n, HintSource::Screen});
  }
  return out;
}

std::vector<std::string> vlm_corroborated_names(const Observations& observations,
                                                const std::vector<std::string>& roster) {
  std::vector<std::string> out;
  auto add = [&out](const std::string& name) {
    // Only ASCII case is ignored: "ANA Li" and "Ana Li" are one name, "Éva" and "éva" are two. The
    // first spelling is kept, and since observations are added before the roster, theirs wins.
    std::string low = text::ascii_lower(name);
    for (const auto& have : out)
      if (text::ascii_lower(have) == low) return;
    out.push_back(name);
  };
  for (const auto& obs : observations)
    for (const auto& n : obs.names)
      if (n.highlighted)
        if (auto p = is_plausible_person_name(n.text)) add(*p);
  for (const auto& r : roster)
    if (auto p = is_plausible_person_name(r)) add(*p);
  return out;
}

std::optional<uint64_t> observed_people_bound(const Observations& observations,
                                              const std::vector<std::string>& roster) {
  uint64_t raw = 0;
  std::map<uint64_t, uint64_t> occurrences;  // names per observation -> observations with it
  for (const auto& obs : observations) {
    // Counts every name entry of an observation, whatever its source and before any filter.
    raw = std::max<uint64_t>(raw, obs.names.size());
    ++occurrences[obs.names.size()];
  }
  // A count is stable once seen in 5% of the observations, but at least 3 times: 59 observations
  // need 3, 100 need 5. If 60 of 100 show four names, 37 show three and 3 show nine, the stable
  // count is 4 and raw is 9.
  uint64_t floor = std::max<uint64_t>(3, observations.size() / 20);
  std::optional<uint64_t> stable_count;
  for (const auto& [count, seen] : occurrences)
    if (seen >= floor) stable_count = count;  // ascending keys: the last one is the largest
  // With no stable count, as with fewer than three observations, the largest count seen stands in.
  uint64_t stable = stable_count.value_or(raw);

  // A view of one person or none says nothing about how many take part, so no limit is given.
  if (stable < 2) {
    if (!observations.empty() || !roster.empty())
      log(kPeopleCap, "single-tile view only (frame-max {}) \u2014 no cap", stable);
    return std::nullopt;
  }

  std::set<std::string> supported;
  std::map<std::string, std::set<size_t>> ocr_seen;
  for (size_t i = 0; i < observations.size(); ++i) {
    for (const auto& n : observations[i].names) {
      if (n.source != "vlm" && n.source != "ocr") continue;
      auto p = is_plausible_person_name(n.text);
      if (!p) continue;
      std::string key = text::to_lower(*p);
      // One vlm read is enough. An ocr name must appear in two different observations; the set of
      // indices makes repeats within one observation count once.
      if (n.source == "vlm") supported.insert(key);
      else ocr_seen[key].insert(i);
    }
  }
  for (const auto& [key, seen] : ocr_seen)
    if (seen.size() >= 2) supported.insert(key);
  // Roster names count without having been seen on screen, and share lower-cased keys with the
  // others so that nobody counts twice.
  for (const auto& r : roster)
    if (auto p = is_plausible_person_name(r)) supported.insert(text::to_lower(*p));

  uint64_t names = supported.size();
  uint64_t bound = 0;
  // With a stable count of 4, twelve names are believed and give a bound of 12, while thirteen are
  // ignored and the bound stays 4. In either case the bound is not below the stable count.
  if (names > 3 * stable) {
    log(kPeopleCap, "name pool looks polluted ({} distinct names vs frame-max {}) \u2014 names ignored", names,
        stable);
    bound = stable;
  } else {
    bound = std::max(stable, names);
  }
  log(kPeopleCap, "observed-people bound = {} (stable frame-max {}, raw {}, distinct supported names {})", bound,
      stable, raw, names);
  return bound;
}

}  // namespace tq::speaker_id
