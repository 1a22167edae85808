/*
 * Checks how a timestamped meeting transcript becomes the cards of a speaker-naming screen, from
 * the smallest helpers up to the finished JSON. The early tests cover one step each: name
 * matching, parsing lines, grouping them into turns, then stats, quotes and clip candidates drawn
 * from those. The later ones fill a ResolveInputs, call build_resolve_data and check the entries,
 * where name hints, audio clips and the negligible flag come together. Most tests loop over a case
 * table and print the input on failure, so a new rule usually means a new row. Audio tests write
 * real WAV files to a temporary directory and then set their modification times, in that order,
 * because a track's start is derived from that time.
 */
#include "speakers/speaker_resolve.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <tuple>

#include "support/temp_dir.hpp"
#include "support/wav_bytes.hpp"
#include "util/random.hpp"

namespace tq::speaker_resolve {
namespace {

// The expected keys pin the folding by example: "Zych" becomes "sik" (z to s, y to i, ch to k),
// "Phibor" becomes "fibor", and doubled letters collapse. Spaces survive as a single separator, so
// "Anne  Marie" keeps two words.
TEST(SpeakerResolvePhonetic, KeysFoldSpellingVariants) {
  struct Case {
    const char* in;
    const char* key;
  };
  const Case cases[] = {
      {"Kalvetta", "kalveta"}, {"Calvetta", "kalveta"}, {"Phibor", "fibor"},   {"Fibor", "fibor"},
      {"Hanna", "hana"},       {"Ahhron", "aron"},      {"Zych", "sik"},       {"Mack", "mak"},
      {"Maren", "maren"},      {"Anne  Marie", "ane marie"},
  };
  for (const auto& c : cases) EXPECT_EQ(phonetic_key(c.in), c.key) << c.in;
}

// Two names match by either of two routes: equal phonetic keys, or a single edit with the same
// first letter. "Maren" and "Varen" are one edit apart yet fail, because the initial differs and
// so do the keys.
TEST(SpeakerResolveSoundAlike, OneEditWithSameInitialOrSameKey) {
  struct Case {
    const char* a;
    const char* b;
    bool alike;
  };
  const Case cases[] = {
      {"Tarin", "Tharin", true},     // one insertion, same first letter
      {"Kalvetta", "Calvetta", true},  // keys agree
      {"Phibor", "Fibor", true},
      {"Maren", "Varen", false},     // one edit, but the first letters differ
      {"maren", "MAREN", true},      // case alone
      {"Maren", "Marne", false},     // a swap is two edits, and the keys differ
      {"Olbeck", "Olbek", true},
      {"Olbeck", "Olbrecht", false},
      {"", "", true},                // both keys empty
      {"", "A", false},
  };
  // Each pair is tried in both orders, so the relation must stay symmetric; a rule that looks at
  // just one argument's first letter or length would fail here.
  for (const auto& c : cases) {
    EXPECT_EQ(names_sound_alike(c.a, c.b), c.alike) << c.a << " / " << c.b;
    EXPECT_EQ(names_sound_alike(c.b, c.a), c.alike) << c.b << " / " << c.a;
  }
}

}  // namespace
}  // namespace tq::speaker_resolve

// ---- naming-screen data ----------------------------------------------------------------

namespace tq::speaker_resolve {
namespace {

using testing::TempDir;

// Milliseconds since the Unix epoch, and a whole number of seconds, so sub-second parts in the
// tests come from durations and offsets alone.
constexpr int64_t kStart = 1'700'000'000'000;

// The track's modification time, set so its start lies offset_ms after the meeting start.
void place_track(const std::filesystem::path& p, int64_t duration_ms, int64_t offset_ms) {
  // The modification time stands for the end of the recording, so start = modification time -
  // duration. A 2,000 ms track at offset -1,500 gets kStart + 500, which splits into 1,700,000,000
  // s and 500,000,000 ns.
  const int64_t mt = kStart + duration_ms + offset_ms;
  struct timespec ts[2];
  // Access and modification time get the same value, since utimensat takes both and index 1 is the
  // modification time.
  ts[0].tv_sec = ts[1].tv_sec = mt / 1000;
  ts[0].tv_nsec = ts[1].tv_nsec = (mt % 1000) * 1'000'000;
  // A fatal assertion in a helper returns from the helper only; the calling test carries on with
  // the file's old time.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

// 16 kHz mono: each (from_ms, to_ms, value) stretch holds that constant sample.
std::vector<int16_t> levels(int64_t total_ms, std::initializer_list<std::tuple<int64_t, int64_t, int16_t>> parts) {
  // 16 samples make one millisecond at 16 kHz. Stretches that no part covers stay at 0, which is
  // silence.
  std::vector<int16_t> v(static_cast<size_t>(total_ms * 16), 0);
  // Each range is half open, so adjoining parts don't overlap, and where parts do overlap the
  // later one wins. No bound is checked: to_ms must not exceed total_ms, or the write runs past
  // the vector.
  for (auto [a, b, x] : parts)
    for (int64_t i = a * 16; i < b * 16; ++i) v[static_cast<size_t>(i)] = x;
  return v;
}

// A failed decode yields an empty string, which then fails the callers' size checks, as those
// expect at least the 44 header bytes.
std::string decoded(const std::string& b64) {
  auto raw = base64::decode(b64);
  return raw ? std::string(raw->begin(), raw->end()) : std::string();
}

// A malformed line is dropped without an error and without affecting its neighbours, so each bad
// row expects zero lines.
TEST(SpeakerResolveParse, LinesAndDroppedLines) {
  struct Case {
    const char* line;
    bool kept;
    const char* speaker;
    const char* text;
    int64_t t_ms;
  };
  // Two parts read as minutes and seconds, three as hours, minutes and seconds: 1:02:03 is 3,600 +
  // 120 + 3 = 3,723 s. The leading part has no upper limit of 59, hence 75:00 is 4,500 s. The row
  // with 153722867280912 minutes comes to 9,223,372,036,854,775,000 ms, which fits in int64_t with
  // just 807 ms to spare, so adding 10 s to it would overflow.
  const Case cases[] = {
      {"[1:02:03] Speaker 2: ok", true, "Speaker 2", "ok", 3'723'000},
      {"  [00:07]   Dana Roth :  hello there \r", true, "Dana Roth", "hello there", 7'000},
      {"[75:00] You: long meeting", true, "You", "long meeting", 4'500'000},
      {"[ 1 : 05 ] Speaker 1: spaced time", true, "Speaker 1", "spaced time", 65'000},
      {"[00:05] Speaker 1: a: b", true, "Speaker 1", "a: b", 5'000},
      {"[1:75] Speaker 2: ok", false, "", "", 0},        // seconds out of range
      {"[1:60:00] Speaker 2: ok", false, "", "", 0},     // minutes out of range
      {"[10:00] Speaker 2:", false, "", "", 0},          // empty text
      {"[10:00] : text", false, "", "", 0},              // empty speaker
      {"[10:00] no colon here", false, "", "", 0},
      {"[5] Speaker 1: one part", false, "", "", 0},
      {"[1:2:3:4] Speaker 1: four parts", false, "", "", 0},
      {"[aa:bb] Speaker 1: letters", false, "", "", 0},
      {"00:05 Speaker 1: no bracket", false, "", "", 0},
      {"[00:05 Speaker 1: unclosed", false, "", "", 0},
      {"[9999999999999999:00:00] Speaker 1: overflow", false, "", "", 0},
      {"[153722867280912:55] Speaker 1: no room for the 10 s after it", false, "", "", 0},
      {"[-1:00] Speaker 1: before the start", false, "", "", 0},
      {"[+-1:00] Speaker 1: two signs", false, "", "", 0},
  };
  for (const auto& c : cases) {
    auto lines = parse_transcript(c.line);
    // Must be the fatal form, because lines[0] is read below.
    ASSERT_EQ(lines.size(), c.kept ? 1u : 0u) << c.line;
    if (!c.kept) continue;
    EXPECT_EQ(lines[0], (TranscriptLine{c.speaker, c.text, c.t_ms})) << c.line;
  }
  EXPECT_EQ(parse_transcript("[00:01] A: x\n\n[00:02] B: y\n").size(), 2u);
}

// A line lasts until the next line starts, whoever speaks it, limited to 15 s and never below 0.
// The last line has no successor and counts 8 s.
TEST(SpeakerResolveStats, TurnsAndTalkTime) {
  auto lines = parse_transcript(
      "[00:00] Speaker 1: a\n"
      "[00:02] Speaker 1: b\n"
      "[00:05] Speaker 2: c\n"   // 45 s to the next line: counts 15 s
      "[00:50] Speaker 1: d\n"
      "[00:40] Speaker 2: e\n"); // earlier than the line before: 0 for d, and the turn end clamps
  auto turns = build_turns(lines);
  ASSERT_EQ(turns.size(), 4u);
  // The two numbers after the times are the first and last line index of the turn, both inclusive.
  // The turn ends where the next one starts, here at 5 s.
  EXPECT_EQ(turns[0], (Turn{"Speaker 1", 0, 5'000, 0, 1}));
  EXPECT_EQ(turns[1], (Turn{"Speaker 2", 5'000, 50'000, 2, 2}));
  EXPECT_EQ(turns[2], (Turn{"Speaker 1", 50'000, 50'000, 3, 3}));  // next start is earlier
  EXPECT_EQ(turns[3], (Turn{"Speaker 2", 40'000, 48'000, 4, 4}));  // last line + 8 s
  // The fields are talk time, first spoken time and turn count. Line a gives 2 s, b gives 3 s, and
  // d gives 0 as its successor lies 10 s earlier.
  EXPECT_EQ(speaker_stats(lines, turns, "Speaker 1"), (SpeakerStats{2'000 + 3'000 + 0, 0, 2}));
  EXPECT_EQ(speaker_stats(lines, turns, "Speaker 2"), (SpeakerStats{15'000 + 8'000, 5'000, 2}));
  // An unknown speaker gives zeros rather than an error.
  EXPECT_EQ(speaker_stats(lines, turns, "Nobody"), (SpeakerStats{0, 0, 0}));
}

// The score counts content words; stop words, very short words and plain numbers add nothing.
// Accented letters count as letters, so "Ünïcode wörds" scores 2.
TEST(SpeakerResolveQuotes, ContentScoreAndPick) {
  struct Case {
    const char* text;
    int64_t score;
  };
  const Case cases[] = {
      {"The budget numbers look wrong", 3},
      {"It's the budget, isn't it?", 2},  // "it's" is a stop word, "isn't" is not
      {"yeah okay so", 0},
      {"ab cd 42 1234", 0},
      {"Ünïcode wörds", 2},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(content_score(c.text), c.score) << c.text;

  auto lines = parse_transcript(
      "[00:00] Speaker 2: Yeah okay\n"
      "[00:10] Speaker 2: Budget numbers wrong\n"
      "[00:15] Speaker 1: Completely different speaker words here\n"
      "[00:20] Speaker 2: Quarterly revenue fell short\n"
      "[00:30] Speaker 2: Hiring plan slips again\n");
  // With room for two, the shorter budget line loses its place, and Speaker 1's longer line is not
  // considered at all.
  EXPECT_EQ(top_quotes(lines, "Speaker 2", 2),
            (std::vector<SpeakerQuote>{{20'000, "Quarterly revenue fell short"}, {30'000, "Hiring plan slips again"}}));
  EXPECT_EQ(top_quotes(lines, "Speaker 2", 5).size(), 3u);  // the line scoring 0 never quotes
}

TEST(SpeakerResolveSnippet, CandidatesScoredAndBounded) {
  // Span 0..40 s, centre 20 s, half 20 s.
  std::vector<Turn> turns = {
      {"Speaker 1", 0, 10'000, 0, 0},       // mid 5 s: (1 - 0.25*0.75) * 10000 = 8125
      {"Speaker 2", 10'000, 18'000, 1, 1},
      {"Speaker 1", 18'000, 24'000, 2, 2},  // mid 21 s: (1 - 0.25*0.05) * 6000 = 5925
      {"Speaker 1", 24'000, 24'799, 3, 3},  // 799 ms: too short
      {"Speaker 1", 24'799, 25'599, 4, 4},  // exactly 800 ms
      {"Speaker 1", 25'599, 40'000, 5, 5},  // mid 32.8 s: (1 - 0.25*0.64) * 14401 = 12096.8
  };
  // Scores decide the order: 12096.8, 8125, 5925, and last about 748 for the 800 ms turn (1 -
  // 0.25*0.26, times 800). A clip begins where its turn begins and lasts 4 s, or the whole turn if
  // that is shorter.
  EXPECT_EQ(pick_snippet_candidates(turns, "Speaker 1"),
            (std::vector<SnippetCandidate>{{25'599, 4'000}, {0, 4'000}, {18'000, 4'000}, {24'799, 800}}));
  EXPECT_EQ(pick_snippet_candidates(turns, "Speaker 2"), (std::vector<SnippetCandidate>{{10'000, 4'000}}));
  EXPECT_TRUE(pick_snippet_candidates({}, "Speaker 1").empty());
  // Equal scores keep turn order; a 40 s turn scores as 20 s.
  std::vector<Turn> even = {{"A", 0, 40'000, 0, 0}, {"B", 40'000, 80'000, 1, 1}, {"A", 80'000, 120'000, 2, 2}};
  // Both A turns have their middle 40 s from the centre at 60 s, so distance can't separate them
  // and the earlier one comes first.
  EXPECT_EQ(pick_snippet_candidates(even, "A"), (std::vector<SnippetCandidate>{{0, 4'000}, {80'000, 4'000}}));
}

TEST(SpeakerResolveSnippet, SliceBounds) {
  TempDir dir;
  const auto mono = dir / "mono.wav";
  // Three seconds of samples whose value gives away their position, so the first sample of a clip
  // proves where the cut was made. The modulus keeps values within int16_t: 2,200 ms is sample
  // 35,200, which holds 5,200.
  std::vector<int16_t> ramp(16'000 * 3);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<int16_t>(i % 30000);
  testing::write_bytes(mono, testing::canonical_wav(ramp));
  // Stereo at 8 kHz: left 1000, right -1000.
  const auto stereo = dir / "stereo.wav";
  // Samples are interleaved left, right. The opposite signs make a mix of the channels (0) or a
  // read of the wrong one (-1000) show up.
  std::vector<int16_t> lr;
  for (int i = 0; i < 8'000 * 2; ++i) {
    lr.push_back(1000);
    lr.push_back(-1000);
  }
  // The braces hold format tag, channels, sample rate and bits per sample; tag 1 is integer PCM,
  // and tag 3 below is IEEE float.
  testing::write_bytes(stereo, testing::wav_bytes({1, 2, 8000, 16}, testing::pcm16(lr)));
  const auto flt = dir / "float.wav";
  testing::write_bytes(flt, testing::wav_bytes({3, 1, 16000, 32}, testing::f32le(std::vector<float>(32'000, 0.1f))));
  const auto unfinished = dir / "unfinished.wav";
  testing::write_bytes(unfinished, testing::canonical_wav(ramp, 0));

  struct Case {
    std::filesystem::path path;
    int64_t start, length;
    int64_t frames;  // expected samples in the clip; -1 for nothing
    int16_t first;
  };
  const Case cases[] = {
      {mono, 1'000, 1'000, 16'000, 16'000},
      {mono, -500, 1'000, 16'000, 0},      // a negative start reads from 0
      {mono, 2'000, 4'000, 16'000, 2'000},  // cut to the frames left (32000 % 30000)
      {mono, 2'201, 4'000, -1, 0},         // 799 ms left
      {mono, 2'200, 4'000, 12'800, 5'200},   // exactly 800 ms left
      {mono, 0, 700, -1, 0},               // a 700 ms clip is never offered
      {mono, 3'000, 1'000, -1, 0},         // starts at the end
      {mono, 0, -5, -1, 0},
      {stereo, 500, 1'000, 8'000, 1000},   // first channel only, rate kept
      {flt, 0, 1'000, -1, 0},              // not 16-bit integer PCM
      {unfinished, 0, 1'000, 16'000, 0},   // placeholder sizes: the bytes present count
      {dir / "missing.wav", 0, 1'000, -1, 0},
  };
  for (const auto& c : cases) {
    auto b64 = slice_wav_base64(c.path, c.start, c.length);
    const std::string what = c.path.filename().string() + " @" + std::to_string(c.start);
    // Refused slices end here, so the optional is never dereferenced when it is empty.
    if (c.frames < 0) {
      EXPECT_FALSE(b64.has_value()) << what;
      continue;
    }
    ASSERT_TRUE(b64.has_value()) << what;
    const std::string wav = decoded(*b64);
    // A canonical header takes 44 bytes and each sample 2. This has to be fatal, since the memcpy
    // below relies on the size.
    ASSERT_EQ(wav.size(), 44u + 2u * static_cast<size_t>(c.frames)) << what;
    const uint32_t rate = c.path == stereo ? 8000 : 16000;
    // The expected file is rebuilt from the clip's own samples, so the full comparison tests the
    // header alone. Only the check of the first sample ties the audio to the source file.
    std::vector<int16_t> body(static_cast<size_t>(c.frames));
    std::memcpy(body.data(), wav.data() + 44, body.size() * 2);
    // Header bytes exactly as a one-channel canonical file of these samples.
    EXPECT_EQ(wav, testing::wav_bytes({1, 1, rate, 16}, testing::pcm16(body))) << what;
    EXPECT_EQ(body.front(), c.first) << what;
  }
}

// The files pile up in one directory, so the order of steps matters: each new track must beat
// those already there. Adding the 1.5 s tracks before sys-late would hide the check of the 60 s
// limit.
TEST(SpeakerResolveSnippet, FindSystemWavNearestWithinAMinute) {
  TempDir dir;
  // Writing comes first because it would reset the modification time. The 32,000 samples last 2 s,
  // matching the duration passed to place_track.
  auto track = [&](const std::string& name, int64_t offset_ms) {
    testing::write_bytes(dir / name, testing::canonical_wav(std::vector<int16_t>(16'000 * 2, 0)));
    place_track(dir / name, 2'000, offset_ms);
  };
  // A missing directory counts as no match, not as an error.
  EXPECT_EQ(find_system_wav(dir / "absent", kStart), std::nullopt);
  track("sys-far.wav", 61'000);
  track("rec-near.wav", 0);  // a microphone track never counts
  EXPECT_EQ(find_system_wav(dir.path(), kStart), std::nullopt);
  track("sys-late.wav", 60'000);
  // The limit is inclusive: 60,000 ms off is accepted, while 61,000 ms was refused above.
  EXPECT_EQ(find_system_wav(dir.path(), kStart), dir / "sys-late.wav");
  track("sys-b.wav", -1'500);
  track("sys-a.wav", 1'500);  // as near as sys-b: the first by name wins
  EXPECT_EQ(find_system_wav(dir.path(), kStart), dir / "sys-a.wav");
  // Stamped exactly at the meeting start, this file would be the nearest of all; it loses because
  // it can't be read as a WAV.
  testing::write_bytes(dir / "sys-broken.wav", "not a wav");
  place_track(dir / "sys-broken.wav", 0, 0);
  EXPECT_EQ(find_system_wav(dir.path(), kStart), dir / "sys-a.wav");
}

// Covers the clip choice through build_resolve_data: candidates are tried in score order, and one
// that is too quiet gives way to the next.
TEST(SpeakerResolveSnippet, QuietClipsGiveWayAndFarFilesAreIgnored) {
  // Speaker 1's candidates: (0, 4 s) first, then (20 s, 4 s); Speaker 2's: (10 s, 4 s).
  const std::string transcript =
      "[00:00] Speaker 1: opening the quarterly review\n"
      "[00:10] Speaker 2: numbers first please\n"
      "[00:20] Speaker 1: closing remarks for today\n";
  struct Case {
    int16_t first_level;
    int64_t offset_ms;
    std::optional<int64_t> speaker1_t;
    std::optional<int64_t> speaker2_t;
  };
  // The file's offset decides only whether it is used. At -60 s the expected clip times are the
  // same as at 0, so they are not shifted by it.
  const Case cases[] = {
      {179, 0, 20'000, 10'000},            // RMS 179: skipped for the next candidate
      {180, 0, 0, 10'000},                 // RMS 180 is enough
      {180, 61'000, std::nullopt, std::nullopt},  // the file started 61 s off: no snippets
      {180, -60'000, 0, 10'000},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto sys = dir / "sys-0001.wav";
    // For a constant level the RMS equals its absolute value, so the first part sets Speaker 1's
    // loudness exactly and -400 counts as 400. Speaker 2's clip covers 10 s to 14 s and stays
    // clear of the silence after it.
    testing::write_bytes(
        sys, testing::canonical_wav(levels(30'000, {{0, 10'000, c.first_level}, {10'000, 14'000, -400},
                                                    {14'000, 20'000, 0}, {20'000, 30'000, 500}})));
    place_track(sys, 30'000, c.offset_ms);
    ResolveInputs in;
    in.transcript = transcript;
    in.recordings_dir = dir.path();
    in.meeting_start_ms = kStart;
    auto entries = build_resolve_data(in);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].snippet_t_ms, c.speaker1_t) << c.first_level << " " << c.offset_ms;
    EXPECT_EQ(entries[1].snippet_t_ms, c.speaker2_t) << c.first_level << " " << c.offset_ms;
    EXPECT_EQ(entries[0].snippet_wav_b64.has_value(), c.speaker1_t.has_value());
    if (c.speaker1_t) {
      EXPECT_EQ(decoded(*entries[0].snippet_wav_b64).size(), 44u + 4'000u * 16u * 2u);
    }
  }
}

// Surrounding punctuation is ignored, and inner apostrophes and hyphens are allowed. A capital is
// required, also outside ASCII, but is not enough: everyday words such as "Team" or "Okay" are
// refused, as are words with digits.
TEST(SpeakerResolveWords, NameLikeWords) {
  struct Case {
    const char* word;
    bool like;
  };
  const Case cases[] = {
      {"Maren", true},   {"Maren,", true},  {"\"Maren.\"", true}, {"Éloise", true},
      {"O’Varn", true},  {"Lise-Anne", true}, {"maren", false},  {"Team", false},
      {"Everybody!", false}, {"Okay", false}, {"Thanks", false}, {"R2D2", false},
      {"Sir", false},    {"", false},       {"...", false},     {"Ωmega", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_name_like_word(c.word), c.like) << c.word;
}

// A name can point either way. "Thanks, Maren." with a reply within 10 s names the next speaker,
// while thanks given after someone has spoken name the speaker before. Only numbered speakers
// receive hints, and a full stop ends the name, so "Thanks Maren. Olbeck was right." gives just
// "Maren".
TEST(SpeakerResolveAddress, DirectAddressHints) {
  struct Case {
    const char* transcript;
    std::vector<AddressHint> hints;
  };
  const std::vector<Case> cases = {
      {"[00:00] Speaker 1: Thanks, Maren.\n[00:05] Speaker 3: Sure.", {{"Speaker 3", "Maren"}}},
      {"[00:00] Speaker 1: Thanks, Maren.\n[00:11] Speaker 3: Sure.", {}},  // more than 10 s later
      {"[00:00] Speaker 1: Maren, go ahead.\n[00:03] Speaker 3: Sure.", {{"Speaker 3", "Maren"}}},
      {"[00:00] Speaker 1: Maren Olbeck, you're up.\n[00:03] Speaker 3: Hi.", {{"Speaker 3", "Maren Olbeck"}}},
      {"[00:00] Speaker 1: And now over to Maren Olbeck.\n[00:03] Speaker 3: Hi.", {{"Speaker 3", "Maren Olbeck"}}},
      {"[00:00] Speaker 1: Next up Tobin\n[00:03] Speaker 3: Hi.", {{"Speaker 3", "Tobin"}}},
      {"[00:00] Speaker 2: Here are the figures.\n"
       "[00:04] Speaker 4: Thank you Maren Olbeck. Now the plan.\n"
       "[00:09] Speaker 4: More from me.",
       {{"Speaker 2", "Maren Olbeck"}}},
      {"[00:00] Speaker 2: Done.\n[00:04] Speaker 4: Okay, so thanks Maren, that helps.", {{"Speaker 2", "Maren"}}},
      {"[00:00] Speaker 2: Done.\n[00:04] Speaker 4: Thanks Maren. Olbeck was right.", {{"Speaker 2", "Maren"}}},
      {"[00:00] Speaker 1: Thanks, Maren.\n[00:05] Dana Roth: Sure.", {}},  // a named speaker needs no hint
      {"[00:00] Speaker 1: Thanks, everyone.\n[00:05] Speaker 3: Sure.", {}},
      {"[00:00] Speaker 1: Go ahead.\n[00:05] Speaker 3: Sure.", {}},
      {"[00:00] Speaker 1: I met Maren today.\n[00:05] Speaker 3: Sure.", {}},
      {"[00:00] Speaker 1: Thanks, Maren.\n[00:05] Speaker 3: Sure.\n[00:30] Speaker 1: Thanks, Maren.\n"
       "[00:31] Speaker 3: Again.",
       {{"Speaker 3", "Maren"}}},  // one pair once
  };
  // The whole list is compared, so a row with no hints also fails on an unexpected one.
  for (const auto& c : cases) EXPECT_EQ(direct_address_hints(parse_transcript(c.transcript)), c.hints) << c.transcript;
}

// A name counts as addressed when it opens the line before a comma, closes it after a comma, or
// follows a greeting or thanks. Letter case is ignored, but whole words must match, so "Marenko"
// is not "Maren".
TEST(SpeakerResolveAddress, VocativeOccurrence) {
  struct Case {
    const char* line;
    const char* name;
    bool vocative;
  };
  const Case cases[] = {
      {"Maren, can you share?", "Maren", true},
      {"What do you think, Maren?", "Maren", true},
      {"Sure, Maren.", "Maren", true},
      {"Hi maren let's start", "Maren", true},
      {"thank you Maren Olbeck and welcome", "Maren Olbeck", true},
      {"I spoke with Maren yesterday.", "Maren", false},
      {"Maren.", "Maren", false},  // at the start only the first rule counts
      {"Sure Maren.", "Maren", false},
      {"Marenko, hello", "Maren", false},
      {"Thanks, Maren", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(has_vocative_occurrence(parse_transcript(std::string("[00:00] Speaker 1: ") + c.line), c.name),
              c.vocative)
        << c.line;
}

// A numbered speaker can be negligible through very little talk, too few words, nothing beyond a
// sign-off, or a sign-off that falls near a brief attendance.
TEST(SpeakerResolveCards, NegligibleSpeakers) {
  struct Case {
    const char* transcript;
    std::vector<std::pair<int64_t, int64_t>> brief;
    bool negligible;
  };
  // The brief pairs are start and end in ms from the meeting start, matched with 2 s of slack at
  // both ends. A turn starting at 10,000 matches an attendance ending at 8,000 but not one ending
  // at 7,999; a turn ending at 5,000 misses one starting at 7,001.
  const std::vector<Case> cases = {
      {"[00:00] Speaker 2: Thanks, bye everyone!", {}, true},
      {"[00:00] Speaker 2: Thanks, the budget numbers look wrong\n[00:05] You: ok", {}, false},
      {"[00:00] Speaker 2: The budget numbers look wrong\n[00:01] You: ok", {}, true},  // 1 s of talk
      {"[00:00] Speaker 2: Thanks, the budget numbers look wrong\n[00:05] You: ok", {{6'000, 9'000}}, true},
      {"[00:00] Speaker 2: Thanks, the budget numbers look wrong\n[00:05] You: ok", {{7'001, 9'000}}, false},
      {"[00:10] Speaker 2: Thanks, the budget numbers look wrong\n[00:15] You: ok", {{1'000, 8'000}}, true},
      {"[00:10] Speaker 2: Thanks, the budget numbers look wrong\n[00:15] You: ok", {{1'000, 7'999}}, false},
      {"[00:00] Speaker 2: Budget.", {}, true},  // fewer than 2 words
      {"[00:00] Speaker 2: 42 17", {}, false},   // no lettered word: the sign-off rule needs one
      {"[00:00] Dana Roth: Bye.", {}, false},     // only numbered speakers
  };
  for (const auto& c : cases) {
    ResolveInputs in;
    in.transcript = c.transcript;
    in.brief_attendances = c.brief;
    auto entries = build_resolve_data(in);
    // Only Speaker 2 or Dana Roth gets a card in these rows, as "You" has none, so entry 0 is the
    // one under test.
    ASSERT_FALSE(entries.empty()) << c.transcript;
    EXPECT_EQ(entries[0].negligible, c.negligible) << c.transcript;
  }
}

// Runs all hint sources together to pin their order, their filters and the limit of six per card.
TEST(SpeakerResolveCards, HintsInOrderWithCap) {
  ResolveInputs in;
  in.transcript =
      "[00:00] Dana Roth: Welcome, let us begin with the quarterly plan. Thanks, Maren.\n"
      "[00:05] Speaker 2: Happy to start, the budget numbers look wrong this quarter.\n"
      "[00:10] You (echo?): Happy to start\n"
      "[00:21] You: Agreed.\n"
      "[00:25] Speaker 3: I agree with that assessment completely.\n";
  // A directory that doesn't exist must cost only the audio clips; the cards are still built.
  in.recordings_dir = "/nonexistent-recordings";
  in.meeting_start_ms = kStart;
  auto hint = [](const char* speaker, const char* name, const char* source, int64_t support) {
    db::StoredNameHint h;
    h.speaker = speaker;
    h.name = name;
    h.source = source;
    h.support = support;
    return h;
  };
  // The rows are deliberately not in output order: the result is sorted by support, so the screen
  // hint with 3 comes before Ilsa with 2.
  in.stored_hints = {
      hint("Speaker 2", "Tobin", "direct-address", 2),  // never said in vocative position: dropped
      hint("Speaker 2", "Okay Thanks", "screen", 5),    // interjection
      hint("Speaker 2", "Ilsa", "self-introduction", 2),
      hint("Speaker 2", "Maren Olbek", "screen", 3),    // the roster spells it
      hint("Speaker 2", "42", "screen", 9),             // not a name
      hint("Speaker 3", "Pimm Alder (Guest)", "screen", 1),
  };
  // "Weekly Sync" is not offered as a person, and "Dana Roth" is left out because a speaker
  // already bears that name.
  in.roster_names = {"Maren Olbeck", "Weekly Sync", "Kestrel Vann", "Dana Roth"};
  in.suggested_names = {"Ros Fenwick"};
  in.invitee_names = {"Pim Alder", "Kestral Vonn", "Ros Fenwick", "Quill Tarnby", "Uma Stone", "Vera Quist", "Wren Hale"};
  // The different letter case shows that confirmed names are matched without regard to it.
  in.confirmed_names = {"dana ROTH"};
  auto entries = build_resolve_data(in);
  ASSERT_EQ(entries.size(), 3u);  // the track labels get no card

  EXPECT_EQ(entries[0].speaker, "Dana Roth");
  EXPECT_TRUE(entries[0].resolved);
  EXPECT_TRUE(entries[0].confirmed);
  EXPECT_TRUE(entries[0].hints.empty());

  EXPECT_EQ(entries[1].speaker, "Speaker 2");
  EXPECT_FALSE(entries[1].resolved);
  EXPECT_FALSE(entries[1].confirmed);
  EXPECT_EQ(entries[1].talk_time_ms, 15'000);  // the echo line at 0:10 is dropped: 0:05 to 0:21, capped
  EXPECT_EQ(entries[1].turn_count, 1);
  // Supported hints come first, then roster names, then invitees with support 0. "Wren Hale" would
  // be the seventh and falls to the limit.
  EXPECT_EQ(entries[1].hints, (std::vector<ResolveHint>{
                                  {"Maren Olbeck", "screen-roster", 3},
                                  {"Ilsa", "self-introduction", 2},
                                  {"Kestrel Vann", "screen-roster", 0},
                                  {"Quill Tarnby", "calendar", 0},  // Pim sounds like a screen name,
                                  {"Uma Stone", "calendar", 0},     // Kestral like Kestrel, Ros is suggested
                                  {"Vera Quist", "calendar", 0},
                              }));
  // The "(Guest)" suffix is stripped, and the name keeps its own spelling because no roster name
  // sounds like it.
  EXPECT_EQ(entries[2].hints.front(), (ResolveHint{"Pimm Alder", "screen", 1}));
  EXPECT_EQ(entries[2].hints.size(), 6u);
  EXPECT_FALSE(entries[1].snippet_wav_b64.has_value());

  // A vocative "Tobin" in the transcript lets the stored direct-address hint through.
  in.transcript += "[00:40] You: Tobin, one more thing.\n";
  entries = build_resolve_data(in);
  ASSERT_EQ(entries.size(), 3u);
  // Tobin ties with Ilsa at support 2 and comes after the self-introduction, yet ahead of the
  // names without support.
  EXPECT_EQ(entries[1].hints[2], (ResolveHint{"Tobin", "direct-address", 2}));
}

// Spoken hints go through the same clean-up as stored ones: roster spelling is applied, and words
// that belong to labels are removed.
TEST(SpeakerResolveCards, SpokenHintTakesRosterSpellingAndExclusions) {
  ResolveInputs in;
  in.transcript =
      "[00:00] Speaker 1: Thanks, Marin.\n"
      "[00:05] Speaker 2: Numbers look fine to me overall.\n"
      "[00:20] Speaker 1: Over to Speaker.\n"
      "[00:22] Speaker 3: Happy to talk about the roadmap here.\n";
  in.roster_names = {"Maren Olbeck"};
  auto entries = build_resolve_data(in);
  ASSERT_EQ(entries.size(), 3u);
  // "Marin" is one word that sounds like the roster's first name: the chip carries the roster name.
  EXPECT_EQ(entries[1].hints, (std::vector<ResolveHint>{{"Maren Olbeck", "screen-roster", 1}}));
  // "Speaker" is the first word of a label: never a chip.
  EXPECT_EQ(entries[2].hints, (std::vector<ResolveHint>{{"Maren Olbeck", "screen-roster", 0}}));
}

// The exact string fixes key order and shows that a missing clip is written as null instead of
// being left out. The single line has no successor, hence 8,000 ms of talk.
TEST(SpeakerResolveCards, JsonShape) {
  ResolveInputs in;
  in.transcript = "[00:03] Speaker 2: Quarterly revenue fell short\n";
  auto entries = build_resolve_data(in);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(json::dump(to_json(entries)),
            R"([{"speaker":"Speaker 2","resolved":false,"confirmed":false,"negligible":false,)"
            R"("snippet_wav_b64":null,"snippet_t_ms":null,"talk_time_ms":8000,"first_spoke_ms":3000,)"
            R"("turn_count":1,"quotes":[{"t_ms":3000,"text":"Quarterly revenue fell short"}],"hints":[]}])");
  // No transcript, or one with nothing but track labels, gives an empty list.
  EXPECT_TRUE(build_resolve_data(ResolveInputs{}).empty());
  in.transcript = "[00:00] You: only me\n[00:01] Others: and them\n";
  EXPECT_TRUE(build_resolve_data(in).empty());
}

}  // namespace
}  // namespace tq::speaker_resolve
