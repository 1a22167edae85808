// Echo and fabrication gates of the transcriber, with the level and text measures they use.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>

#include "audio/aec.hpp"
#include "audio/sys_audio_health.hpp"
#include "audio/transcriber.hpp"
#include "util/env.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tq::transcriber {
namespace {

// Floor for the correlation sums: a mean-removed energy at or below this counts as a flat
// envelope, which has no shape to compare and would make the division meaningless.
constexpr float kEps = 1.1920929e-7f;
// Sample counts here assume 16 kHz, or 16 samples per millisecond. The same rate is written as a
// plain 16 in ms_to_samples, voiced_ms and the lag arithmetic, so these must change together.
constexpr int64_t kFrame = 1600;  // 100 ms
constexpr int64_t kEnvFrame = 160;  // 10 ms

// Rounds towards minus infinity, where C++ division rounds towards zero. Lags and far-side frame
// indexes can be negative: -750 / 100 gives -7 with a remainder, so the result becomes -8.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Negative times become sample 0, and times too large to multiply saturate at INT64_MAX, so a
// caller can cap the result at the track length without meeting an overflow.
int64_t ms_to_samples(int64_t ms) {
  const int64_t m = std::max<int64_t>(ms, 0);
  return m > INT64_MAX / 16 ? INT64_MAX : m * 16;
}

// Compared with the output of text_words joined by one space, so an entry must be lower case, free
// of punctuation and at most two words long to match at all.
constexpr std::array<std::string_view, 12> kStockPhrases = {
    "thank you", "thanks", "bye", "goodbye", "bye bye", "yeah",
    "yep", "yes", "okay", "ok", "sounds good", "see you"};

// Levels of the full and last partial 100 ms frames of a track.
std::vector<float> frame_levels(std::span<const float> samples, bool full_only) {
  std::vector<float> out;
  for (size_t f = 0; f < samples.size(); f += kFrame) {
    size_t len = std::min<size_t>(kFrame, samples.size() - f);
    // Leaving out the partial frame makes the number of levels equal size / kFrame, the bound
    // classify_echo_segment uses when it indexes both level lists.
    if (full_only && len < static_cast<size_t>(kFrame)) break;
    out.push_back(aec::rms_dbfs(samples.subspan(f, len)));
  }
  return out;
}

// centre, lo and hi are lags in ms, positive when the microphone hears the far side later.
// in_silence is a level in dBFS; high and low are correlation limits, and a value between them
// decides nothing.
struct GateSettings {
  int64_t centre = 0, lo = 0, hi = 0;
  float in_silence = -55.0f, high = 0.55f, low = 0.25f;
};

// Takes three measurements of one microphone segment (far-side level, best envelope correlation,
// longest run of speech over a silent far side), adds its overlap with dead stretches, then picks
// the first kind that fits. A measurement that cannot be made keeps its default, which tends
// towards TextFallback. Both level lists must hold full frames only.
EchoVerdict classify_echo_segment(const Segment& seg, std::span<const float> mic,
                                  std::span<const float> sys, const GateSettings& g,
                                  const std::vector<float>& mic_levels,
                                  const std::vector<float>& sys_levels, const DeadSpans& dead) {
  EchoVerdict v;
  const int64_t s = seg.start_ms, t = seg.end_ms;
  const int64_t M = static_cast<int64_t>(mic.size());
  const int64_t S = static_cast<int64_t>(sys.size());
  double lag_coverage = 0;
  if (M > 0 && S > 0 && t > s) {
    const int64_t a = std::min(M, ms_to_samples(s));
    const int64_t b = std::min(M, ms_to_samples(t));
    // A segment that starts at or past the end of the microphone track has no audio to measure.
    // Its far coverage stays 0, which also rules out InSilent.
    if (ms_to_samples(s) < b) {
      // Far-side window over every lag, with half a second of margin each side.
      const int64_t w0 = a - g.hi * 16 - 8000, w1 = b - g.lo * 16 + 8000;
      // With lags -500 to 1500 ms, a segment at 10-12 s looks at the far side from 8 s to 13 s.
      // Both ends are clamped because that window can begin before the recording or run past its
      // end.
      const int64_t c0 = std::clamp<int64_t>(w0, 0, S), c1 = std::clamp<int64_t>(w1, 0, S);
      const int64_t full = w1 - w0;
      const int64_t cut = std::max<int64_t>(c1 - c0, 0);
      v.far_level_dbfs = cut > 0 ? aec::rms_dbfs(sys.subspan(static_cast<size_t>(c0), static_cast<size_t>(cut)))
                                 : -120.0f;
      // Share of the wanted window that lies inside the system track. If the track stops at 10 s
      // in the example above, 2 of 5 s remain, giving 0.4, too little for InSilent to be concluded
      // from the level.
      v.far_coverage = full < 1 ? 0.0f : static_cast<float>(static_cast<double>(cut) / static_cast<double>(full));

      // Envelope correlation at 10 ms resolution.
      const std::vector<float> me = aec::envelope_db(mic.subspan(static_cast<size_t>(a), static_cast<size_t>(b - a)));
      const int64_t h = static_cast<int64_t>(me.size());
      const int64_t lo_f = floor_div(g.lo, 10), hi_f = floor_div(g.hi, 10);
      // Fewer than 25 envelope frames, a quarter of a second, are too short a shape to correlate;
      // such a segment keeps no correlation.
      if (h >= 25 && hi_f >= lo_f) {
        // Far-side sample that lines up with the segment's start at the largest lag, the earliest
        // one the search needs.
        int64_t c = a - hi_f * kEnvFrame;
        // A negative start moves to the first sample of the track on the same 10 ms grid, so a - c
        // stays a multiple of kEnvFrame. For a segment at 503 ms, a is 8048 and c is -15952, which
        // becomes 48 and gives base 50.
        if (c < 0) c = ((c % kEnvFrame) + kEnvFrame) % kEnvFrame;
        if (c < S) {
          // Index of the far-side frame level with the segment's start at lag 0; at lag L the
          // comparison starts at base - L.
          const int64_t base = (a - c) / kEnvFrame;
          // Only as far as the furthest lag can reach.
          const int64_t need = base - lo_f + h;
          const int64_t avail = (S - c) / kEnvFrame;
          // The count is held at zero or above because a large positive lo near the start of the
          // recording can make need negative, which would wrap when cast to size_t.
          const int64_t env_frames = std::max<int64_t>(std::min(need, avail), 0);
          const std::vector<float> se =
              aec::envelope_db(sys.subspan(static_cast<size_t>(c), static_cast<size_t>(env_frames * kEnvFrame)));
          const int64_t ns = static_cast<int64_t>(se.size());
          double mm = 0;
          for (float x : me) mm += x;
          mm /= static_cast<double>(h);
          // Sum of squared deviations, not divided by h. The far side's sum is left undivided too,
          // so the factor cancels in the correlation.
          double mvar = 0;
          for (float x : me) mvar += (x - mm) * (x - mm);
          int64_t counted = 0;
          for (int64_t L = lo_f; L <= hi_f; ++L) {
            const int64_t j = base - L;
            // A lag is tried only when its whole far-side window exists; a partial overlap would
            // compare fewer frames and could score high by chance.
            if (j < 0 || j + h > ns) continue;
            // Counted before the flatness tests, so lag_coverage tells how many lags had far-side
            // audio, not how many produced a correlation.
            ++counted;
            if (mvar <= kEps) continue;
            double sm = 0;
            for (int64_t i = 0; i < h; ++i) sm += se[static_cast<size_t>(j + i)];
            sm /= static_cast<double>(h);
            double sxy = 0, syy = 0;
            for (int64_t i = 0; i < h; ++i) {
              const double dx = me[static_cast<size_t>(i)] - mm, dy = se[static_cast<size_t>(j + i)] - sm;
              sxy += dx * dy;
              syy += dy * dy;
            }
            const double den = std::sqrt(mvar * syy);
            if (den <= kEps) continue;
            // Pearson correlation of the two level curves. It ignores a constant difference in
            // loudness, so an echo much quieter than its source can still score near 1.
            const float r = static_cast<float>(sxy / den);
            // The signed maximum is kept, so an opposite movement is no sign of echo. On a tie the
            // smaller lag stays, since lags are tried in rising order.
            if (!v.correlation || r > *v.correlation) {
              v.correlation = r;
              v.lag_ms = L * 10;
            }
          }
          // Share of the lag range that could be tested. Of 201 lags from -500 to 1500 ms, 120
          // tested gives about 0.6, below the 0.7 needed to call the segment uncorrelated.
          lag_coverage = static_cast<double>(counted) / static_cast<double>(std::max<int64_t>(hi_f - lo_f + 1, 1));
        }
      }
    }
    // Longest run of voiced mic frames whose far side (around the echo lag) was silent.
    const int64_t f0 = std::max<int64_t>(s, 0) / 100;
    // The end is rounded up to a whole frame, then limited to full microphone frames so that
    // mic_levels is not read past its end.
    const int64_t f1 = std::min((std::max<int64_t>(t, 0) + 99) / 100, M / kFrame);
    const int64_t sys_full = S / kFrame;
    int64_t run = 0;
    for (int64_t f = f0; f < f1; ++f) {
      const int64_t u = f * 100 - g.centre;
      // Takes in the far-side frames from 500 ms before to 500 ms after the matching frame. With
      // centre 0, microphone frame 20 checks far frames 15 to 25; end is exclusive.
      const int64_t first = floor_div(u - 500, 100), end = floor_div(u + 699, 100);
      // Where part of that window lies outside the system track, silence cannot be shown, so the
      // run starts again. With centre 0 this excludes the first five frames of a recording.
      if (first < 0 || end > sys_full || end < first) {
        run = 0;
        continue;
      }
      // Written as a negated comparison so that a level that is not a number also ends the run;
      // the far-side test below does the same.
      if (!(mic_levels[static_cast<size_t>(f)] > -35.0f)) {
        run = 0;
        continue;
      }
      bool quiet = true;
      for (int64_t k = first; k < end; ++k) {
        if (!(sys_levels[static_cast<size_t>(k)] < g.in_silence)) {
          quiet = false;
          break;
        }
      }
      if (quiet) {
        run += 100;
        v.silent_run_ms = std::max(v.silent_run_ms, run);
      } else {
        run = 0;
      }
    }
  }
  int64_t dead_overlap = 0;
  for (const auto& [ds, de] : dead) {
    // Spans and segment times are both in ms from the start of the recording. A span that misses
    // the segment gives a negative difference, which counts as 0.
    dead_overlap += std::max<int64_t>(0, std::min(static_cast<int64_t>(de), t) - std::max(static_cast<int64_t>(ds), s));
  }

  // The order matters. A dead system track reads as silence, so this test must come before
  // InSilent and GenuineRun, or lost audio would pass as proof that the owner spoke. With 1600 ms
  // dead in a 3000 ms segment, 3200 >= 3000 holds. The minimum of 1 keeps an empty segment without
  // overlap from qualifying. Correlation is consulted only after the silence tests.
  if (2 * dead_overlap >= std::max<int64_t>(t - s, 1)) v.kind = EchoKind::Unverified;
  else if (v.far_coverage >= 0.5f && v.far_level_dbfs < g.in_silence) v.kind = EchoKind::InSilent;
  else if (v.silent_run_ms > 799) v.kind = EchoKind::GenuineRun;
  else if (v.correlation && *v.correlation >= g.high) v.kind = EchoKind::Echo;
  else if (v.correlation && *v.correlation <= g.low && lag_coverage >= 0.7 && v.far_level_dbfs >= g.in_silence)
    v.kind = EchoKind::Uncorrelated;
  else v.kind = EchoKind::TextFallback;

  log("[echo-gate] ", "seg@{}s in_rms={:.1f}dBFS corr={} lag={} run={}ms -> {}", s / 1000, v.far_level_dbfs,
      v.correlation ? fmt::format("{:.2f}", *v.correlation) : std::string("n/a"),
      v.correlation ? fmt::format("{}ms", v.lag_ms) : std::string("n/a"), v.silent_run_ms,
      echo_kind_name(v.kind));
  return v;
}

// Repeats collapse, so "no no no" counts as one word in the similarity measures.
std::set<std::string> word_set_of(std::string_view text) {
  auto words = text_words(text);
  return std::set<std::string>(words.begin(), words.end());
}

size_t intersection_size(const std::set<std::string>& a, const std::set<std::string>& b) {
  size_t n = 0;
  for (const auto& w : a) n += b.count(w);
  return n;
}

std::string dead_span_list(const DeadSpans& spans) {
  std::string out = "[";
  for (size_t i = 0; i < spans.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("({}, {})", spans[i].first, spans[i].second);
  }
  return out + "]";
}

}  // namespace

// Matched against text_words output, so entries are lower case without punctuation. The extern
// declaration in the header gives this constant external linkage.
const std::vector<std::string_view> CONTENT_STOP_WORDS = {
    "you", "thank", "thanks", "the", "a", "an", "and", "so", "okay", "ok", "yeah", "yep", "yes", "no",
    "uh", "um", "mm", "hmm", "i", "to", "of", "is", "it", "oh", "well", "like", "just"};

std::string_view echo_kind_name(EchoKind kind) {
  switch (kind) {
    case EchoKind::InSilent: return "you (in-silent)";
    case EchoKind::GenuineRun: return "you (genuine-run)";
    case EchoKind::Echo: return "echo";
    case EchoKind::Uncorrelated: return "you (uncorrelated)";
    case EchoKind::TextFallback: return "text-fallback";
    case EchoKind::Unverified: return "unverified (system track dead)";
  }
  return "text-fallback";
}

// A value outside the range is replaced by the fallback, not clamped: 1.5 for a 0 to 1 setting
// with default 0.55 gives 0.55. NaN needs its own test because it passes both range comparisons.
float env_f32(const char* name, float low, float high, float fallback) {
  auto v = env::get(name);
  if (!v || !text::is_valid_utf8(*v)) return fallback;
  const auto f = text::parse_float(text::trim(*v));
  if (!f || std::isnan(*f) || *f < low || *f > high) return fallback;
  return *f;
}

// ---- text forms ----------------------------------------------------------------------------

std::string comparison_text(std::string_view input) {
  std::string joined;
  // A run of white space is remembered here and written as one space when another character
  // follows, which also trims both ends. Punctuation stays, so "Yes." and "yes" remain different.
  bool pending = false;
  for (char32_t c : text::decode_utf8(input)) {
    if (text::is_white_space(c)) {
      pending = true;
      continue;
    }
    if (pending && !joined.empty()) joined.push_back(' ');
    pending = false;
    text::append_utf8(joined, c);
  }
  return text::to_lower(joined);
}

// Characters that are neither letters, digits nor white space vanish without splitting the word:
// "Don't stop" gives "dont" and "stop".
std::vector<std::string> text_words(std::string_view input) {
  std::vector<std::string> words;
  std::string cur;
  for (char32_t c : text::decode_utf8(comparison_text(input))) {
    if (text::is_white_space(c)) {
      if (!cur.empty()) words.push_back(std::move(cur));
      cur.clear();
    } else if (text::is_alphanumeric(c)) {
      text::append_utf8(cur, c);
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

std::vector<std::string> word_set(std::string_view text) {
  auto s = word_set_of(text);
  return std::vector<std::string>(s.begin(), s.end());
}

// Punctuation and case do not matter, so "Thank you." matches, while "Thank you all" is too long.
bool is_stock_phrase(std::string_view text) {
  auto words = text_words(text);
  if (words.empty() || words.size() > 2) return false;
  std::string joined = words.size() == 1 ? words[0] : words[0] + " " + words[1];
  return std::find(kStockPhrases.begin(), kStockPhrases.end(), joined) != kStockPhrases.end();
}

// Shared distinct words divided by the smaller set, so a fragment scores fully against a longer
// sentence: "send the report" against "please send the report today" gives 3 / 3 = 1. Text without
// words gives 0, which also avoids dividing by zero.
float text_similarity(std::string_view a, std::string_view b) {
  auto A = word_set_of(a), B = word_set_of(b);
  if (A.empty() || B.empty()) return 0.0f;
  return static_cast<float>(intersection_size(A, B)) / static_cast<float>(std::min(A.size(), B.size()));
}

unsigned shared_content_words(std::string_view a, std::string_view b) {
  auto A = word_set_of(a), B = word_set_of(b);
  for (auto w : CONTENT_STOP_WORDS) {
    A.erase(std::string(w));
    B.erase(std::string(w));
  }
  return static_cast<unsigned>(intersection_size(A, B));
}

// ---- level measures ------------------------------------------------------------------------

float segment_rms_dbfs(std::span<const float> samples, int64_t start_ms, int64_t end_ms) {
  const int64_t n = static_cast<int64_t>(samples.size());
  const int64_t a = ms_to_samples(start_ms);
  const int64_t b = std::min(ms_to_samples(end_ms), n);
  // An empty, reversed or out-of-track range reports -120 dBFS, so callers treat it as silence.
  if (b <= a) return -120.0f;
  return aec::rms_dbfs(samples.subspan(static_cast<size_t>(a), static_cast<size_t>(b - a)));
}

// The last partial frame adds its own length: 2000 loud samples give 100 + 25 = 125 ms. A level
// equal to the threshold is not voiced.
int64_t voiced_ms(std::span<const float> samples, float threshold_dbfs) {
  int64_t ms = 0;
  for (size_t f = 0; f < samples.size(); f += kFrame) {
    const size_t len = std::min<size_t>(kFrame, samples.size() - f);
    if (aec::rms_dbfs(samples.subspan(f, len)) > threshold_dbfs) ms += static_cast<int64_t>(len / 16);
  }
  return ms;
}

std::pair<float, float> track_activity_report(std::span<const float> samples) {
  if (samples.empty()) return {-120.0f, 0.0f};
  auto levels = frame_levels(samples, false);
  size_t active = 0;
  // The final partial frame weighs as much as a full one in the percentage.
  for (float l : levels) active += l > -60.0f;
  return {aec::rms_dbfs(samples), static_cast<float>(active) * 100.0f / static_cast<float>(levels.size())};
}

// ---- gates ---------------------------------------------------------------------------------

std::vector<bool> owner_gate_flags(const std::vector<Segment>& segments, std::span<const float> mic,
                                   const OwnerSimilarity& owner) {
  // Flags line up with segments by index. False means the echo gates may still relabel the
  // segment, so missing audio, a missing embedding and other labels all leave it at that.
  std::vector<bool> flags(segments.size(), false);
  const int64_t M = static_cast<int64_t>(mic.size());
  for (size_t i = 0; i < segments.size(); ++i) {
    const auto& seg = segments[i];
    if (seg.label != kLabelYou) continue;
    const int64_t secs = seg.start_ms / 1000;
    const int64_t a = ms_to_samples(seg.start_ms);
    const int64_t b = std::min(ms_to_samples(seg.end_ms), M);
    if (b <= a) {
      log("[owner-gate] ", "seg@{}s empty audio slice -> echo-eligible", secs);
      continue;
    }
    std::optional<float> cos;
    // The test is required because calling an empty std::function throws.
    if (owner) cos = owner(mic.subspan(static_cast<size_t>(a), static_cast<size_t>(b - a)));
    if (!cos) {
      log("[owner-gate] ", "seg@{}s no embedding -> echo-eligible", secs);
      continue;
    }
    flags[i] = *cos >= 0.45f;
    log("[owner-gate] ", "seg@{}s cos={:.2f} -> {}", secs, *cos, flags[i] ? "you" : "echo-eligible");
  }
  return flags;
}

std::vector<EchoVerdict> echo_gate_verdicts(const std::vector<Segment>& segments,
                                            std::span<const float> mic, std::span<const float> sys,
                                            bool echo_suppression_applied, int64_t echo_delay_ms,
                                            const DeadSpans& dead_spans) {
  // With the gates switched off the result is empty instead of one verdict per segment, and
  // finish_two_track then falls back to its text test.
  if (auto sw = env::get("TARNQUILL_ECHO_GATES")) {
    const std::string v = text::ascii_lower(text::trim(*sw));
    if (v == "0" || v == "no" || v == "off" || v == "false") {
      log("[echo-gate] ", "disabled via TARNQUILL_ECHO_GATES — text rules only");
      return {};
    }
  }
  GateSettings g;
  g.centre = echo_suppression_applied ? echo_delay_ms : 0;
  // The lag window reaches 500 ms before and 1500 ms after the expected delay: a delay of 200 ms
  // is searched from -300 to 1700 ms.
  g.lo = g.centre - 500;
  g.hi = g.centre + 1500;
  g.in_silence = env_f32("TARNQUILL_ECHO_IN_SILENCE_DBFS", -120.0f, 0.0f, -55.0f);
  g.high = env_f32("TARNQUILL_ECHO_CORR_HIGH", 0.0f, 1.0f, 0.55f);
  g.low = env_f32("TARNQUILL_ECHO_CORR_LOW", 0.0f, 1.0f, 0.25f);
  // Levels of both tracks are computed once here and shared by all segments, since neighbouring
  // segments read overlapping frames.
  const std::vector<float> mic_levels = frame_levels(mic, true);
  const std::vector<float> sys_levels = frame_levels(sys, true);
  std::vector<EchoVerdict> out;
  out.reserve(segments.size());
  for (const auto& seg : segments) {
    if (seg.label != kLabelYou) {
      // A placeholder keeps verdict indexes equal to segment indexes, which finish_two_track
      // relies on.
      out.push_back(EchoVerdict{});
      continue;
    }
    out.push_back(classify_echo_segment(seg, mic, sys, g, mic_levels, sys_levels, dead_spans));
  }
  return out;
}

// Decides from text and timing alone whether a microphone segment repeats the far side. Either of
// two tests is enough: a close one that asks for real content words, or a slightly wider one that
// asks for nearly all of the segment's words.
bool you_is_bleed(int64_t start_ms, int64_t end_ms, std::string_view text,
                  const std::vector<OtherSideItem>& others) {
  // Short courtesies are said by both sides at about the same time, so matching words prove
  // nothing about echo.
  if (is_stock_phrase(text)) return false;
  const auto mine = word_set_of(text);
  for (const auto& o : others) {
    // The two ranges may be up to 4 s apart: a far segment at 10-12 s is compared with anything
    // touching 6-16 s.
    if (o.start_ms - 4000 <= end_ms && start_ms <= o.end_ms + 4000) {
      if (shared_content_words(text, o.text) >= 2 && text_similarity(text, o.text) >= 0.5f) return true;
    }
    if (o.start_ms - 5000 <= end_ms && start_ms <= o.end_ms + 5000) {
      const auto theirs = word_set_of(o.text);
      // Here the share is taken of this segment's own words, filler included, so a short far
      // fragment cannot condemn a long reply. Four of five words found gives 0.8 and passes.
      if (mine.size() >= 2 && theirs.size() >= 2 &&
          static_cast<double>(intersection_size(mine, theirs)) / static_cast<double>(mine.size()) >= 0.8) {
        return true;
      }
    }
  }
  return false;
}

// Returns the times of owner segments with no similar far-side text within 5 s. Overlap in time
// alone does not exclude a segment; half of the smaller word set must match as well.
std::vector<std::pair<int64_t, int64_t>> owner_enroll_clean_ranges(const std::vector<Segment>& segments) {
  std::vector<const Segment*> others;
  for (const auto& s : segments) {
    // Echo and unverified segments come from the microphone, so they are not evidence of what the
    // other side said.
    if (s.label != kLabelYou && s.label != kLabelEcho && s.label != kLabelUnverified) others.push_back(&s);
  }
  std::vector<std::pair<int64_t, int64_t>> out;
  for (const auto& s : segments) {
    if (s.label != kLabelYou) continue;
    bool clean = true;
    for (const Segment* o : others) {
      if (o->start_ms - 5000 <= s.end_ms && s.start_ms <= o->end_ms + 5000 &&
          text_similarity(s.text, o->text) >= 0.5f) {
        clean = false;
        break;
      }
    }
    if (clean) out.emplace_back(s.start_ms, s.end_ms);
  }
  return out;
}

// Works in two passes: segments below fabrication_dbfs go first, then runs of short, quiet,
// repeated text among the rest. The order of the survivors is kept.
std::vector<Segment> drop_fabricated_sys_segments(const std::vector<Segment>& segments,
                                                  std::span<const float> sys,
                                                  float fabrication_dbfs, float repeat_dbfs) {
  // Holds pointers into the caller's vector, which stays unchanged for the whole call; the level
  // is kept to avoid measuring it again.
  struct Kept {
    const Segment* seg;
    float level;
    bool dropped = false;
  };
  std::vector<Kept> kept;
  for (const auto& s : segments) {
    const float level = segment_rms_dbfs(sys, s.start_ms, s.end_ms);
    if (level < fabrication_dbfs) {
      log("[transcriber] ", "SANITY: dropped fabricated sys seg@{}s (rms={:.1f} dBFS)", s.start_ms / 1000, level);
      continue;
    }
    kept.push_back({&s, level});
  }
  // Quiet enough and at most three words separated by white space. Blank text has zero words and
  // so also qualifies.
  auto candidate = [&](const Kept& k) {
    if (!(k.level < repeat_dbfs)) return false;
    size_t words = 0;
    bool in_word = false;
    for (char32_t c : text::decode_utf8(k.seg->text)) {
      const bool ws = text::is_white_space(c);
      if (!ws && !in_word) ++words;
      in_word = !ws;
    }
    return words <= 3;
  };
  for (size_t i = 0; i < kept.size();) {
    if (!candidate(kept[i])) {
      ++i;
      continue;
    }
    size_t k = i;
    while (k < kept.size() && candidate(kept[k])) ++k;
    // A loop needs at least three neighbours with at most two distinct texts: "Thank you.", "Thank
    // you.", "Okay." is dropped whole. Neighbours are counted after the first pass, so a segment
    // removed there does not break a run.
    if (k - i >= 3) {
      std::set<std::string> distinct;
      for (size_t j = i; j < k; ++j) distinct.insert(comparison_text(kept[j].seg->text));
      if (distinct.size() <= 2) {
        for (size_t j = i; j < k; ++j) {
          kept[j].dropped = true;
          log("[transcriber] ", "SANITY: dropped fabricated sys seg@{}s (rms={:.1f} dBFS, repetition loop x{})",
              kept[j].seg->start_ms / 1000, kept[j].level, k - i);
        }
      }
    }
    // Moves past the whole run. k is at least i + 1, because kept[i] already passed the test, so
    // the loop advances.
    i = k;
  }
  std::vector<Segment> out;
  for (const auto& k : kept) {
    if (!k.dropped) out.push_back(*k.seg);
  }
  return out;
}

// Turns the joined segments of both tracks into the final list: sort, merge repeats, gather owner
// flags and echo verdicts, then relabel microphone segments. Text and times are not changed by the
// relabelling, and doubtful segments are marked rather than removed.
std::vector<Segment> finish_two_track(std::vector<Segment> segments,
                                      std::optional<std::span<const float>> mic,
                                      std::optional<std::span<const float>> sys,
                                      bool echo_suppression_applied, int64_t echo_delay_ms,
                                      const OwnerSimilarity& owner) {
  // Stable, so segments with equal start times keep the order in which the caller supplied them.
  std::stable_sort(segments.begin(), segments.end(),
                   [](const Segment& a, const Segment& b) { return a.start_ms < b.start_ms; });
  // Must come before the flags and verdicts, which are matched to segments by index and would go
  // out of step if the list were merged later.
  merge_repeated_segments(segments);

  std::vector<bool> owner_flags(segments.size(), false);
  const bool owner_computed = mic && owner;
  if (owner_computed) owner_flags = owner_gate_flags(segments, *mic, owner);

  DeadSpans dead;
  if (sys) {
    dead = sys_audio_health::sys_dead_spans(*sys, 16000);
    if (!dead.empty()) {
      uint64_t total = 0;
      // The spans are unsigned, so a reversed pair is counted as 0 instead of wrapping to a huge
      // total.
      for (const auto& [a, b] : dead) total += b > a ? b - a : 0;
      log("[sysaudio-health] ",
          "system track was DEAD for {:.0f}s across {} span(s) {} — mic segments there are labelled \"{}\" "
          "instead of being asserted as the owner",
          static_cast<double>(total) / 1000.0, dead.size(), dead_span_list(dead), kLabelUnverified);
    }
  }

  const bool any_other =
      std::any_of(segments.begin(), segments.end(), [](const Segment& s) { return s.label != kLabelYou; });
  std::vector<EchoVerdict> verdicts;
  // Verdicts need both tracks, and are skipped when there is no owner check, no other label and no
  // dead stretch.
  if (mic && sys && (owner_computed || any_other || !dead.empty())) {
    verdicts = echo_gate_verdicts(segments, *mic, *sys, echo_suppression_applied, echo_delay_ms, dead);
  }

  const bool any_dead_verdict = std::any_of(verdicts.begin(), verdicts.end(),
                                            [](const EchoVerdict& v) { return v.kind == EchoKind::Unverified; });
  // Without a dead verdict, relabelling needs at least one segment from the other side to compare
  // with; otherwise the list goes back as it stands.
  if (!any_dead_verdict && !(segments.size() >= 2 && any_other)) return segments;

  std::vector<OtherSideItem> others;
  for (const auto& s : segments) {
    // Collected before any relabelling, so a microphone segment marked as echo in the loop below
    // does not become evidence against the next one.
    if (s.label != kLabelYou) others.push_back({s.start_ms, s.end_ms, s.text});
  }
  for (size_t i = 0; i < segments.size(); ++i) {
    Segment& s = segments[i];
    // A voiceprint match outranks every gate, including a dead system track.
    if (s.label != kLabelYou || owner_flags[i]) continue;
    std::optional<EchoKind> kind;
    // With no verdicts, kind stays empty and compares unequal to every enumerator, so control
    // falls through to the text test.
    if (i < verdicts.size()) kind = verdicts[i].kind;
    // These three kinds are evidence from the audio that the owner spoke, so matching text is not
    // allowed to overturn them.
    if (kind == EchoKind::InSilent || kind == EchoKind::GenuineRun || kind == EchoKind::Uncorrelated) continue;
    if (kind == EchoKind::Echo) {
      s.label = std::string(kLabelEcho);
    } else if (kind == EchoKind::Unverified) {
      s.label = std::string(kLabelUnverified);
    } else if (you_is_bleed(s.start_ms, s.end_ms, s.text, others)) {
      s.label = std::string(kLabelEcho);
    }
  }
  return segments;
}

}  // namespace tq::transcriber
