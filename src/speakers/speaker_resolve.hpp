#pragma once
// Data for the speaker-naming screen (one card per transcript speaker: talk time, quotes, a
// clip of the system track and ranked name chips), and the loose comparison of two names that
// it and the dictionary's transcript correction share. Nothing here fails: unreadable input
// gives empty or absent parts of the result.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db.hpp"
#include "util/json.hpp"

namespace tq::speaker_resolve {

// Lower-cased; "ch"→"k", then "ck"→"k", then "ph"→"f"; then c→k, y→i, z→s; every "h" but a
// leading one dropped; runs of one character collapsed.
std::string phonetic_key(std::string_view name);

// Same first letter and at most one edit apart (case-insensitive), or the same phonetic key.
bool names_sound_alike(std::string_view a, std::string_view b);

// A name prepared once for many comparisons: names_sound_alike(a, b) is
// sound_alike(name_form(a), name_form(b)).
struct NameForm {
  std::u32string lower;
  std::string key;
};
NameForm name_form(std::string_view name);
bool sound_alike(const NameForm& a, const NameForm& b);

// ---- Records -------------------------------------------------------------------------

struct TranscriptLine {
  std::string speaker;
  std::string text;
  int64_t t_ms = 0;
  bool operator==(const TranscriptLine&) const = default;
};

// Consecutive lines of one speaker; line indices are inclusive.
struct Turn {
  std::string speaker;
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  size_t first_line = 0;
  size_t last_line = 0;
  bool operator==(const Turn&) const = default;
};

struct SpeakerQuote {
  int64_t t_ms = 0;
  std::string text;
  bool operator==(const SpeakerQuote&) const = default;
  Json to_json() const;
};

struct ResolveHint {
  std::string name;
  std::string source;  // "screen", "self-introduction", "direct-address", "screen-roster", "calendar"
  int64_t support = 0;
  bool operator==(const ResolveHint&) const = default;
  Json to_json() const;
};

struct SpeakerResolveEntry {
  std::string speaker;
  bool resolved = false;
  bool confirmed = false;
  bool negligible = false;
  std::optional<std::string> snippet_wav_b64;
  std::optional<int64_t> snippet_t_ms;
  int64_t talk_time_ms = 0;
  int64_t first_spoke_ms = 0;
  int64_t turn_count = 0;
  std::vector<SpeakerQuote> quotes;
  std::vector<ResolveHint> hints;
  bool operator==(const SpeakerResolveEntry&) const = default;
  Json to_json() const;
};
Json to_json(const std::vector<SpeakerResolveEntry>& entries);

struct SpeakerStats {
  int64_t talk_time_ms = 0;
  int64_t first_spoke_ms = 0;
  int64_t turn_count = 0;
  bool operator==(const SpeakerStats&) const = default;
};

struct SnippetCandidate {
  int64_t start_ms = 0;
  int64_t length_ms = 0;
  bool operator==(const SnippetCandidate&) const = default;
};

struct AddressHint {
  std::string label;
  std::string name;
  bool operator==(const AddressHint&) const = default;
};

// What the naming screen is built from: the saved meeting and its stored records.
struct ResolveInputs {
  std::string transcript;
  std::filesystem::path recordings_dir;
  int64_t meeting_start_ms = 0;  // Unix ms
  std::vector<db::StoredNameHint> stored_hints;
  std::vector<std::string> suggested_names;
  std::vector<std::string> roster_names;
  std::vector<std::string> confirmed_names;
  // (joined, left) in ms from the meeting start, for attendances shorter than about 15 s.
  std::vector<std::pair<int64_t, int64_t>> brief_attendances;
  std::vector<std::string> invitee_names;
};

// ---- Operations ----------------------------------------------------------------------

std::vector<SpeakerResolveEntry> build_resolve_data(const ResolveInputs& in);

// "[h:mm:ss] Speaker: text" or "[mm:ss] Speaker: text" lines; anything else is dropped.
std::vector<TranscriptLine> parse_transcript(std::string_view transcript);
std::vector<Turn> build_turns(const std::vector<TranscriptLine>& lines);
SpeakerStats speaker_stats(const std::vector<TranscriptLine>& lines, const std::vector<Turn>& turns,
                           std::string_view label);
// Words of three letters or more that are not stop words.
int64_t content_score(std::string_view text);
std::vector<SpeakerQuote> top_quotes(const std::vector<TranscriptLine>& lines, std::string_view label,
                                     size_t count);
// Turns of the label long enough for a clip, best first: long turns near the middle of the
// meeting win.
std::vector<SnippetCandidate> pick_snippet_candidates(const std::vector<Turn>& turns, std::string_view label);
// The first channel of the stretch as a mono 16-bit WAV file, base64; nothing when the file is
// not 16-bit PCM or less than 800 ms of audio can be had.
std::optional<std::string> slice_wav_base64(const std::filesystem::path& wav, int64_t start_ms,
                                            int64_t length_ms);
// The "sys-*.wav" track whose start (modification minus duration) lies nearest the meeting
// start, within 60 s.
std::optional<std::filesystem::path> find_system_wav(const std::filesystem::path& folder,
                                                     int64_t meeting_start_ms);
// Names said when handing over to the next speaker ("Thanks, Maren.", "Maren, go ahead.") or
// when thanking the previous one ("Thank you Maren."), for numbered speakers.
std::vector<AddressHint> direct_address_hints(const std::vector<TranscriptLine>& lines);
// Some line addresses the name ("Maren,", "thanks Maren", "..., Maren.").
bool has_vocative_occurrence(const std::vector<TranscriptLine>& lines, std::string_view name);
bool is_name_like_word(std::string_view word);

}  // namespace tq::speaker_resolve
