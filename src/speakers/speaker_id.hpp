#pragma once
// Name filters of speaker identification, the keys names are compared under, the naming
// switches, and the binding of on-screen and roster names to numbered speakers.
// The label test is the store's, in core.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/speaker_mapping_types.hpp"
#include "core/vision_types.hpp"
#include "speakers/diarizer.hpp"

namespace tq::speaker_id {

// ---- Filters -------------------------------------------------------------------------

// The cleaned display name (trimmed, trailing "(...)" groups cut, inner whitespace collapsed)
// when the text has the shape of a name at all; nothing otherwise.
std::optional<std::string> sanitize_name(std::string_view text);
// The sanitize_name result when the text can also be a person's name (not a title, a UI
// word, a place, a contraction or an odd capitalisation).
std::optional<std::string> is_plausible_person_name(std::string_view text);
bool is_interjection(std::string_view word);
// Some whitespace-separated word of the text is an interjection.
bool contains_interjection(std::string_view text);
// Two names that may be the same person: every token of the shorter is a prefix of a
// distinct token of the longer (greedy, in order).
bool names_corroborate(std::string_view a, std::string_view b);

// TARNQUILL_AUTO_NAME: on unless "0", "no", "off" or "false".
bool auto_bind_enabled();
// TARNQUILL_VISION_BIND: off unless "1", "on", "yes" or "true".
bool vision_bind_enabled();

// ---- Keys ----------------------------------------------------------------------------

// Alphabetic characters only, then full lower-casing.
std::string letter_key(std::string_view text);
// Alphabetic characters only, each lower-cased to one character, Latin-1 accents and
// ligatures folded (ß → ss, æ → ae, œ → oe).
std::string plausibility_key(std::string_view word);
// Character by character: ASCII lower-cased, common Latin-1 accents folded (capitals too),
// U+2019 to "'"; nothing removed.
std::string roster_key(std::string_view text);
// Lower-cased, accents folded, split at every character that is not a letter or digit.
std::vector<std::string> corroboration_tokens(std::string_view text);

// ---- Records -------------------------------------------------------------------------

enum class SuggestionSource { Vlm, Voiceprint };
enum class HintSource { Screen, SelfIntroduction, DirectAddress };

std::string_view to_string(SuggestionSource s);  // "vlm", "voiceprint"
std::string_view to_string(HintSource s);        // "screen", "self-introduction", "direct-address"
std::optional<SuggestionSource> parse_suggestion_source(std::string_view s);
std::optional<HintSource> parse_hint_source(std::string_view s);

// A proposed name for a numbered speaker.
struct SpeakerSuggestion {
  std::string speaker;
  std::string name;
  std::optional<std::string> profile_id;  // only for voiceprint suggestions
  uint64_t support = 0;                   // reads behind the name
  float confidence = 0.0f;                // 0 to 0.99
  SuggestionSource source = SuggestionSource::Vlm;
  bool auto_applied = false;

  bool operator==(const SpeakerSuggestion&) const = default;
};

// The on-screen name bound to one cluster label (name empty when none cleared the bar).
struct VisionBinding {
  std::string speaker;
  std::optional<std::string> name;
  uint64_t support = 0;
  float confidence = 0.0f;  // the name's share of the cluster's reads

  bool operator==(const VisionBinding&) const = default;
};

// A weaker name candidate for a speaker.
struct NameHint {
  std::string speaker;
  std::string name;
  uint64_t support = 0;
  HintSource source = HintSource::Screen;

  bool operator==(const NameHint&) const = default;
};

struct RosterMatch {
  enum class Kind { Exact, Corrected, NoMatch };
  Kind kind = Kind::NoMatch;
  std::string corrected;  // the roster entry's text, for Corrected

  bool operator==(const RosterMatch&) const = default;
};

// ---- Binding -------------------------------------------------------------------------

using Turn = diarizer::SpeakerSegment;
using Observations = std::vector<vision::VisionObservation>;

RosterMatch roster_match(std::string_view name, const std::vector<std::string>& roster);
// Replaces suggested names by the roster's spelling where the roster settles it; returns how
// many names changed.
size_t apply_roster_corrections(std::vector<SpeakerSuggestion>& suggestions,
                                const std::vector<std::string>& roster);
float vlm_confidence(uint64_t reads, int64_t span_ms, float share);
// The turn nearest to t_ms (containing it, or the first closest within 2 s).
std::optional<Turn> nearest_turn(const std::vector<Turn>& turns, int64_t t_ms);
std::vector<VisionBinding> bind_names(const std::vector<Turn>& turns, const Observations& observations);
std::vector<SpeakerSuggestion> suggest_names_from_vlm(const std::vector<Turn>& turns,
                                                      const Observations& observations);
std::vector<NameHint> below_bar_vlm_hints(const std::vector<Turn>& turns, const Observations& observations,
                                          const std::vector<SpeakerSuggestion>& suggestions);
std::vector<std::string> vlm_corroborated_names(const Observations& observations,
                                                const std::vector<std::string>& roster);
// The largest number of people the window showed at once, when stable enough to cap
// clustering with.
std::optional<uint64_t> observed_people_bound(const Observations& observations,
                                              const std::vector<std::string>& roster);

}  // namespace tq::speaker_id
