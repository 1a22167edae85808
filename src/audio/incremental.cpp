/*
 * Transcribes a recording in chunks while it is still being written, so that the finalisation only
 * has the tails left to decode. start() stores a fresh shared state and launches a worker. About
 * every two seconds the worker closes system chunks, precomputes speaker features, feeds the echo
 * canceller and closes microphone chunks. Both sides meet in a mutex-guarded IncState, and each
 * per-track cursor marks how far the kept segments reach. A failed chunk or echo step invalidates
 * the state, and prepare_finalize then answers with the reason. The expected order is start, stop,
 * take_state, then prepare_finalize on the taken state.
 */
#include "audio/incremental.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <system_error>
#include <utility>

#include "util/env.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tq::incremental {

namespace {

constexpr std::string_view kTag = "[incremental] ";
constexpr uint64_t kRate = 16000;
constexpr uint64_t kCutWindow = 4800;          // 300 ms
constexpr uint64_t kCutStep = 800;             // 50 ms
constexpr uint64_t kCutSearch = 160000;        // the chunk's last 10 s
constexpr uint64_t kPrecomputeEvery = 480000;  // 30 s of new system audio
constexpr uint64_t kBootstrapMic = 2880000;    // 180 s
constexpr int64_t kBootstrapVoicedMs = 5000;
constexpr int64_t kCancellerLag = 80000;  // 5 s behind the reference
// One second of reference read ahead of the delay-aligned start, see advance().
constexpr int64_t kReferenceMargin = 16000;

double secs_of(uint64_t samples) { return static_cast<double>(samples) / static_cast<double>(kRate); }
int64_t ms_of(uint64_t samples) { return static_cast<int64_t>(samples * 1000 / kRate); }

// Accepts one leading '+' and then digits only, so "", "+", "-5" and "60s" all give nothing. The
// bound is tested before multiplying, so a value past 64 bits also gives nothing instead of
// wrapping round.
std::optional<uint64_t> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Trimmed and lower-cased; a blank text and "auto" both become nothing, so either one equals an
// unset language in prepare_finalize. " EN " becomes "en".
std::optional<std::string> normalized_language(const std::optional<std::string>& language) {
  if (!language) return std::nullopt;
  std::string l = text::ascii_lower(text::trim(*language));
  if (l.empty() || l == "auto") return std::nullopt;
  return l;
}

// Two absent tracks count as the same, one absent track does not. Paths are compared as text, so
// two spellings of one file differ.
bool same_track(const std::optional<std::filesystem::path>& given, const std::optional<std::string>& mine) {
  if (!given || !mine) return !given && !mine;
  return given->string() == *mine;
}

// Runs fn under the state's mutex and returns its result by value, so no reference into the state
// leaves through the return. The mutex is not recursive: fn must not call locked() or the free
// invalidate() on the same state. Decoding and file reads stay outside these calls, which is why
// callers check the state again when they store a result.
template <typename Fn>
auto locked(const SharedState& state, Fn&& fn) {
  std::lock_guard<std::mutex> lk(state->mu);
  return fn(state->value);
}

void invalidate(const SharedState& state, std::string reason) {
  locked(state, [&](IncState& s) { s.invalidate(std::move(reason)); });
}

// Device and inode identify the file itself, so a file replaced under the same path is noticed.
// Nothing when stat fails.
std::optional<std::pair<uint64_t, uint64_t>> file_id(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::make_pair(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
}

// Extends the prefix with a read of the file from sample `from` to its end. A read that
// starts past the prefix leaves it as it is; a different file starts it again.
void extend_prefix(TrackPrefix& prefix, const std::string& path, uint64_t from, const std::vector<float>& read) {
  const auto id = file_id(path);
  if (!id) return;
  // The old samples belong to another file. After this reset only a read from sample 0 can start
  // the prefix again, because a later `from` lies past its now empty end.
  if (id->first != prefix.device || id->second != prefix.inode) {
    prefix = TrackPrefix{{}, id->first, id->second};
  }
  const uint64_t have = prefix.samples.size();
  // The prefix must stay gapless from sample 0, so a read beyond its end is ignored, as is one
  // that brings nothing new. With 100 samples held, a read of 100 from sample 60 overlaps by 40,
  // and its last 60 are appended, making 160.
  if (from > have || from + read.size() <= have) return;
  prefix.samples.insert(prefix.samples.end(), read.begin() + static_cast<std::ptrdiff_t>(have - from), read.end());
}

// The whole track exactly as read_wav_as_f32 gives it: the prefix the worker read, checked
// against the file (the same file, the canonical header the worker's reads assume, its last
// second unchanged), and the file after it. Anything else reads the whole file.
Result<std::vector<float>> whole_track(const std::string& path, TrackPrefix prefix) {
  constexpr uint64_t kCheck = kRate;
  const auto id = file_id(path);
  auto header = transcriber::read_wav_header(path);
  const bool canonical = header && header->data_offset == 44 && header->spec == transcriber::WavSpec{};
  if (!prefix.samples.empty() && id && id->first == prefix.device && id->second == prefix.inode && canonical) {
    const uint64_t present = track_samples(path);
    // A positive length in the header caps the track, and whatever the file holds limits it too;
    // with a declared length of 0 the file size alone decides.
    const uint64_t total = header->declared_samples > 0 ? std::min(header->declared_samples, present) : present;
    const uint64_t keep = std::min<uint64_t>(total, prefix.samples.size());
    // Only the last second of the usable prefix is compared. With keep = 960000 that is samples
    // 944000 to 959999; a prefix shorter than a second is compared whole.
    const uint64_t check_from = keep - std::min(keep, kCheck);
    auto back = transcriber::read_wav_span_as_f32(path, check_from, keep - check_from);
    if (back && back->size() == keep - check_from &&
        std::equal(back->begin(), back->end(), prefix.samples.begin() + static_cast<std::ptrdiff_t>(check_from))) {
      prefix.samples.resize(static_cast<size_t>(keep));
      if (total > keep) {
        auto rest = transcriber::read_wav_span_as_f32(path, keep, total - keep);
        // A failed read of the remainder is returned as an error; only a failed check falls
        // through to the full read below.
        if (!rest) return std::move(rest).error();
        prefix.samples.insert(prefix.samples.end(), rest->begin(), rest->end());
      }
      return std::move(prefix.samples);
    }
  }
  return transcriber::read_wav_as_f32(path);
}

// The worker's reads of one track, which also grow that track's prefix.
WorkerIo recording_into(const WorkerIo& io, TrackPrefix& prefix) {
  WorkerIo w = io;
  // The wrapper keeps a reference to the prefix, so the prefix must outlive the returned WorkerIo.
  // Only read_live is wrapped; a failed read leaves the prefix untouched.
  w.read_live = [inner = io.read_live, &prefix](const std::filesystem::path& p,
                                                 uint64_t from) -> Result<transcriber::LivePcm> {
    auto r = inner(p, from);
    if (r) extend_prefix(prefix, p.string(), from, r->samples);
    return r;
  };
  return w;
}

// One round of the worker over the state's tracks.
class Round {
 public:
  Round(const TranscriberRef& t, const DiarizerRef& d, const SharedState& s, const StopFlagPtr& stop,
        const WorkerIo& io, uint64_t chunk, uint64_t& last_precompute, TrackPrefix& mic_prefix,
        TrackPrefix& sys_prefix)
      : t_(t), d_(d), s_(s), stop_(stop), mic_io_(recording_into(io, mic_prefix)),
        sys_io_(recording_into(io, sys_prefix)), sys_prefix_(sys_prefix), chunk_(chunk),
        last_precompute_(last_precompute) {}

  // False when the worker must leave.
  bool run() {
    struct Snapshot {
      bool valid = false;
      std::optional<std::string> mic, sys;
      std::shared_ptr<diarizer::FeatureCache> cache;
    };
    // Copied under the lock so the round works on one consistent set of paths. Validity can still
    // change during the round and is asked again before the microphone work.
    const Snapshot snap = locked(s_, [](IncState& s) { return Snapshot{s.valid, s.mic_path, s.sys_path, s.feature_cache}; });
    if (!snap.valid) return false;
    if (snap.sys) {
      // The length is measured once per round, so audio written meanwhile waits for the next round
      // and the chunk loop has a fixed end.
      const uint64_t n = track_samples(*snap.sys);
      system_chunks(*snap.sys, n);
      precompute(*snap.sys, n, snap.cache);
    }
    if (!snap.mic) return true;
    if (!valid()) return false;
    // The order matters: bootstrap may create the canceller, advance brings its cleaned samples
    // forward, and microphone_chunks can then use them in the same round.
    bootstrap(*snap.mic, snap.sys);
    if (snap.sys && valid()) advance(*snap.mic, *snap.sys);
    return microphone_chunks(*snap.mic);
  }

 private:
  bool stopping() const { return stop_->stop_requested(); }
  bool valid() const { return locked(s_, [](IncState& s) { return s.valid; }); }

  // Closes system chunks for as long as a full chunk lies past the cursor. The cursor is read anew
  // each time, because a chunk may consume less than chunk_ samples and the next one must begin
  // exactly where it ended.
  void system_chunks(const std::string& path, uint64_t n) {
    while (!stopping()) {
      const uint64_t consumed = locked(s_, [](IncState& s) { return s.sys_consumed; });
      if (n < consumed || n - consumed < chunk_) return;
      auto r = transcribe_chunk(t_, path, consumed, chunk_, "", sys_io_);
      if (!r) {
        invalidate(s_, "sys chunk failed: " + r.error().chain());
        return;
      }
      const bool gone = locked(s_, [&](IncState& s) {
        // prepare_finalize clears the path when it takes the track over; a chunk that ends after
        // that is discarded, not added to segments already handed on.
        if (!s.sys_path) return true;
        for (auto& seg : r->segments) s.sys_segments.push_back(std::move(seg));
        s.sys_consumed += r->consumed;
        ++s.sys_chunks;
        log(kTag, "sys chunk {} closed @ {:.1f}s", s.sys_chunks, secs_of(s.sys_consumed));
        return false;
      });
      if (gone) return;
    }
  }

  // Pre-computation failures only log: the final diarization computes what is missing.
  void precompute(const std::string& path, uint64_t n, const std::shared_ptr<diarizer::FeatureCache>& cache) {
    if (n < last_precompute_ + kPrecomputeEvery || stopping() || !cache) return;
    // Without both speaker models nothing would be computed: spare the whole-track read.
    bool models = false;
    d_.with([&](diarizer::Diarizer& d) { models = d.segmentation_path() && d.embedding_path(); });
    if (!models) return;
    // The whole track from sample 0: what earlier reads left in the prefix plus what is new.
    const uint64_t have = sys_prefix_.samples.size();
    // The recording reader appends this read to sys_prefix_, so the prefix should grow by exactly
    // its size. If it did not, for instance because the file was replaced, the track is read again
    // from sample 0.
    auto pcm = sys_io_.read_live(path, have);
    if (pcm && sys_prefix_.samples.size() != have + pcm->samples.size()) pcm = sys_io_.read_live(path, 0);
    if (!pcm) {
      log(kTag, "sys prefix read failed: {}", pcm.error().chain());
      return;
    }
    std::span<const float> samples(sys_prefix_.samples);
    // When the prefix could not take in the full read, the read itself is the longer of the two
    // and is used directly.
    if (pcm->samples.size() > samples.size()) samples = pcm->samples;
    d_.with([&](diarizer::Diarizer& d) {
      // Asked again because the diarizer was released during the read and its models may have
      // changed. last_precompute_ moves only on success, so a failure is tried again in the next
      // round.
      if (!d.segmentation_path() || !d.embedding_path()) return;
      auto st = d.precompute_features(samples, *cache);
      if (!st) log(kTag, "diar precompute failed (End will compute): {}", st.error().chain());
      else last_precompute_ = samples.size();
    });
  }

  // Leaves the waiting phase once there is enough audio to estimate the delay and gain between the
  // tracks: 180 s of microphone or 5 s of voiced system audio, whichever comes first. Until then
  // each round returns early and microphone_chunks closes nothing, so no chunk is decoded before
  // the echo decision.
  void bootstrap(const std::string& mic, const std::optional<std::string>& sys) {
    const bool waiting = locked(s_, [](IncState& s) { return s.aec.kind == AecPhase::Kind::waiting_for_bootstrap; });
    if (!waiting) return;
    if (!sys) {
      locked(s_, [](IncState& s) { s.aec = AecPhase::off(); });
      return;
    }
    auto sp = sys_io_.read_live(*sys, 0);
    if (!sp) return invalidate(s_, "aec bootstrap failed: " + sp.error().chain());
    const uint64_t m = track_samples(mic);
    const int64_t voiced = transcriber::voiced_ms(sp->samples, -35.0f);
    if (m < kBootstrapMic && voiced < kBootstrapVoicedMs) return;
    auto mp = mic_io_.read_live(mic, 0);
    if (!mp) return invalidate(s_, "aec bootstrap failed: " + mp.error().chain());
    if (mp->samples.empty() || sp->samples.empty()) return;
    const int64_t delay = aec::estimate_delay(mp->samples, sp->samples);
    const float gain = aec::estimate_ref_gain(mp->samples, sp->samples, delay);
    const int64_t delay_ms = delay * 1000 / static_cast<int64_t>(kRate);
    log(kTag, "aec bootstrap: delay={}ms ref_gain={:.2f} (far voiced {:.1f}s over {:.1f}s prefix)", delay_ms, gain,
        static_cast<double>(voiced) / 1000.0, secs_of(mp->samples.size()));
    locked(s_, [&](IncState& s) {
      // The estimate ran without the lock, so the phase is checked again before the canceller is
      // installed. The buffers are emptied because cleaned_mic has to line up with the microphone
      // track from its first sample.
      if (!s.valid || s.aec.kind != AecPhase::Kind::waiting_for_bootstrap) return;
      s.aec = AecPhase::running(aec::EchoCanceller(delay, gain));
      s.cleaned_mic.clear();
      s.chunk_cleaned.clear();
      s.aec_delay_ms = delay_ms;
    });
  }

  // Keeps the canceller 5 s behind the reference so cleaned samples are ready when a chunk is.
  void advance(const std::string& mic, const std::string& sys) {
    struct Pos {
      bool running = false;
      uint64_t p = 0;
      int64_t d = 0;
    };
    const Pos pos = locked(s_, [](IncState& s) {
      if (!s.aec.is_running()) return Pos{};
      return Pos{true, s.aec.canceller->position(), s.aec.canceller->delay()};
    });
    if (!pos.running) return;
    const int64_t m = static_cast<int64_t>(track_samples(mic));
    const int64_t sn = static_cast<int64_t>(track_samples(sys));
    // With a delay of 1600 and 960000 reference samples, the target is 1600 + 960000 - 80000 =
    // 881600, or the microphone's length if that is shorter. Early in a recording the sum can be
    // negative, hence the floor of 0.
    const int64_t target = std::max<int64_t>(0, std::min(m, pos.d + sn - kCancellerLag));
    if (target <= static_cast<int64_t>(pos.p)) return;
    auto mp = mic_io_.read_live(mic, pos.p);
    if (!mp) return invalidate(s_, "aec advance failed: " + mp.error().chain());
    const size_t n = std::min<size_t>(mp->samples.size(), static_cast<size_t>(target - static_cast<int64_t>(pos.p)));
    if (n == 0) return;
    // Microphone sample p matches reference sample p - d, and the margin adds a second of earlier
    // reference. For p = 800000 and d = 1600 the read starts at 782400. process_block is given
    // this start so it can place the samples.
    const int64_t s0 = std::max<int64_t>(static_cast<int64_t>(pos.p) - pos.d - kReferenceMargin, 0);
    auto sp = sys_io_.read_live(sys, static_cast<uint64_t>(s0));
    if (!sp) return invalidate(s_, "aec advance failed: " + sp.error().chain());
    locked(s_, [&](IncState& s) {
      // The samples were read for position pos.p. Had the canceller moved since, feeding them
      // would put cleaned_mic out of step with the track, so the block is dropped and a later
      // round reads anew.
      if (!s.aec.is_running() || s.aec.canceller->position() != pos.p) return;
      s.aec.canceller->process_block(std::span<const float>(mp->samples).first(n), sp->samples,
                                     static_cast<uint64_t>(s0), s.cleaned_mic);
    });
  }

  // False when the state became invalid and the worker must leave.
  bool microphone_chunks(const std::string& path) {
    const uint64_t m = track_samples(path);
    while (!stopping()) {
      struct Plan {
        bool valid = false;
        uint64_t consumed = 0;
        AecPhase::Kind kind = AecPhase::Kind::off;
      };
      const Plan plan = locked(s_, [](IncState& s) { return Plan{s.valid, s.mic_consumed, s.aec.kind}; });
      if (!plan.valid) return false;
      if (m < plan.consumed || m - plan.consumed < chunk_) return true;
      // Not a failure: the chunks stay in the file and are closed in later rounds once bootstrap
      // has settled the phase, or are left to prepare_finalize if it never does.
      if (plan.kind == AecPhase::Kind::waiting_for_bootstrap) return true;
      // With the canceller off, the chunk is decoded straight from the file, without an entry in
      // chunk_cleaned; prepare_finalize checks those marks only for a running canceller.
      if (plan.kind == AecPhase::Kind::off) {
        auto r = transcribe_chunk(t_, path, plan.consumed, chunk_, transcriber::kLabelYou, mic_io_);
        if (!r) {
          invalidate(s_, "mic chunk failed: " + r.error().chain());
          return valid();
        }
        const bool gone = locked(s_, [&](IncState& s) {
          if (!s.mic_path) return true;
          for (auto& seg : r->segments) s.mic_segments.push_back(std::move(seg));
          s.mic_consumed += r->consumed;
          ++s.mic_chunks;
          log(kTag, "mic chunk {} closed @ {:.1f}s (raw)", s.mic_chunks, secs_of(s.mic_consumed));
          return false;
        });
        if (gone) return valid();
      } else {
        auto r = echo_cancelled_chunk(path, plan.consumed);
        if (!r) {
          invalidate(s_, "mic aec chunk failed: " + r.error().chain());
          return valid();
        }
        // The canceller has not covered this chunk yet; the worker stays and asks again next
        // round.
        if (!*r) return true;
      }
      if (!valid()) return false;
    }
    return true;
  }

  // One microphone chunk while the canceller runs: its cleaned samples when it removes echo,
  // else the raw ones. False when the canceller has not reached the chunk's end yet.
  Result<bool> echo_cancelled_chunk(const std::string& path, uint64_t consumed) {
    std::vector<float> samples;
    bool cleaned = false;
    bool ready = true;
    TQ_TRY(locked(s_, [&](IncState& s) -> Status {
      if (!s.aec.is_running()) return make_error("aec phase changed under a planned chunk");
      // cleaned_mic reaches only as far as the canceller's position, so a chunk at 960000 of
      // 960000 samples has to wait until position 1920000. This also keeps the copy below within
      // the buffer.
      if (s.aec.canceller->position() < consumed + chunk_) {
        ready = false;
        return ok();
      }
      const auto erle = s.aec.canceller->erle_db();
      // Below 1.0 dB, or with no figure yet, the raw samples are decoded. The choice is recorded
      // per chunk, because prepare_finalize accepts the chunks only if its own final choice is the
      // same.
      if (erle && *erle >= 1.0) {
        const auto from = s.cleaned_mic.begin() + static_cast<std::ptrdiff_t>(consumed);
        samples.assign(from, from + static_cast<std::ptrdiff_t>(chunk_));
        cleaned = true;
      }
      return ok();
    }));
    if (!ready) return false;
    if (!cleaned) {
      TQ_TRY_ASSIGN(auto pcm, mic_io_.read_live(path, consumed));
      if (pcm.samples.size() < chunk_) return make_error("mic chunk read raced the writer");
      // The read runs to the end of the file; it is cut to the chunk so both branches give the
      // decoder the same number of samples.
      pcm.samples.resize(chunk_);
      samples = std::move(pcm.samples);
    }
    TQ_TRY_ASSIGN(auto c, transcribe_with_cut(t_, samples, chunk_, consumed, transcriber::kLabelYou));
    TQ_TRY(locked(s_, [&](IncState& s) -> Status {
      if (!s.aec.is_running()) return make_error("aec phase changed mid-chunk");
      // One mark per closed chunk, telling whether cleaned samples were decoded. The errors here
      // travel up to microphone_chunks, which invalidates the state, so a half-stored chunk is not
      // used.
      s.chunk_cleaned.push_back(cleaned);
      if (!s.mic_path) return make_error("mic track vanished mid-chunk");
      for (auto& seg : c.segments) s.mic_segments.push_back(std::move(seg));
      s.mic_consumed += c.consumed;
      ++s.mic_chunks;
      log(kTag, "mic chunk {} closed @ {:.1f}s ({}, aec delay={}ms)", s.mic_chunks, secs_of(s.mic_consumed),
          cleaned ? "cleaned" : "raw", s.aec_delay_ms);
      return ok();
    }));
    return true;
  }

  const TranscriberRef& t_;
  const DiarizerRef& d_;
  const SharedState& s_;
  const StopFlagPtr& stop_;
  const WorkerIo mic_io_, sys_io_;
  // Read-only view of the prefix that sys_io_ grows; precompute relies on both being the same
  // object.
  const TrackPrefix& sys_prefix_;
  const uint64_t chunk_;
  uint64_t& last_precompute_;
};

}  // namespace

IncState IncState::invalid(std::string reason) {
  IncState s;
  s.reason = std::move(reason);
  return s;
}

// Only the first invalidation is logged, while the reason is replaced each time. Segments and
// cursors are left as they are, but prepare_finalize refuses the state from here on.
void IncState::invalidate(std::string r) {
  if (valid) log(kTag, "state invalidated: {}", r);
  valid = false;
  reason = std::move(r);
}

IncrementalSession::IncrementalSession()
    : state(std::make_shared<Locked<IncState>>(IncState::invalid("no recording yet"))) {}

// Chunk length in samples, 60 s (960000) by default. A readable setting is clamped to 10 to 300 s,
// so "5" gives 160000; an unreadable one keeps the default.
uint64_t chunk_samples() {
  uint64_t secs = 60;
  if (auto v = env::get("TARNQUILL_INC_CHUNK_SECS")) {
    if (auto n = parse_unsigned(*v)) secs = std::clamp<uint64_t>(*n, 10, 300);
  }
  return secs * kRate;
}

// Only these four spellings count; "True" or "on" leave the incremental path enabled.
bool force_offline() {
  auto v = env::get("TARNQUILL_FORCE_OFFLINE");
  return v && (*v == "true" || *v == "TRUE" || *v == "yes" || *v == "1");
}

// Samples derived from the file size alone, assuming a 44-byte header and 16-bit mono: 32044 bytes
// give 16000. A half-written last sample is rounded away, and a missing or shorter file gives 0.
uint64_t track_samples(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_size < 44) return 0;
  return (static_cast<uint64_t>(st.st_size) - 44) / 2;
}

// Finds the 300 ms window with the least energy in the last 10 s and cuts in its middle. For
// 960000 samples the windows start from 800000 to 955200, so the cut lies between 802400 and
// 957600. On a tie the earliest window wins, as in pure silence. Input too short for a window is
// cut at its end.
uint64_t quiet_cut(std::span<const float> samples, uint64_t count) {
  count = std::min<uint64_t>(count, samples.size());
  if (count < kCutWindow + 2) return count;
  const uint64_t from = count - std::min(count, kCutSearch);
  uint64_t cut = count;
  double best = std::numeric_limits<double>::infinity();
  for (uint64_t w = from; w + kCutWindow <= count; w += kCutStep) {
    double e = 0;
    for (uint64_t i = w; i < w + kCutWindow; ++i) e += static_cast<double>(samples[i]) * samples[i];
    if (e < best) {
      best = e;
      cut = w + kCutWindow / 2;
    }
  }
  return std::min(cut, count);
}

// Decodes the samples up to the quiet cut and answers the segments kept and the samples they
// account for. `cursor` is the chunk's place in the track and shifts the segment times, so the
// times must be made relative again before comparing them with the cut.
Result<Chunk> transcribe_with_cut(const TranscriberRef& transcriber, std::span<const float> samples,
                                  uint64_t count, uint64_t cursor, std::string_view label) {
  const uint64_t cut = quiet_cut(samples, count);
  const int64_t offset = ms_of(cursor);
  std::optional<Result<std::vector<transcriber::Segment>>> decoded;
  transcriber.with([&](transcriber::Transcriber& t) { decoded = t.transcribe_samples(samples.first(cut), offset, label); });
  if (!decoded) return make_error("transcriber unavailable");
  TQ_TRY_ASSIGN(auto segments, std::move(*decoded));

  // A segment running into the cut may have lost its end: drop it (and any before it that
  // also reach the new limit) so the next chunk starts at its start and decodes it whole.
  int64_t limit = static_cast<int64_t>(cut / 16) - 800;
  const int64_t quarter = static_cast<int64_t>(count / 64);
  size_t keep = segments.size();
  while (keep > 0) {
    const auto& s = segments[keep - 1];
    const int64_t rel_start = s.start_ms - offset, rel_end = s.end_ms - offset;
    // Segments are dropped from the back while each reaches the limit, which moves to the start of
    // the last one dropped. Those starting in the first quarter of the chunk (before 15000 ms of
    // 60 s) are kept, so each chunk moves the cursor forward by a useful amount.
    if (rel_start < 1 || rel_start < quarter || rel_end < limit) break;
    limit = rel_start;
    --keep;
  }
  uint64_t consumed = cut;
  if (keep < segments.size()) {
    const int64_t earliest = segments[keep].start_ms - offset;
    // The next chunk starts where the earliest dropped segment began: 57000 ms gives sample
    // 912000. The cursor never passes the cut, and the minimum of 1 keeps it moving.
    consumed = std::max<uint64_t>(1, std::min(static_cast<uint64_t>(earliest) * 16, cut));
    segments.resize(keep);
  }
  return Chunk{std::move(segments), consumed};
}

Result<Chunk> transcribe_chunk(const TranscriberRef& transcriber, const std::filesystem::path& path,
                               uint64_t cursor, uint64_t chunk, std::string_view label, const WorkerIo& io) {
  TQ_TRY_ASSIGN(auto pcm, io.read_live(path, cursor));
  if (pcm.samples.size() < chunk) return make_error("chunk read raced the writer ({} < {})", pcm.samples.size(), chunk);
  return transcribe_with_cut(transcriber, std::span<const float>(pcm.samples).first(chunk), chunk, cursor, label);
}

// Runs rounds until a stop is requested or a round reports an invalid state. The prefixes and the
// precompute mark live here so they last across rounds, and round holds references to them.
void worker_loop(const TranscriberRef& transcriber, const DiarizerRef& diarizer, const SharedState& state,
                 const StopFlagPtr& stop, const WorkerIo& io) {
  const uint64_t chunk = chunk_samples();
  uint64_t last_precompute = 0;
  TrackPrefix mic_prefix, sys_prefix;
  Round round(transcriber, diarizer, state, stop, io, chunk, last_precompute, mic_prefix, sys_prefix);
  for (;;) {
    // Up to 20 sleeps of 100 ms make two seconds between rounds; the stop flag is checked between
    // sleeps.
    for (int i = 0; i < 20 && !stop->stop_requested(); ++i) io.clock->sleep_for(100, stop.get());
    if (stop->stop_requested()) break;
    if (!round.run()) break;
  }
  std::shared_ptr<diarizer::FeatureCache> cache;
  locked(state, [&](IncState& s) {
    // Handed over only after the last round, because until then the round's readers write to them.
    // whole_track uses them to avoid reading the full files again.
    s.mic_prefix = std::move(mic_prefix);
    s.sys_prefix = std::move(sys_prefix);
    cache = s.feature_cache;
    const uint32_t mc = s.mic_path ? s.mic_chunks : 0, sc = s.sys_path ? s.sys_chunks : 0;
    const double ms = s.mic_path ? secs_of(s.mic_consumed) : 0.0, ss = s.sys_path ? secs_of(s.sys_consumed) : 0.0;
    log(kTag, "worker stopped: mic {} chunk(s) @ {:.1f}s, sys {} chunk(s) @ {:.1f}s, diar cache {} window(s) / {} embedding(s), valid={}",
        mc, ms, sc, ss, cache ? cache->segmentation_count() : 0, cache ? cache->embedding_count() : 0, s.valid);
  });
}

// Each refusal except the running-worker one replaces the old state by an invalid one carrying the
// reason, so a later finalisation cannot pick up a previous recording. Model and language are
// noted now because chunks decoded with other settings could not be joined to the tail.
void start(IncrementalSession& session, const TranscriberRef& transcriber, const DiarizerRef& diarizer,
           const std::optional<std::filesystem::path>& mic_path,
           const std::optional<std::filesystem::path>& sys_path, WorkerIo io) {
  if (session.worker.running()) {
    log(kTag, "start skipped: a worker is already running");
    return;
  }
  auto store_invalid = [&](std::string reason) {
    session.state = std::make_shared<Locked<IncState>>(IncState::invalid(std::move(reason)));
  };
  if (force_offline()) {
    store_invalid("TARNQUILL_FORCE_OFFLINE set");
    log(kTag, "disabled by {}; End will run offline", "TARNQUILL_FORCE_OFFLINE");
    return;
  }
  if (!mic_path && !sys_path) {
    store_invalid("no capture paths");
    return;
  }
  std::optional<std::filesystem::path> model;
  std::optional<std::string> language;
  transcriber.with([&](transcriber::Transcriber& t) {
    model = t.model_path();
    language = t.language();
  });
  if (!model) {
    store_invalid("no whisper model prepared at record start");
    log(kTag, "start skipped: no model prepared (End will transcribe offline)");
    return;
  }
  IncState s;
  if (mic_path) s.mic_path = mic_path->string();
  if (sys_path) s.sys_path = sys_path->string();
  s.model_path = std::move(model);
  s.language = std::move(language);
  s.aec = sys_path ? AecPhase::waiting() : AecPhase::off();
  s.valid = true;
  // Stored before the worker starts, since the thread captures this very pointer. It keeps its own
  // share, so take_state can swap the session's state without pulling it from under the worker.
  session.state = std::make_shared<Locked<IncState>>(std::move(s));
  try {
    session.worker.start(kThreadName, [transcriber, diarizer, state = session.state, io](StopFlagPtr flag) {
      worker_loop(transcriber, diarizer, state, flag, io);
    });
  } catch (const std::system_error& e) {
    // No chunks will come; the finalisation then decodes the whole tracks as tails.
    log(kTag, "worker could not start: {}", e.what());
    return;
  }
  log(kTag, "worker started (chunk={}s)", chunk_samples() / kRate);
}

void stop(IncrementalSession& session) { session.worker.stop(); }

// Moves the state out and leaves an invalid one behind, so the session always holds a state and a
// second finalisation is turned down.
SharedState take_state(IncrementalSession& session) {
  SharedState taken = std::move(session.state);
  session.state = std::make_shared<Locked<IncState>>(IncState::invalid("already finalized"));
  return taken;
}

// Turns the taken state into decoded segments plus the samples still to decode, or an error if
// they no longer fit the recording. Paths, model and language are compared first, before anything
// is moved out. Later steps consume the prefixes, the canceller and cleaned_mic, so a state can be
// used for one attempt only.
Result<FinalizeInputs> prepare_finalize(IncState& s, const std::optional<std::filesystem::path>& mic_path,
                                        const std::optional<std::filesystem::path>& sys_path,
                                        const std::optional<std::filesystem::path>& model_path,
                                        const std::optional<std::string>& language) {
  if (!s.valid) return Error(s.reason.value_or("state invalid"));
  if (!same_track(mic_path, s.mic_path) || !same_track(sys_path, s.sys_path))
    return Error("recording paths do not match the incremental session");
  if (model_path.has_value() != s.model_path.has_value() || (model_path && *model_path != *s.model_path))
    return Error("whisper model changed since record start");
  if (normalized_language(language) != s.language) return Error("transcription language changed since record start");

  std::optional<std::vector<float>> sys, mic;
  if (s.sys_path) {
    auto r = whole_track(*s.sys_path, std::move(s.sys_prefix));
    if (!r) return Error(r.error().chain());
    sys = std::move(*r);
  }
  if (s.mic_path) {
    auto r = whole_track(*s.mic_path, std::move(s.mic_prefix));
    if (!r) return Error(r.error().chain());
    mic = std::move(*r);
  }
  transcriber::pad_cut_tracks(s.mic_path, mic, s.sys_path, sys);
  // A cursor past the end would mean segments for audio the file does not hold, and a tail
  // starting outside the samples.
  if (sys && sys->size() < s.sys_consumed) return Error("sys consumed cursor beyond file length");
  if (mic && mic->size() < s.mic_consumed) return Error("mic consumed cursor beyond file length");
  s.mic_path.reset();
  s.sys_path.reset();
  AecPhase phase = std::move(s.aec);
  s.aec = AecPhase::off();

  FinalizeInputs out;
  if (mic) {
    const auto t0 = std::chrono::steady_clock::now();
    // The canceller never started, so no microphone chunk was closed and the whole track can be
    // cleaned in one pass.
    if (phase.kind == AecPhase::Kind::waiting_for_bootstrap && sys && !sys->empty()) {
      auto [clean, delay_ms] = transcriber::aec_mic_prepass(std::move(*mic), *sys);
      mic = std::move(clean);
      out.echo_suppression_applied = true;
      out.echo_delay_ms = delay_ms;
    } else if (phase.is_running()) {
      aec::EchoCanceller& c = *phase.canceller;
      std::vector<float> tail;
      // Cleans what the worker had not reached, from the canceller's position to the end of the
      // track, so its final figure covers the whole recording.
      if (c.position() < mic->size()) {
        c.process_block(std::span<const float>(*mic).subspan(c.position()),
                        sys ? std::span<const float>(*sys) : std::span<const float>(), tail);
      }
      const auto erle = c.erle_db();
      const bool adopt = erle && *erle >= 1.0;
      const size_t cleaned = static_cast<size_t>(std::count(s.chunk_cleaned.begin(), s.chunk_cleaned.end(), true));
      log(kTag, "aec settled: delay={}ms erle={} adopt={} ({} chunk(s) streamed cleaned={})", s.aec_delay_ms,
          erle ? fmt::format("{:.1f}dB", *erle) : std::string("n/a"), adopt, s.chunk_cleaned.size(), cleaned);
      for (bool mark : s.chunk_cleaned) {
        // Streamed chunks and tail must come from the same kind of audio. If two chunks were
        // decoded cleaned and the final figure is 0.4 dB, adopt is false and the attempt ends in
        // an error.
        if (mark != adopt) return make_error("aec adopt decision flipped mid-meeting (final={})", adopt);
      }
      if (adopt) {
        // Streamed and freshly cleaned samples join into a full-length track, so mic_consumed
        // still points to the right sample in it.
        std::vector<float> all = std::move(s.cleaned_mic);
        all.insert(all.end(), tail.begin(), tail.end());
        mic = std::move(all);
      }
      out.echo_suppression_applied = true;
      out.echo_delay_ms = s.aec_delay_ms;
    }
    out.aec_finish_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    out.mic = transcriber::TrackTail{s.mic_segments, std::move(*mic), s.mic_consumed};
  }
  if (sys) out.sys = transcriber::TrackTail{s.sys_segments, std::move(*sys), s.sys_consumed};
  return out;
}

}  // namespace tq::incremental
