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

std::optional<int64_t> parse_int(std::string_view s) {
  s = text::trim(s);
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i == s.size()) return std::nullopt;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    int64_t d = s[i] - '0';
    if (__builtin_mul_overflow(v, int64_t{10}, &v) || __builtin_sub_overflow(v, d, &v)) return std::nullopt;
  }
  if (!neg) {
    if (v == INT64_MIN) return std::nullopt;
    v = -v;
  }
  return v;
}

// "[m:ss]" or "[h:mm:ss]" in ms; nothing for any other shape or an overflow.
std::optional<int64_t> parse_time(std::string_view t) {
  std::vector<int64_t> parts;
  size_t from = 0;
  for (;;) {
    size_t colon = t.find(':', from);
    auto v = parse_int(t.substr(from, colon == std::string_view::npos ? std::string_view::npos : colon - from));
    if (!v) return std::nullopt;
    parts.push_back(*v);
    if (colon == std::string_view::npos) break;
    from = colon + 1;
  }
  int64_t h = 0, m = 0, s = 0;
  if (parts.size() == 2) {
    m = parts[0];
    s = parts[1];
  } else if (parts.size() == 3) {
    h = parts[0];
    m = parts[1];
    s = parts[2];
  } else {
    return std::nullopt;
  }
  int64_t total = 0, hs = 0, ms = 0;
  if (__builtin_mul_overflow(h, int64_t{3600}, &hs) || __builtin_mul_overflow(m, int64_t{60}, &ms) ||
      __builtin_add_overflow(hs, ms, &total) || __builtin_add_overflow(total, s, &total) ||
      __builtin_mul_overflow(total, int64_t{1000}, &total))
    return std::nullopt;
  return total;
}

std::vector<TimedLine> parse_lines(std::string_view transcript) {
  std::vector<TimedLine> out;
  for (const auto& l : transcript_lines::split(transcript)) {
    auto t = parse_time(l.stamp);
    if (!t) continue;
    out.push_back({*t, std::string(l.speaker)});
  }
  return out;
}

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
  for (const auto& l : lines)
    if (l.speaker.rfind("Speaker ", 0) == 0 && seen.insert(l.speaker).second) labels.push_back(l.speaker);
  if (labels.empty()) return {};

  // speaker -> (name, weight) in order of first evidence
  std::map<std::string, std::vector<std::pair<std::string, float>>> weight;
  for (const auto& obs : observations) {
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
      float score = std::isnan(n.highlight_score) ? 0.1f : std::max(n.highlight_score, 0.1f);
      auto it = std::find_if(w.begin(), w.end(), [&](const auto& e) { return e.first == name; });
      if (it == w.end()) w.emplace_back(std::move(name), score);
      else it->second += score;
    }
  }

  std::vector<SpeakerMapping> out;
  for (const auto& label : labels) {
    auto it = weight.find(label);
    if (it == weight.end() || it->second.empty()) {
      out.push_back({label, "", "no on-screen or roster evidence", 0.0f});
      continue;
    }
    float sum = 0.0f;
    const std::pair<std::string, float>* best = nullptr;
    for (const auto& e : it->second) {
      sum += e.second;
      if (!best || e.second > best->second) best = &e;
    }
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
    cur = replace_all(cur, "] " + m.speaker + ":", "] " + std::string(name) + ":");
  }
  return cur;
}

}  // namespace tq::fusion
