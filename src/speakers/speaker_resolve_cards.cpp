// The naming screen's cards (kept apart from the name comparison, which the dictionary links
// without the track readers).
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <unordered_set>
#include <vector>

#include "core/transcript_types.hpp"
#include "speakers/speaker_id.hpp"
#include "speakers/speaker_resolve.hpp"
#include "speakers/transcript_lines.hpp"
#include "tracks/transcriber_wav.hpp"
#include "tracks/wav_writer.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

namespace tq::speaker_resolve {

namespace {

using WordSet = std::unordered_set<std::string_view>;
using Phrase = std::vector<std::string_view>;

// The final line has no successor to measure against, so it is counted as lasting 8 s, both for
// its turn's end and for talk time.
constexpr int64_t kLastLineMs = 8'000;
// Caps what one line can add to talk time: a line at 0:10 followed by one at 1:10 counts as 15 s,
// not 60, since the rest may be silence.
constexpr int64_t kMaxLineMs = 15'000;
constexpr int64_t kAddressGapMs = 10'000;
// Must cover the largest constant that is added to a stamp. A new or larger addition belongs in
// this max as well.
constexpr int64_t kMaxStampMs = std::numeric_limits<int64_t>::max() - std::max(kLastLineMs, kAddressGapMs);
constexpr int64_t kMinClipMs = 800;
constexpr int64_t kMaxClipMs = 4'000;
// Turns longer than 20 s gain no further score, so among them closeness to the middle of the
// meeting decides.
constexpr int64_t kScoreCapMs = 20'000;
// Measured in 16-bit sample units, where full scale is 32767.
constexpr double kMinClipRms = 180.0;
constexpr int64_t kMaxFileOffsetMs = 60'000;
constexpr size_t kMaxHints = 6;
constexpr size_t kQuoteCount = 2;

const WordSet& stop_words() {
  static const WordSet s = {
      "the", "and", "that", "this", "with", "for", "you", "your", "yours", "have", "has", "had",
      "from", "they", "them", "their", "there", "here", "what", "when", "where", "which", "who",
      "whom", "why", "how", "just", "like", "know", "going", "yeah", "yes", "okay", "well", "but",
      "not", "are", "was", "were", "been", "being", "can", "could", "would", "should", "will", "all",
      "any", "our", "ours", "out", "get", "got", "then", "than", "also", "because", "about", "into",
      "over", "under", "again", "more", "most", "some", "such", "only", "very", "really", "actually",
      "kind", "sort", "thing", "things", "want", "wanted", "make", "makes", "made", "say", "said",
      "says", "see", "seen", "look", "looking", "right", "maybe", "think", "thought", "still", "even",
      "much", "many", "lot", "bit", "way", "one", "two", "let", "lets", "gonna", "don", "doesn",
      "didn", "isn", "its", "it's", "i'm", "we're", "you're", "that's", "there's", "so"};
  return s;
}

// Looked up with the output of speaker_id::letter_key, not with trim_word, so new entries must
// have the form that function returns.
const WordSet& sign_off_words() {
  static const WordSet s = {"bye",  "goodbye", "thanks", "thank", "you",  "so",       "much", "see",
                            "later", "take",   "care",   "cheers", "night", "alright", "ok",   "okay",
                            "talk", "soon",    "everyone", "all",  "have", "good",     "one",  "day",
                            "yeah", "yep",     "yup",    "guys",   "folks", "team"};
  return s;
}

// Capitalised words that could pass for a name after "Thanks". Entries are lower case because
// is_name_like_word folds the word before the lookup.
const WordSet& not_a_name_words() {
  static const WordSet s = {"everyone", "everybody", "guys", "team", "folks", "all", "again",
                            "though",   "anyway",    "god",  "sir",  "madam", "man", "buddy"};
  return s;
}

const WordSet& leading_fillers() {
  static const WordSet s = {"okay",    "ok",      "alright", "all", "right", "great", "perfect",
                            "awesome", "cool",    "well",    "so",  "and",   "yeah"};
  return s;
}

const WordSet& vocative_cues() {
  static const WordSet s = {"thanks", "thank", "you", "hi", "hello", "hey", "welcome", "morning",
                            "afternoon", "evening"};
  return s;
}

// Entries must be lower case and free of outer punctuation, because phrase_at compares them with
// words that were trimmed and lowered first.
const std::vector<Phrase>& lead_in_phrases() {
  static const std::vector<Phrase> p = {{"thanks"},          {"thank", "you"},       {"over", "to"},
                                        {"next", "up"},      {"let's", "hear", "from"},
                                        {"we'll", "go", "to"}, {"how", "about", "you"}};
  return p;
}

const std::vector<Phrase>& hand_over_phrases() {
  static const std::vector<Phrase> p = {{"go", "ahead"},
                                        {"you're", "up"},
                                        {"you", "are", "up"},
                                        {"if", "you're", "available"},
                                        {"if", "you", "are", "available"},
                                        {"if", "you're", "ready"},
                                        {"take", "it", "away"}};
  return p;
}

bool has_word(const WordSet& set, std::string_view w) { return set.count(w) != 0; }

std::vector<std::string> words_of(std::string_view s) { return text::split_whitespace(s); }

bool word_char(char32_t c) { return text::is_alphanumeric(c) || c == U'\'' || c == U'\u2019' || c == U'-'; }

// Leading and trailing punctuation removed; letters, digits, apostrophes and hyphens stay.
std::string trim_word(std::string_view w) {
  // Trimming works on code points, since the curly apostrophe takes several bytes in UTF-8.
  // "(Maren," becomes "Maren", and a word made only of punctuation becomes empty.
  std::u32string s = text::decode_utf8(w);
  size_t b = 0, e = s.size();
  while (b < e && !word_char(s[b])) ++b;
  while (e > b && !word_char(s[e - 1])) --e;
  return text::encode_utf8(std::u32string_view(s).substr(b, e - b));
}

bool ends_with_any(std::string_view w, std::initializer_list<std::string_view> tails) {
  for (auto t : tails)
    if (w.size() >= t.size() && w.substr(w.size() - t.size()) == t) return true;
  return false;
}

bool ascii_ieq(std::string_view a, std::string_view b) { return text::ascii_lower(a) == text::ascii_lower(b); }

// The phrase's words against words[at..] (trimmed, ASCII case-insensitive).
bool phrase_at(const std::vector<std::string>& words, size_t at, const Phrase& phrase) {
  // Keeps words[at + k] in range when the phrase would run past the end of the line.
  if (at + phrase.size() > words.size()) return false;
  for (size_t k = 0; k < phrase.size(); ++k)
    if (text::ascii_lower(trim_word(words[at + k])) != phrase[k]) return false;
  return true;
}

// Joins the half-open range [from, to), trimming each word, so "Maren Olbeck." comes out without
// its full stop.
std::string join_trimmed(const std::vector<std::string>& words, size_t from, size_t to) {
  std::string out;
  for (size_t k = from; k < to; ++k) {
    if (!out.empty()) out += ' ';
    out += trim_word(words[k]);
  }
  return out;
}

// An empty range counts as name-like, so callers pass ranges of one or two words that they have
// already checked against the line's length.
bool all_name_like(const std::vector<std::string>& words, size_t from, size_t to) {
  for (size_t k = from; k < to; ++k)
    if (!is_name_like_word(words[k])) return false;
  return true;
}

// The name handed over to the next speaker at the end of a line.
std::optional<std::string> hand_off_name(const std::vector<std::string>& w) {
  const size_t u = w.size();
  // First form: the name ends the line and a lead-in phrase sits directly before it. In "over to
  // Maren Olbeck." u is 4 and a is 2, so the phrase is tested at word 0 and the name is the last
  // two words.
  for (size_t a : {size_t{2}, size_t{1}}) {
    if (u <= a || !all_name_like(w, u - a, u)) continue;
    for (const auto& p : lead_in_phrases())
      if (u - a >= p.size() && phrase_at(w, u - a - p.size(), p)) return join_trimmed(w, u - a, u);
  }
  // Second form: the phrase ends the line and the name stands before it, as in "Maren, go ahead".
  for (const auto& p : hand_over_phrases()) {
    if (u < p.size() + 1 || !phrase_at(w, u - p.size(), p)) continue;
    const size_t before = u - p.size();
    // Two words are tried before one; the other way round, "Maren Olbeck, go ahead" would yield
    // only "Olbeck".
    for (size_t j : {size_t{2}, size_t{1}})
      if (before >= j && all_name_like(w, before - j, before)) return join_trimmed(w, before - j, before);
  }
  return std::nullopt;
}

// The name thanked at the start of a line ("Okay, thank you Maren Olbeck.").
std::optional<std::string> thanks_name(const std::vector<std::string>& w) {
  // "thank" and "thanks" are not in the filler list, so this loop cannot skip past the word tested
  // next.
  size_t i = 0;
  while (i < w.size() && has_word(leading_fillers(), text::ascii_lower(trim_word(w[i])))) ++i;
  if (i >= w.size()) return std::nullopt;
  const std::string first = text::ascii_lower(trim_word(w[i]));
  if (first == "thank" && i + 1 < w.size() && text::ascii_lower(trim_word(w[i + 1])) == "you") {
    i += 2;
  } else if (first == "thanks") {
    i += 1;
  } else {
    return std::nullopt;
  }
  const size_t from = i;
  // Takes at most two name-like words and stops after one that ends a sentence, so "Thanks Maren.
  // Olbeck will start" gives "Maren". The raw word is tested because trimming would remove that
  // punctuation.
  while (i < w.size() && i - from < 2 && is_name_like_word(w[i])) {
    const bool stop = ends_with_any(w[i], {".", "!", "?", "\u2026"});
    ++i;
    if (stop) break;
  }
  // Thanks without a name, such as "Thanks for that", give no hint.
  if (i == from) return std::nullopt;
  return join_trimmed(w, from, i);
}

// b64 holds a complete encoded WAV, not bare samples; rms is the level of those same samples.
struct Clip {
  std::string b64;
  double rms = 0;
};

// The clip and the level of the samples it holds (one pass over the file for both).
std::optional<Clip> cut_clip(const std::filesystem::path& path, int64_t start_ms, int64_t length_ms) {
  auto header = transcriber::read_wav_header(path);
  if (!header.ok()) return std::nullopt;
  const auto& spec = header->spec;
  // The copy loop below decodes two-byte integer samples only. Zero channels would also divide by
  // zero when the frames are counted.
  if (spec.sample_format != transcriber::SampleFormat::Int || spec.bits_per_sample != 16 ||
      spec.channels == 0 || spec.sample_rate == 0)
    return std::nullopt;
  const uint64_t rate = spec.sample_rate;
  const uint64_t ch = spec.channels;
  const uint64_t frame_bytes = 2 * ch;
  uint64_t total = 0;
  // declared_samples counts the samples of all channels, hence the division. If it does not cover
  // even one frame, the length is worked out from the byte size of the data chunk instead.
  if (header->declared_samples >= ch) {
    total = header->declared_samples / ch;
  } else if (auto chunk = transcriber::find_data_chunk(path)) {
    total = chunk->second / frame_bytes;
  }
  // Times beyond any real recording are clamped before scaling so nothing overflows.
  constexpr int64_t kMaxMs = int64_t{1} << 40;
  // Milliseconds to frames: a start of 2,500 ms at 48,000 Hz is frame 120,000. A negative start
  // reads from the beginning.
  const uint64_t first = start_ms <= 0 ? 0 : static_cast<uint64_t>(std::min(start_ms, kMaxMs)) * rate / 1000;
  if (first >= total) return std::nullopt;
  const uint64_t want = length_ms <= 0 ? 0 : static_cast<uint64_t>(std::min(length_ms, kMaxMs)) * rate / 1000;
  const uint64_t frames = std::min(want, total - first);
  // Both sides of the comparison are scaled by 1000 to avoid rounding. At 16,000 Hz the limit is
  // 12,800,000, which means at least 12,800 frames.
  const uint64_t min_frames = static_cast<uint64_t>(kMinClipMs) * rate;  // x1000
  if (frames * 1000 < min_frames) return std::nullopt;

  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  f.seekg(static_cast<std::streamoff>(header->data_offset + first * frame_bytes));
  // Only the first channel is kept: each frame adds one sample, taken from its first two bytes,
  // and the rest of the frame is skipped.
  std::vector<int16_t> mono;
  mono.reserve(static_cast<size_t>(frames));
  std::vector<char> block(static_cast<size_t>(frame_bytes) * 4096);
  double sum_sq = 0;
  while (f && mono.size() < frames) {
    const uint64_t n = std::min<uint64_t>(4096, frames - mono.size());
    f.read(block.data(), static_cast<std::streamsize>(n * frame_bytes));
    // The integer division drops an incomplete frame at the end of a short read.
    const uint64_t got = static_cast<uint64_t>(f.gcount()) / frame_bytes;
    for (uint64_t k = 0; k < got; ++k) {
      const auto* b = reinterpret_cast<const unsigned char*>(block.data() + k * frame_bytes);
      // WAV samples are little-endian; building the value from bytes gives the same result on any
      // host and needs no aligned buffer.
      const auto s = static_cast<int16_t>(static_cast<uint16_t>(b[0] | (b[1] << 8)));
      mono.push_back(s);
      sum_sq += static_cast<double>(s) * s;
    }
    if (got < n) break;  // a read error or a short file ends the copy
  }
  // The minimum is tested again because the file may hold fewer frames than its header promised.
  // With a non-zero rate it also rejects an empty buffer, which would divide by zero in the next
  // step.
  if (mono.size() * 1000 < min_frames) return std::nullopt;
  Clip clip;
  clip.rms = std::sqrt(sum_sq / static_cast<double>(mono.size()));
  clip.b64 = base64::encode(wav_writer::encode_wav({spec.sample_rate, 1}, mono));
  return clip;
}

// Modification time in milliseconds since the epoch, the unit that find_system_wav compares with
// the meeting start.
std::optional<int64_t> mtime_ms(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

}  // namespace

Json SpeakerQuote::to_json() const { return Json{{"t_ms", t_ms}, {"text", text}}; }

Json ResolveHint::to_json() const { return Json{{"name", name}, {"source", source}, {"support", support}}; }

Json SpeakerResolveEntry::to_json() const {
  Json j = Json::object();
  j["speaker"] = speaker;
  j["resolved"] = resolved;
  j["confirmed"] = confirmed;
  j["negligible"] = negligible;
  // An absent clip is written as null instead of being left out, so both snippet keys are present
  // in every entry.
  j["snippet_wav_b64"] = snippet_wav_b64 ? Json(*snippet_wav_b64) : Json(nullptr);
  j["snippet_t_ms"] = snippet_t_ms ? Json(*snippet_t_ms) : Json(nullptr);
  j["talk_time_ms"] = talk_time_ms;
  j["first_spoke_ms"] = first_spoke_ms;
  j["turn_count"] = turn_count;
  Json q = Json::array();
  for (const auto& x : quotes) q.push_back(x.to_json());
  j["quotes"] = std::move(q);
  Json h = Json::array();
  for (const auto& x : hints) h.push_back(x.to_json());
  j["hints"] = std::move(h);
  return j;
}

Json to_json(const std::vector<SpeakerResolveEntry>& entries) {
  Json a = Json::array();
  for (const auto& e : entries) a.push_back(e.to_json());
  return a;
}

// Keeps the transcript's order and skips lines with an empty body or an unusable stamp. Speaker
// and text are copied out of the views, so the result does not depend on the transcript's buffer.
std::vector<TranscriptLine> parse_transcript(std::string_view transcript) {
  std::vector<TranscriptLine> out;
  for (const auto& l : transcript_lines::split(transcript)) {
    if (l.body.empty()) continue;
    auto t = transcript_lines::stamp_ms(l.stamp, transcript_lines::Fields::Clock);
    // Turn ends and address gaps add up to 10 s to a stamp: one the sums cannot hold is as
    // unreadable as a malformed one (so is a stamp before the meeting's start).
    if (!t || *t < 0 || *t > kMaxStampMs) continue;
    out.push_back({std::string(l.speaker), std::string(l.body), *t});
  }
  return out;
}

// Merges consecutive lines of one speaker. first_line and last_line are inclusive indexes into
// this same vector, so turns must be used with the lines they were built from. A at 0:00 and 0:05,
// then B at 0:12, gives A 0 to 12 s and B 12 to 20 s.
std::vector<Turn> build_turns(const std::vector<TranscriptLine>& lines) {
  std::vector<Turn> turns;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!turns.empty() && turns.back().speaker == lines[i].speaker) {
      turns.back().last_line = i;
      continue;
    }
    turns.push_back({lines[i].speaker, lines[i].t_ms, 0, i, i});
  }
  // Ends need a second pass, since a turn ends where the next one starts and that is unknown while
  // the turns are being collected.
  for (size_t k = 0; k < turns.size(); ++k) {
    auto& t = turns[k];
    t.end_ms = k + 1 < turns.size() ? turns[k + 1].start_ms : lines[t.last_line].t_ms + kLastLineMs;
    // Stamps are not sorted, so the next turn may start earlier than this one. Such a turn gets
    // length zero instead of a negative one.
    if (t.end_ms < t.start_ms) t.end_ms = t.start_ms;
  }
  return turns;
}

// A line lasts until the next line, whoever speaks it. first_spoke_ms is the stamp of the label's
// first line in transcript order, not its smallest stamp.
SpeakerStats speaker_stats(const std::vector<TranscriptLine>& lines, const std::vector<Turn>& turns,
                           std::string_view label) {
  SpeakerStats st;
  bool seen = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].speaker != label) continue;
    if (!seen) st.first_spoke_ms = lines[i].t_ms;
    seen = true;
    const int64_t d = i + 1 < lines.size() ? lines[i + 1].t_ms - lines[i].t_ms : kLastLineMs;
    // The lower bound of 0 stops a stamp that runs backwards from reducing the total.
    st.talk_time_ms += std::clamp<int64_t>(d, 0, kMaxLineMs);
  }
  for (const auto& t : turns)
    if (t.speaker == label) ++st.turn_count;
  return st;
}

// Counts the words that carry content: those with three or more letters that are not stop words.
// "We shipped the 42 parsers" scores 2, for "shipped" and "parsers".
int64_t content_score(std::string_view s) {
  int64_t n = 0;
  for (const auto& w : words_of(s)) {
    // Apostrophes are kept so that "that's" matches its stop word, but they do not count as
    // letters. Digits, hyphens and punctuation are dropped before the lookup.
    std::u32string kept;
    size_t letters = 0;
    for (char32_t c : text::decode_utf8(w)) {
      if (text::is_alphabetic(c)) {
        kept.push_back(c);
        ++letters;
      } else if (c == U'\'' || c == U'\u2019') {
        kept.push_back(c);
      }
    }
    if (letters < 3) continue;
    if (!has_word(stop_words(), text::to_lower(text::encode_utf8(kept)))) ++n;
  }
  return n;
}

// Chooses by score but returns the chosen lines in time order. The result may be shorter than
// count, or empty.
std::vector<SpeakerQuote> top_quotes(const std::vector<TranscriptLine>& lines, std::string_view label,
                                     size_t count) {
  struct Scored {
    const TranscriptLine* line;
    int64_t score;
  };
  std::vector<Scored> scored;
  for (const auto& l : lines)
    if (l.speaker == label) scored.push_back({&l, content_score(l.text)});
  // Equal scores prefer the longer text in bytes, then the earlier stamp.
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.line->text.size() != b.line->text.size()) return a.line->text.size() > b.line->text.size();
    return a.line->t_ms < b.line->t_ms;
  });
  std::vector<SpeakerQuote> out;
  for (const auto& s : scored) {
    if (out.size() >= count) break;
    // A line with no content words, such as "Yeah, okay.", is not quoted even when there is room
    // left.
    if (s.score > 0) out.push_back({s.line->t_ms, s.line->text});
  }
  std::stable_sort(out.begin(), out.end(), [](const SpeakerQuote& a, const SpeakerQuote& b) { return a.t_ms < b.t_ms; });
  return out;
}

// Ranks the label's turns by capped length, reduced by up to a quarter the further their midpoint
// lies from the middle of the meeting. In a meeting of 0 to 100 s, a turn at 45 to 55 s scores
// 10,000, while one at 0 to 10 s has off 0.9 and scores 7,750.
std::vector<SnippetCandidate> pick_snippet_candidates(const std::vector<Turn>& turns, std::string_view label) {
  if (turns.empty()) return {};
  const int64_t start = turns.front().start_ms;
  const int64_t end = turns.back().end_ms;
  const int64_t centre = (start + end) / 2;
  // At least 1, because the distance is divided by it and all turns together may span no time.
  const int64_t half = std::max<int64_t>((end - start) / 2, 1);
  struct Scored {
    SnippetCandidate c;
    double score;
  };
  std::vector<Scored> scored;
  for (const auto& t : turns) {
    if (t.speaker != label) continue;
    const int64_t dur = t.end_ms - t.start_ms;
    if (dur < kMinClipMs) continue;
    const double mid = static_cast<double>(t.start_ms + t.end_ms) / 2.0;
    const double off = std::min(std::abs(mid - static_cast<double>(centre)) / static_cast<double>(half), 1.0);
    const double score = (1.0 - 0.25 * off) * static_cast<double>(std::min(dur, kScoreCapMs));
    // The clip starts where the turn starts and is cut to 4 s, although the score used up to 20 s
    // of the turn.
    scored.push_back({{t.start_ms, std::min(dur, kMaxClipMs)}, score});
  }
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
  std::vector<SnippetCandidate> out;
  for (const auto& s : scored) out.push_back(s.c);
  return out;
}

std::optional<std::string> slice_wav_base64(const std::filesystem::path& wav, int64_t start_ms,
                                            int64_t length_ms) {
  auto clip = cut_clip(wav, start_ms, length_ms);
  if (!clip) return std::nullopt;
  return std::move(clip->b64);
}

// Finds the recording that belongs to this meeting. A file's modification time minus its duration
// estimates when recording began: modified at 1,605,000 with 600,000 ms of audio gives 1,005,000,
// which is 5,000 off a meeting start of 1,000,000 and within the limit of 60,000.
std::optional<std::filesystem::path> find_system_wav(const std::filesystem::path& folder,
                                                     int64_t meeting_start_ms) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::vector<std::filesystem::path> names;
  // The error_code overloads report a failure without throwing; if listing stops part way, the
  // names gathered so far are still considered.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name.starts_with("sys-") && name.ends_with(".wav")) names.push_back(it->path());
  }
  // Directory order is arbitrary; name order makes "the first of equal ones" stable.
  std::sort(names.begin(), names.end());
  std::optional<std::filesystem::path> best;
  int64_t best_d = 0;
  for (const auto& p : names) {
    auto dur = transcriber::wav_duration_ms(p);
    auto mt = mtime_ms(p);
    if (!dur || !mt) continue;
    const int64_t d = std::abs(*mt - meeting_start_ms - *dur);
    if (d > kMaxFileOffsetMs) continue;
    if (!best || d < best_d) {
      best = p;
      best_d = d;
    }
  }
  return best;
}

// Accepts a word that, once trimmed, starts with a capital and holds only letters, apostrophes and
// hyphens. "O'Neil," passes; "R2" and "maren" do not.
bool is_name_like_word(std::string_view word) {
  const std::string w = trim_word(word);
  if (w.empty()) return false;
  const std::u32string s = text::decode_utf8(w);
  const char32_t c0 = s.front();
  const bool upper = (c0 >= U'A' && c0 <= U'Z') || (c0 >= 0xC0 && text::is_uppercase(c0));
  if (!upper) return false;
  for (char32_t c : s)
    if (!text::is_alphabetic(c) && c != U'\'' && c != U'\u2019' && c != U'-') return false;
  if (has_word(not_a_name_words(), text::to_lower(w))) return false;
  return !speaker_id::is_interjection(w);
}

// Uses each change of speaker in both directions: the last line of a turn may name the next
// speaker, and the first line of a turn may thank the previous one.
std::vector<AddressHint> direct_address_hints(const std::vector<TranscriptLine>& lines) {
  std::vector<AddressHint> out;
  auto add = [&](const std::string& label, const std::string& name) {
    // Only numbered labels still need a name, so hints about any other label are dropped.
    if (!speaker_id::is_numeric_speaker_label(label)) return;
    auto clean = speaker_id::sanitize_name(name);
    if (!clean) return;
    AddressHint h{label, *clean};
    if (std::find(out.begin(), out.end(), h) == out.end()) out.push_back(std::move(h));
  };
  const auto turns = build_turns(lines);
  for (size_t j = 0; j < turns.size(); ++j) {
    const auto& last = lines[turns[j].last_line];
    // The gap runs from the stamp of the last line, not from the turn's end. After a line at 1:00
    // the next turn must start by 1:10 to count as the one addressed.
    if (j + 1 < turns.size() && turns[j + 1].start_ms <= last.t_ms + kAddressGapMs &&
        turns[j + 1].speaker != turns[j].speaker) {
      if (auto name = hand_off_name(words_of(last.text))) add(turns[j + 1].speaker, *name);
    }
    if (j > 0) {
      const auto& first = lines[turns[j].first_line];
      const auto& prev = lines[turns[j - 1].last_line];
      if (first.t_ms <= prev.t_ms + kAddressGapMs && turns[j].speaker != turns[j - 1].speaker) {
        if (auto name = thanks_name(words_of(first.text))) add(turns[j - 1].speaker, *name);
      }
    }
  }
  return out;
}

bool has_vocative_occurrence(const std::vector<TranscriptLine>& lines, std::string_view name) {
  std::vector<std::string> needle;
  for (const auto& w : words_of(name)) needle.push_back(text::to_lower(trim_word(w)));
  // An empty name would match at every position and make the index of its last word wrap around at
  // position 0.
  if (needle.empty()) return false;
  for (const auto& line : lines) {
    const auto words = words_of(line.text);
    std::vector<std::string> folded;
    folded.reserve(words.size());
    // Runs parallel to words: matching uses the folded form, while the punctuation tests need the
    // raw word at the same index.
    for (const auto& w : words) folded.push_back(text::to_lower(trim_word(w)));
    for (size_t i = 0; i + needle.size() <= words.size(); ++i) {
      if (!std::equal(needle.begin(), needle.end(), folded.begin() + static_cast<std::ptrdiff_t>(i))) continue;
      const std::string& last = words[i + needle.size() - 1];
      if (ends_with_any(last, {",", "?", "!"})) return true;
      // The remaining tests look at the word before the name, which does not exist at the start of
      // a line.
      if (i == 0) continue;
      if (ends_with_any(words[i - 1], {","}) && ends_with_any(last, {".", "\u2026"})) return true;
      if (has_word(vocative_cues(), folded[i - 1])) return true;
    }
  }
  return false;
}

// Builds one entry per speaker label, in order of first appearance. Inputs shared by all cards are
// prepared once, then each label gets its statistics, quotes and clip, and numbered labels also
// get name hints.
std::vector<SpeakerResolveEntry> build_resolve_data(const ResolveInputs& in) {
  std::vector<TranscriptLine> lines;
  // Echo lines go before turns are built, so they neither split another speaker's turn nor cut
  // short the line before them.
  for (auto& l : parse_transcript(in.transcript))
    if (l.speaker != transcriber::kLabelEcho) lines.push_back(std::move(l));
  if (lines.empty()) return {};

  // Track labels get no card, but their lines stay in the list and still count when turns,
  // durations and address hints are worked out.
  std::vector<std::string> speakers;
  for (const auto& l : lines)
    if (!transcriber::is_track_label(l.speaker) &&
        std::find(speakers.begin(), speakers.end(), l.speaker) == speakers.end())
      speakers.push_back(l.speaker);

  const auto turns = build_turns(lines);
  const auto sys_wav = find_system_wav(in.recordings_dir, in.meeting_start_ms);
  const auto spoken = direct_address_hints(lines);

  std::vector<std::string> roster, invitees;
  for (const auto& n : in.roster_names)
    if (auto c = speaker_id::is_plausible_person_name(n)) roster.push_back(*c);
  for (const auto& n : in.invitee_names)
    if (auto c = speaker_id::is_plausible_person_name(n)) invitees.push_back(*c);

  // Used only to hold back calendar names further down: the roster plus stored "screen" names that
  // do not sound like one already listed.
  std::vector<std::string> screen = roster;
  for (const auto& h : in.stored_hints) {
    if (h.source != "screen") continue;
    auto c = speaker_id::sanitize_name(h.name);
    if (!c) continue;
    if (std::none_of(screen.begin(), screen.end(), [&](const std::string& s) { return names_sound_alike(*c, s); }))
      screen.push_back(*c);
  }

  // Lower-cased, because add compares them with lower-cased candidates. Names already in use as
  // labels or already suggested are not offered again.
  std::vector<std::string> excluded;
  for (const auto& s : speakers) excluded.push_back(text::to_lower(s));
  for (const auto& s : in.suggested_names) excluded.push_back(text::to_lower(s));

  // A heard name the roster spells: the roster's spelling, as a roster chip.
  auto roster_check = [&](const std::string& name, std::string source) -> std::pair<std::string, std::string> {
    // A single heard word may also match a roster first name, so "Maren" becomes "Maren Olbeck".
    // The first match in roster order wins.
    const bool single = words_of(name).size() == 1;
    for (const auto& r : roster)
      if (names_sound_alike(name, r) || (single && names_sound_alike(name, text::first_word(r))))
        return {r, "screen-roster"};
    return {name, std::move(source)};
  };

  std::vector<SpeakerResolveEntry> out;
  for (const auto& label : speakers) {
    SpeakerResolveEntry e;
    e.speaker = label;
    const bool numeric = speaker_id::is_numeric_speaker_label(label);
    e.resolved = !numeric;
    e.confirmed = e.resolved && std::any_of(in.confirmed_names.begin(), in.confirmed_names.end(),
                                            [&](const std::string& c) { return ascii_ieq(c, label); });
    const auto st = speaker_stats(lines, turns, label);
    e.talk_time_ms = st.talk_time_ms;
    e.first_spoke_ms = st.first_spoke_ms;
    e.turn_count = st.turn_count;

    if (numeric) {
      if (st.talk_time_ms < 1500) {
        e.negligible = true;
      } else {
        // The window runs from 2 s before the first line to 2 s after first line plus total talk
        // time. First heard at 60,000 with 5,000 of talk gives 58,000 to 67,000, and any brief
        // attendance touching that range marks the speaker as negligible.
        const int64_t lo = st.first_spoke_ms - 2000;
        const int64_t hi = st.first_spoke_ms + st.talk_time_ms + 2000;
        bool brief = std::any_of(in.brief_attendances.begin(), in.brief_attendances.end(),
                                 [&](const auto& a) { return a.first <= hi && a.second >= lo; });
        size_t words = 0, keyed = 0, sign_offs = 0;
        for (const auto& l : lines) {
          if (l.speaker != label) continue;
          for (const auto& w : words_of(l.text)) {
            ++words;
            const std::string key = speaker_id::letter_key(w);
            if (key.empty()) continue;
            ++keyed;
            if (has_word(sign_off_words(), key)) ++sign_offs;
          }
        }
        // Without the keyed > 0 test, a speaker whose words all give empty keys would count as
        // saying only sign-offs, since 0 equals 0.
        e.negligible = brief || words < 2 || (keyed > 0 && sign_offs == keyed);
      }
    }

    e.quotes = top_quotes(lines, label, kQuoteCount);

    if (sys_wav) {
      for (const auto& c : pick_snippet_candidates(turns, label)) {
        auto clip = cut_clip(*sys_wav, c.start_ms, c.length_ms);
        // Candidates come best first; one that cannot be cut or is too quiet gives way to the
        // next. If none passes, the card has no clip.
        if (!clip || clip->rms < kMinClipRms) continue;
        e.snippet_wav_b64 = std::move(clip->b64);
        e.snippet_t_ms = c.start_ms;
        break;
      }
    }

    // The order of the sources below is their priority, because the list stops at kMaxHints and a
    // repeated name keeps its first source: stored hints, names heard in this transcript, roster,
    // calendar.
    if (numeric) {
      auto add = [&](const std::string& name, const std::string& source, int64_t support) {
        if (e.hints.size() >= kMaxHints) return;
        const std::string n = text::to_lower(name);
        const std::string n_first = text::first_word(n);
        for (const auto& x : excluded)
          if (x == n || text::first_word(x) == n || n_first == x) return;
        for (const auto& h : e.hints)
          if (text::to_lower(h.name) == n) return;
        e.hints.push_back({name, source, support});
      };

      std::vector<const db::StoredNameHint*> mine;
      for (const auto& h : in.stored_hints)
        if (h.speaker == label) mine.push_back(&h);
      std::stable_sort(mine.begin(), mine.end(), [](const db::StoredNameHint* a, const db::StoredNameHint* b) {
        // Strongest support first; ties go by name so the chips do not depend on the order in
        // which hints were stored.
        if (a->support != b->support) return a->support > b->support;
        return a->name < b->name;
      });
      for (const auto* h : mine) {
        auto clean = speaker_id::sanitize_name(h->name);
        if (!clean || speaker_id::contains_interjection(*clean)) continue;
        // A stored direct-address hint is kept only if the current transcript still addresses
        // someone by that name.
        if (h->source == "direct-address" && !has_vocative_occurrence(lines, *clean)) continue;
        auto [name, source] = roster_check(*clean, h->source);
        add(name, source, h->support);
      }
      for (const auto& a : spoken) {
        if (a.label != label) continue;
        auto [name, source] = roster_check(a.name, "direct-address");
        add(name, source, 1);
      }
      for (const auto& r : roster) add(r, "screen-roster", 0);
      // An invitee is offered only when nobody on screen sounds like them, by full name or by
      // first name alone.
      for (const auto& inv : invitees) {
        const std::string inv_first = text::first_word(inv);
        const bool on_screen = std::any_of(screen.begin(), screen.end(), [&](const std::string& s) {
          return names_sound_alike(inv, s) || names_sound_alike(inv_first, text::first_word(s));
        });
        if (!on_screen) add(inv, "calendar", 0);
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace tq::speaker_resolve
