#pragma once
// Speaker mappings, their resolution from on-screen highlights, and the rewrites of stored
// transcripts and notes. The mapping and the notes rewrite are inline so the meeting store
// (core) can use them without linking the speakers library.
#include <string>
#include <string_view>
#include <vector>

#include "awareness/vision.hpp"
#include "speakers/speaker_id.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "util/text.hpp"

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

// Maps every "Speaker ..." label of a transcript to the name most highlighted on screen
// while it spoke (weighted by highlight strength), or to nothing.
std::vector<SpeakerMapping> resolve(std::string_view transcript,
                                    const std::vector<vision::VisionObservation>& observations);

// Replaces "] label:" by "] name:" for every mapping with a name; text elsewhere is untouched.
std::string relabel_transcript(std::string_view transcript, const std::vector<SpeakerMapping>& mappings);

}  // namespace tq::fusion
