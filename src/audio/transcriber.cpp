/*
 * Turns 16 kHz samples into timed, labelled text with a speech context that is loaded when first
 * needed. The public transcribe calls hold context_mu_ from loading to the end of decoding, so one
 * decode runs at a time, while path, language and prompt have their own short locks. Whole tracks
 * go through echo cancelling, language detection, a silence check, decoding, labelling and a
 * filter for invented far-side text before finish_two_track(). The incremental call starts from
 * segments made earlier and decodes just the samples after them. Where both are held, context_mu_
 * is taken before path_mu_.
 */
#include "audio/transcriber.hpp"

#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "audio/aec.hpp"
#include "tracks/transcriber_wav.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tq::transcriber {
namespace {

constexpr std::string_view kTag = "[transcriber] ";

// Stock phrases that speech models invent on silence or music, in normalised form.
constexpr std::array<std::string_view, 20> kHallucinationPhrases = {
    "thank you for watching",
    "thanks for watching",
    "please subscribe",
    "don t forget to subscribe",
    "like and subscribe",
    "see you in the next video",
    "see you next time",
    "sous titrage société radio canada",
    "sous titres réalisés par la communauté d amara org",
    "sous titres réalisés para la communauté d amara org",
    "sous titres faits par la communauté d amara org",
    "merci d avoir regardé cette vidéo",
    "merci d avoir regardé",
    "abonnez vous",
    "amara org",
    "字幕by",
    "字幕志愿者",
    "ご視聴ありがとうございました",
    "gracias por ver el video",
    "subtítulos realizados por la comunidad de amara org",
};

// Alphanumeric runs in lower case, every other run one space, no space at either end.
std::string normalise_phrase(std::string_view text) {
  // Other characters become a pending space, written when the next letter or digit comes: "Don't
  // forget!" gives "don t forget". This is why the phrases above are spelled without apostrophes
  // or hyphens.
  std::string out;
  bool pending_space = false;
  for (char32_t c : text::decode_utf8(text)) {
    if (text::is_alphanumeric(c)) {
      if (pending_space && !out.empty()) out.push_back(' ');
      pending_space = false;
      std::string one;
      text::append_utf8(one, c);
      out += text::to_lower(one);
    } else {
      pending_space = true;
    }
  }
  return out;
}

// Asks for the cores this process may run on, which can be fewer than the machine has. The
// fallback may answer 0 for unknown, which becomes nothing.
std::optional<unsigned> available_parallelism() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  if (n > 0) return n;
  return std::nullopt;
}

// A blank prompt counts as none; any other is passed on untrimmed.
std::optional<std::string> usable_prompt(const std::optional<std::string>& prompt) {
  if (!prompt || text::trim(*prompt).empty()) return std::nullopt;
  return prompt;
}

float sys_fabrication_dbfs() { return env_f32("TARNQUILL_SYS_FABRICATION_DBFS", -120.0f, 0.0f, -55.0f); }
float sys_repeat_dbfs() { return env_f32("TARNQUILL_SYS_REPEAT_DBFS", -120.0f, 0.0f, -40.0f); }

// Multiplies before dividing to keep parts of a second: 24000 samples give 1500 ms.
int64_t samples_to_ms(uint64_t samples) { return static_cast<int64_t>(samples * 1000 / 16000); }

// The span points into the vector, which must stay alive and unchanged while the span is used.
std::optional<std::span<const float>> as_span(const std::optional<std::vector<float>>& v) {
  if (!v) return std::nullopt;
  return std::span<const float>(*v);
}

}  // namespace

// Leaves one core free and does not go below two threads. With 8 cores the answer is 7 when the
// load is unknown, 4 when 3 cores are busy and 2 when all are. all_but_one is at least 2, so the
// bounds given to clamp are in order.
int decode_threads_for(std::optional<unsigned> n, std::optional<unsigned> busy_elsewhere) {
  if (!n || *n == 0) return 3;
  const int all_but_one = std::max(static_cast<int>(*n) - 1, 2);
  if (!busy_elsewhere) return all_but_one;
  const int free = static_cast<int>(*n) - static_cast<int>(std::min(*busy_elsewhere, *n));
  return std::clamp(free - 1, 2, all_but_one);
}

namespace {

struct CpuTimes {
  uint64_t idle = 0, total = 0;  // ticks of all cores
  double own_secs = 0;           // this process
};

std::optional<CpuTimes> cpu_times() {
  std::ifstream stat("/proc/stat");
  std::string cpu;
  // The first line of /proc/stat sums all cores: user, nice, system, idle, iowait, irq, softirq,
  // steal. The guest fields after these are already part of user and nice, so reading on would
  // count them twice.
  uint64_t v[8] = {};
  if (!(stat >> cpu) || cpu != "cpu") return std::nullopt;
  for (auto& x : v) {
    if (!(stat >> x)) return std::nullopt;
  }
  timespec own {};
  if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &own) != 0) return std::nullopt;
  CpuTimes t;
  // Waiting for I/O counts as idle, since the core is free for the decoder meanwhile.
  t.idle = v[3] + v[4];
  for (uint64_t x : v) t.total += x;
  t.own_secs = static_cast<double>(own.tv_sec) + static_cast<double>(own.tv_nsec) / 1e9;
  return t;
}

}  // namespace

std::optional<unsigned> busy_cores_elsewhere() {
  // A fresh look at most every 2 s: passes that follow each other closely share it.
  static std::mutex mu;
  static std::optional<unsigned> last;
  static std::chrono::steady_clock::time_point taken;
  // Held through the 100 ms measurement, so callers that arrive meanwhile wait and then share its
  // result.
  std::lock_guard lk(mu);
  const auto now = std::chrono::steady_clock::now();
  if (last && now - taken < std::chrono::seconds(2)) return last;
  const auto cores = available_parallelism();
  auto a = cpu_times();
  // A failed look answers nothing and is not remembered, so the next call may try again.
  if (!cores || !a) return std::nullopt;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto b = cpu_times();
  // Without a tick between the two readings there would be nothing to divide by.
  if (!b || b->total <= a->total) return std::nullopt;
  const double ticks_per_sec = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double all = static_cast<double>(b->total - a->total);
  // Time our own threads ran counts as free: they are not what the decoder competes with.
  const double own = std::max(0.0, (b->own_secs - a->own_secs) * ticks_per_sec);
  // The two clocks do not agree exactly, so the sum can pass the total and is capped. With 8 cores
  // at 100 ticks a second, 100 ms hold 80 ticks; 40 idle and 20 of our own make 0.75 free, so 2
  // cores are busy.
  const double free = std::min(1.0, (static_cast<double>(b->idle - a->idle) + own) / all);
  last = static_cast<unsigned>(std::lround((1.0 - free) * static_cast<double>(*cores)));
  taken = std::chrono::steady_clock::now();
  return last;
}

int decode_threads() { return decode_threads_for(available_parallelism(), busy_cores_elsewhere()); }

// A phrase anywhere in the text is enough, so a longer sentence that contains one matches too.
bool is_hallucination_phrase(std::string_view text) {
  const std::string norm = normalise_phrase(text);
  if (norm.empty()) return false;
  for (auto p : kHallucinationPhrases) {
    if (norm.find(p) != std::string::npos) return true;
  }
  return false;
}

Result<std::vector<Segment>> run_whisper(SpeechContext& context, std::span<const float> samples,
                                         const std::optional<std::string>& language,
                                         const std::optional<std::string>& prompt) {
  DecodeOptions options;
  options.language = language;
  options.prompt = usable_prompt(prompt);
  // Worked out anew for each run, so the thread count follows the load of the machine.
  options.threads = decode_threads();
  TQ_TRY_ASSIGN(auto raw, context.full(samples, options));
  std::vector<Segment> out;
  out.reserve(raw.size());
  for (auto& r : raw) {
    // The decoder counts in hundredths of a second: t0 = 150 becomes 1500 ms. The label stays
    // empty here, and the callers fill it in.
    Segment s{r.t0 * 10, r.t1 * 10, std::move(r.text), ""};
    if (is_hallucination_phrase(s.text)) {
      log(kTag, "SANITY: dropped hallucination phrase seg@{}s {}", s.start_ms / 1000,
          text::debug_quote(text::trim(s.text)));
      continue;
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::string render_segments(const std::vector<Segment>& segments) {
  std::string out;
  for (const auto& seg : segments) {
    std::string_view t = text::trim(seg.text);
    if (t.empty()) continue;
    // A start before zero is shown as 00:00.
    const int64_t s = std::max<int64_t>(seg.start_ms / 1000, 0);
    const int64_t h = s / 3600, m = (s - h * 3600) / 60, sec = s % 60;
    // Hours appear from the first full hour on: 3599999 ms is 59:59 and 3600000 ms is 1:00:00.
    std::string time = seg.start_ms <= 3599999 ? fmt::format("{:02}:{:02}", m, sec)
                                               : fmt::format("{}:{:02}:{:02}", h, m, sec);
    out += fmt::format("[{}] {}: {}\n", time, seg.label, t);
  }
  return std::string(text::trim(out));
}

// ---- Transcriber ---------------------------------------------------------------------------

Transcriber::Transcriber(std::shared_ptr<SpeechEngine> engine) : engine_(std::move(engine)) {}

void Transcriber::set_model_path(const std::filesystem::path& path) {
  // Waits for a running decode to end. Taking path_mu_ first would make readers of the path wait
  // as well, and could deadlock with loaded_locked(), which takes it while context_mu_ is held.
  std::lock_guard ctx(context_mu_);
  std::lock_guard lk(path_mu_);
  // Choosing the same model again keeps the loaded context; another path drops it, and the next
  // use loads the new model.
  if (model_path_ && *model_path_ == path) return;
  context_.reset();
  model_path_ = path;
}

// Blank and "auto" both become nothing, which leaves the choice to detection in the two-track
// pass; " FR " is stored as "fr".
void Transcriber::set_language(const std::optional<std::string>& language) {
  std::optional<std::string> v;
  if (language) {
    std::string l = text::ascii_lower(text::trim(*language));
    if (!l.empty() && l != "auto") v = std::move(l);
  }
  std::lock_guard lk(language_mu_);
  language_ = std::move(v);
}

void Transcriber::set_initial_prompt(const std::optional<std::string>& prompt) {
  std::optional<std::string> v;
  if (prompt) {
    std::string p = *prompt;
    // Removed before trimming, so a prompt of nothing but NUL characters and blanks counts as
    // none.
    p.erase(std::remove(p.begin(), p.end(), '\0'), p.end());
    std::string t(text::trim(p));
    if (!t.empty()) v = std::move(t);
  }
  std::lock_guard lk(prompt_mu_);
  initial_prompt_ = std::move(v);
}

// The caller must hold context_mu_, which guards context_. path_mu_ is held just for the copy, so
// the path and state can still be read during a long load.
Result<std::shared_ptr<SpeechContext>> Transcriber::loaded_locked() {
  if (context_) return context_;
  std::optional<std::filesystem::path> path;
  {
    std::lock_guard lk(path_mu_);
    path = model_path_;
  }
  if (!path) return make_error("no transcription model selected");
  TQ_TRY_ASSIGN(context_, engine_->load(*path));
  return context_;
}

Status Transcriber::ensure_loaded() {
  std::lock_guard ctx(context_mu_);
  TQ_TRY(loaded_locked());
  return ok();
}

// Waits for a running decode. The path goes too, so later calls fail with "no transcription model
// selected" until set_model_path() is called.
void Transcriber::unload() {
  std::lock_guard ctx(context_mu_);
  std::lock_guard lk(path_mu_);
  context_.reset();
  model_path_.reset();
  state_ = diarizer::State::idle();
}

// Guarded by path_mu_ rather than context_mu_, so it can be asked while a decode runs.
diarizer::State Transcriber::state() const {
  std::lock_guard lk(path_mu_);
  return state_;
}

void Transcriber::set_state(diarizer::State state) {
  std::lock_guard lk(path_mu_);
  state_ = std::move(state);
}

std::optional<std::string> Transcriber::language() const {
  std::lock_guard lk(language_mu_);
  return language_;
}

std::optional<std::string> Transcriber::initial_prompt() const {
  std::lock_guard lk(prompt_mu_);
  return initial_prompt_;
}

std::optional<std::filesystem::path> Transcriber::model_path() const {
  std::lock_guard lk(path_mu_);
  return model_path_;
}

// Needs context_mu_ and therefore waits while a decode or a load is under way.
bool Transcriber::is_loaded() const {
  std::lock_guard ctx(context_mu_);
  return context_ != nullptr;
}

Result<std::vector<Segment>> Transcriber::transcribe_samples(std::span<const float> samples,
                                                             int64_t offset_ms,
                                                             std::string_view label) {
  // Answered before the lock and the load, so an empty window neither waits nor needs a model.
  if (samples.empty()) return std::vector<Segment>{};
  std::lock_guard ctx(context_mu_);
  TQ_TRY_ASSIGN(auto context, loaded_locked());
  // Language and prompt are copied for this run; a change made meanwhile takes effect with the
  // next one.
  TQ_TRY_ASSIGN(auto segs, run_whisper(*context, samples, language(), initial_prompt()));
  for (auto& s : segs) {
    s.start_ms += offset_ms;
    s.end_ms += offset_ms;
    s.label = std::string(label);
  }
  return segs;
}

namespace {

// Settings as they were when the pass began, so both tracks are decoded with the same ones.
struct PassInputs {
  std::shared_ptr<SpeechContext> context;
  std::optional<std::string> language;
  std::optional<std::string> prompt;
};

Result<std::vector<Segment>> two_track_pass(const PassInputs& in, std::optional<std::vector<float>> mic,
                                            std::optional<std::vector<float>> sys, const Turns& turns,
                                            const OwnerSimilarity& owner) {
  bool aec_applied = false;
  int64_t delay_ms = 0;
  if (mic && sys) {
    // The microphone is given away and replaced by what comes back, either the cleaned samples or
    // the raw ones.
    auto [clean, d] = aec_mic_prepass(std::move(*mic), *sys);
    mic = std::move(clean);
    delay_ms = d;
    // Says that the prepass ran, not that its cleaned samples were chosen.
    aec_applied = true;
  }
  std::optional<std::string> language = in.language;
  // Comes after echo cancelling, so that far-side speech removed from the microphone does not
  // count towards its voiced time. The one answer serves both tracks.
  if (!language) language = detect_language(*in.context, as_span(mic), as_span(sys));

  std::vector<Segment> segments;
  if (mic && !track_is_silent(*mic, "mic")) {
    // Without turns the segments come back labelled as the others', and the loop below gives them
    // this side's label.
    TQ_TRY_ASSIGN(auto segs, transcribe_track(*in.context, *mic, std::nullopt, language, in.prompt));
    for (auto& s : segs) {
      s.label = std::string(kLabelYou);
      segments.push_back(std::move(s));
    }
  }
  if (sys && !track_is_silent(*sys, "system")) {
    TQ_TRY_ASSIGN(auto segs, transcribe_track(*in.context, *sys, turns, language, in.prompt));
    for (auto& s : drop_fabricated_sys_segments(segs, *sys, sys_fabrication_dbfs(), sys_repeat_dbfs())) {
      segments.push_back(std::move(s));
    }
  }
  return finish_two_track(std::move(segments), as_span(mic), as_span(sys), aec_applied, delay_ms, owner);
}

}  // namespace

namespace {

// A track file that exists is read whole (a read error fails the call); a missing one is no
// track at all.
Result<std::optional<std::vector<float>>> read_track(const std::optional<std::filesystem::path>& path) {
  if (!path) return std::optional<std::vector<float>>{};
  std::error_code ec;
  auto st = std::filesystem::status(*path, ec);
  if (ec || !std::filesystem::exists(st)) return std::optional<std::vector<float>>{};
  TQ_TRY_ASSIGN(auto samples, read_wav_as_f32(*path));
  return std::optional<std::vector<float>>(std::move(samples));
}

}  // namespace

Result<std::vector<Segment>> Transcriber::transcribe_two_track_segments(
    const std::optional<std::filesystem::path>& mic_path,
    const std::optional<std::filesystem::path>& sys_path, const Turns& turns,
    const OwnerSimilarity& owner) {
  std::lock_guard ctx(context_mu_);
  // Loaded before the files are read, so a missing model fails without that work.
  TQ_TRY_ASSIGN(auto context, loaded_locked());
  PassInputs in{context, language(), initial_prompt()};
  TQ_TRY_ASSIGN(auto sys, read_track(sys_path));
  TQ_TRY_ASSIGN(auto mic, read_track(mic_path));
  pad_cut_tracks(mic_path, mic, sys_path, sys);
  return two_track_pass(in, std::move(mic), std::move(sys), turns, owner);
}

Result<std::vector<Segment>> Transcriber::transcribe_two_track_samples(
    std::optional<std::vector<float>> mic, std::optional<std::vector<float>> sys, const Turns& turns,
    const OwnerSimilarity& owner) {
  std::lock_guard ctx(context_mu_);
  TQ_TRY_ASSIGN(auto context, loaded_locked());
  PassInputs in{context, language(), initial_prompt()};
  return two_track_pass(in, std::move(mic), std::move(sys), turns, owner);
}

Result<std::vector<Segment>> Transcriber::transcribe_incremental_finalize(
    const std::optional<TrackTail>& mic, const std::optional<TrackTail>& sys,
    bool echo_suppression_applied, int64_t echo_delay_ms, const Turns& turns,
    const OwnerSimilarity& owner) {
  std::lock_guard ctx(context_mu_);
  TQ_TRY_ASSIGN(auto context, loaded_locked());
  const auto language = this->language();
  const auto prompt = initial_prompt();

  // The chunk segments plus a pass over the samples after them.
  auto with_tail = [&](const TrackTail& t) -> Result<std::vector<Segment>> {
    // consumed is the number of samples the given segments already cover. At 480000 the tail is
    // decoded from there and its times move by 30000 ms; at or past the end there is no tail, and
    // the check also keeps the subtraction from wrapping.
    std::vector<Segment> segs = t.segments;
    if (t.consumed < t.samples.size()) {
      std::span<const float> tail(t.samples.data() + t.consumed, t.samples.size() - t.consumed);
      TQ_TRY_ASSIGN(auto more, run_whisper(*context, tail, language, prompt));
      const int64_t shift = samples_to_ms(t.consumed);
      for (auto& s : more) {
        s.start_ms += shift;
        s.end_ms += shift;
        segs.push_back(std::move(s));
      }
    }
    return segs;
  };

  std::vector<Segment> segments;
  // Judged on the whole track, so a silent one loses the segments made earlier too.
  if (mic && !track_is_silent(mic->samples, "mic")) {
    TQ_TRY_ASSIGN(auto segs, with_tail(*mic));
    for (auto& s : segs) {
      s.label = std::string(kLabelYou);
      segments.push_back(std::move(s));
    }
  }
  if (sys && !track_is_silent(sys->samples, "system")) {
    TQ_TRY_ASSIGN(auto segs, with_tail(*sys));
    // Labels the earlier segments again along with those of the tail, since the speaker turns
    // cover the whole track.
    for (auto& s : segs) s.label = sys_segment_label(s.start_ms, s.end_ms, turns);
    for (auto& s : drop_fabricated_sys_segments(segs, sys->samples, sys_fabrication_dbfs(), sys_repeat_dbfs())) {
      segments.push_back(std::move(s));
    }
  }
  // Views of the caller's samples, made whether or not the track was silent.
  std::optional<std::span<const float>> mic_samples, sys_samples;
  if (mic) mic_samples = std::span<const float>(mic->samples);
  if (sys) sys_samples = std::span<const float>(sys->samples);
  // No echo is cancelled in this call; the caller says whether that was done and with what delay.
  return finish_two_track(std::move(segments), mic_samples, sys_samples, echo_suppression_applied,
                          echo_delay_ms, owner);
}

// ---- two-track pieces ----------------------------------------------------------------------

std::optional<std::string> detect_language(SpeechContext& context,
                                           std::optional<std::span<const float>> mic,
                                           std::optional<std::span<const float>> sys) {
  std::optional<std::span<const float>> track;
  // Below any real amount, so a track without voiced time can still be picked; the search for a
  // loud frame then answers nothing.
  int64_t best = -1;
  for (const auto& cand : {mic, sys}) {
    if (!cand) continue;
    const int64_t v = voiced_ms(*cand, -45.0f);
    if (v >= best) {  // ties go to the later candidate
      best = v;
      track = cand;
    }
  }
  if (!track) return std::nullopt;
  const size_t n = track->size();
  std::optional<size_t> first;
  // Goes through frames of 100 ms, the last of which may be shorter, to find where speech begins.
  // A loud frame 42 starts the window at sample 67200, which is 4200 ms.
  for (size_t f = 0; f * 1600 < n; ++f) {
    auto frame = track->subspan(f * 1600, std::min<size_t>(1600, n - f * 1600));
    if (aec::rms_dbfs(frame) > -45.0f) {
      first = f;
      break;
    }
  }
  if (!first) return std::nullopt;
  const size_t start = *first * 1600;
  // At most 30 s from there, so leading silence does not use up the window.
  auto window = track->subspan(start, std::min<size_t>(480000, n - start));
  auto guess = context.detect_language(window, std::max(decode_threads(), 1));
  if (!guess) return std::nullopt;
  // A guess below one half is worse than none: a wrong language would be forced on both tracks,
  // while nothing lets the decoder choose.
  if (guess->probability >= 0.5f) {
    log(kTag, "lang-detect: {} (p={:.2f}) from voiced window @{}ms", guess->code, guess->probability,
        *first * 100);
    return guess->code;
  }
  log(kTag, "lang-detect: top={} p={:.2f} < {} — falling back to auto", guess->code, guess->probability, 0.5);
  return std::nullopt;
}

Result<std::vector<Segment>> transcribe_track(SpeechContext& context, std::span<const float> samples,
                                              const Turns& turns,
                                              const std::optional<std::string>& language,
                                              const std::optional<std::string>& prompt) {
  if (samples.empty()) return std::vector<Segment>{};
  TQ_TRY_ASSIGN(auto segs, run_whisper(context, samples, language, prompt));
  for (auto& s : segs) s.label = sys_segment_label(s.start_ms, s.end_ms, turns);
  return segs;
}

// Tries the turn with the best overlap, then the nearest one at most a second away, then the
// general label. For a segment from 5000 to 6000, a lone turn that ended at 4300 is 700 ms away
// and gives its speaker; one that starts at 7500 is too far. At equal gaps the earlier entry in
// the list wins.
std::string sys_segment_label(int64_t start_ms, int64_t end_ms, const Turns& turns) {
  if (!turns) return std::string(kLabelOthers);
  if (auto sp = diarizer::best_overlap(start_ms, end_ms, *turns)) return *sp;
  const diarizer::SpeakerSegment* nearest = nullptr;
  int64_t best_gap = 0;
  for (const auto& t : *turns) {
    int64_t gap = 0;
    if (t.start_ms > end_ms) gap = t.start_ms - end_ms;
    else if (start_ms - t.end_ms > 0) gap = start_ms - t.end_ms;
    if (!nearest || gap < best_gap) {
      nearest = &t;
      best_gap = gap;
    }
  }
  if (nearest && best_gap <= 1000) return nearest->speaker;
  return std::string(kLabelOthers);
}

bool track_is_silent(std::span<const float> samples, std::string_view track_name) {
  auto [rms, active] = track_activity_report(samples);
  // Both limits must be met: a track at -62 dBFS with 8% activity is still decoded, as it may hold
  // a few quiet words.
  const bool silent = rms <= -60.0f && active <= 5.0f;
  if (silent) log(kTag, "SANITY: skipping {} (rms={:.1f} dBFS, active={:.1f}%)", track_name, rms, active);
  return silent;
}

// Compares a segment with the last one kept, so the input should be in time order for repeats to
// meet. last_cmp goes with kept.back() and has to change whenever its text does.
void merge_repeated_segments(std::vector<Segment>& segments) {
  if (segments.size() < 2) return;
  std::vector<Segment> kept;
  kept.reserve(segments.size());
  kept.push_back(std::move(segments[0]));
  std::string last_cmp = comparison_text(kept.back().text);
  for (size_t i = 1; i < segments.size(); ++i) {
    Segment& n = segments[i];
    Segment& l = kept.back();
    bool fold = false;
    std::string n_cmp = comparison_text(n.text);
    // A segment whose comparison text is empty is kept as it is, since an empty text would be
    // found in any other.
    if (n.label == l.label && !n_cmp.empty()) {
      const bool match = n_cmp == last_cmp ||
                         (!last_cmp.empty() && (n_cmp.find(last_cmp) != std::string::npos ||
                                                last_cmp.find(n_cmp) != std::string::npos));
      if (match) {
        // After a gap the starts must lie within 4 s: with 1000 to 2000 kept, the same words at
        // 4500 are folded and at 6000 are not. Segments that overlap or touch are folded whatever
        // the distance.
        if (n.start_ms > l.end_ms) {
          fold = std::llabs(n.start_ms - l.start_ms) <= 4000;
        } else {
          fold = true;
        }
      }
    }
    if (fold) {
      l.end_ms = std::max(l.end_ms, n.end_ms);
      // The fuller wording wins, while the start stays that of the first. Length is counted in
      // characters, not bytes, so accents do not tip the balance.
      if (text::scalar_count(n_cmp) > text::scalar_count(last_cmp)) {
        l.text = std::move(n.text);
        last_cmp = std::move(n_cmp);
      }
    } else {
      kept.push_back(std::move(n));
      last_cmp = std::move(n_cmp);
    }
  }
  segments = std::move(kept);
}

std::pair<std::vector<float>, int64_t> aec_mic_prepass(std::vector<float> mic, std::span<const float> sys) {
  const int64_t delay = aec::estimate_delay(mic, sys);
  const float far = aec::rms_dbfs(sys);
  const float near = aec::rms_dbfs(mic);
  std::vector<float> cleaned;
  std::optional<double> erle;
  double adapt = 0;
  float gain = 1.0f;
  // With either track empty erle stays unset, and the raw microphone is returned.
  if (!mic.empty() && !sys.empty()) {
    gain = aec::estimate_ref_gain(mic, sys, delay);
    aec::EchoCanceller canceller(delay, gain);
    // Writes to a buffer of its own, so the raw microphone is still there if the result is not
    // used.
    canceller.process_block(mic, sys, cleaned);
    erle = canceller.erle_db();
    adapt = canceller.adaptation_share();
  }
  const double delay_ms_f = static_cast<double>(delay) * 1000.0 / 16000.0;
  log("[aec] ", "delay={:.0f}ms erle={} dB far_rms={:.1f} dBFS near_rms={:.1f} dBFS adapt={:.0f}% gain={:.2f} ({} mic / {} ref samples)",
      delay_ms_f, erle ? fmt::format("{:.1f}", *erle) : std::string("n/a"), far, near, adapt * 100.0, gain,
      mic.size(), sys.size());
  // The delay is in samples until here: 800 become 50 ms.
  const int64_t delay_ms = delay * 1000 / 16000;
  // The cleaned track is used when the echo fell by at least 1 dB. Below that, cancelling could do
  // more harm to the near voice than good.
  if (erle && *erle >= 1.0) {
    log("[aec] ", "echo cancelled — using cleaned mic");
    return {std::move(cleaned), delay_ms};
  }
  if (erle) {
    log("[aec] ",
        "measured ERLE below {:.0f} dB threshold (no real echo / misaligned reference / non-stationary path); using RAW mic",
        1.0);
  } else {
    log("[aec] ", "no far-end activity to cancel (reference silent); using RAW mic");
  }
  // The delay goes back with the raw samples too, as finish_two_track() takes it in either case.
  return {std::move(mic), delay_ms};
}

}  // namespace tq::transcriber
