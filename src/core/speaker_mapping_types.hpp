#pragma once
// Resolved speaker labels and the notes rewrite, as the store applies them.
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"
#include "util/text.hpp"

namespace tq::speaker_id {

// "Speaker " followed by one or more ASCII digits and nothing else.
inline bool is_numeric_speaker_label(std::string_view label) {
  constexpr std::string_view kPrefix = "Speaker ";
  if (label.size() <= kPrefix.size() || label.substr(0, kPrefix.size()) != kPrefix) return false;
  for (char c : label.substr(kPrefix.size()))
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace tq::speaker_id

namespace tq::fusion {

// One resolved speaker label.
struct SpeakerMapping {
  std::string speaker;  // the label as written in the transcript
  std::string name;     // empty when unresolved
  std::string basis;
  float confidence = 0.0f;

  bool operator==(const SpeakerMapping&) const = default;

  Json to_json() const {
    Json j = Json::object();
    j["speaker"] = speaker;
    j["name"] = name;
    j["confidence"] = json::from_f32(confidence);
    j["basis"] = basis;
    return j;
  }

  // "speaker" is required; "name" and "basis" default to empty, "confidence" to 0. An array
  // of up to four values (speaker, name, confidence, basis) is accepted too.
  static Result<SpeakerMapping> from_json(const Json& v) {
    static constexpr const char* kKeys[] = {"speaker", "name", "confidence", "basis"};
    Json obj;
    if (v.is_array()) {
      if (v.empty() || v.size() > 4)
        return make_error("invalid length {}, expected 1 to 4 elements", v.size());
      obj = Json::object();
      for (size_t i = 0; i < v.size(); ++i) obj[kKeys[i]] = v[i];
    } else if (v.is_object()) {
      obj = v;
    } else {
      return make_error("invalid type: expected a speaker mapping");
    }
    SpeakerMapping m;
    TQ_TRY_ASSIGN(m.speaker, json::get_string(obj, "speaker"));
    if (obj.contains("name")) {
      TQ_TRY_ASSIGN(m.name, json::get_string(obj, "name"));
    }
    if (obj.contains("confidence")) {
      TQ_TRY_ASSIGN(double c, json::get_number(obj, "confidence"));
      m.confidence = static_cast<float>(c);
    }
    if (obj.contains("basis")) {
      TQ_TRY_ASSIGN(m.basis, json::get_string(obj, "basis"));
    }
    return m;
  }
};

namespace detail {
// A byte that continues a word: an ASCII letter or digit, or a byte from 0xAA up whose value,
// taken as a code point, is a letter or number (so nearly every byte of a non-ASCII
// neighbour counts).
inline bool is_word_byte(unsigned char b) {
  if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9')) return true;
  return b >= 0xAA && text::is_alphanumeric(static_cast<char32_t>(b));
}
}  // namespace detail

// Replaces whole-word occurrences of numeric labels ("Speaker 3") by their mapped names.
// Mappings without a name or with a non-numeric label are skipped; each mapping works on the
// result of the previous ones.
inline std::string relabel_notes(std::string_view notes, const std::vector<SpeakerMapping>& mappings) {
  std::string cur(notes);
  for (const auto& m : mappings) {
    std::string_view name = text::trim(m.name);
    if (name.empty() || !speaker_id::is_numeric_speaker_label(m.speaker)) continue;
    const std::string& label = m.speaker;
    std::string out;
    out.reserve(cur.size());
    size_t from = 0;
    for (size_t at = cur.find(label); at != std::string::npos; at = cur.find(label, from)) {
      size_t end = at + label.size();
      bool before_ok = at == 0 || !detail::is_word_byte(static_cast<unsigned char>(cur[at - 1]));
      bool after_ok = end >= cur.size() || !detail::is_word_byte(static_cast<unsigned char>(cur[end]));
      out.append(cur, from, at - from);
      if (before_ok && after_ok)
        out.append(name);
      else
        out.append(label);
      from = end;
    }
    out.append(cur, from, std::string::npos);
    cur = std::move(out);
  }
  return cur;
}

}  // namespace tq::fusion
