/*
 * Decodes two growing recordings in rounds on one background thread and emits the segments that
 * earlier rounds did not. start() checks that there is something to work on, builds one TrackState
 * per path and hands them to worker_loop(), which owns them until it ends. In a round,
 * Worker::pass() takes one track from reading through decoding, comparison with its history and
 * echo marking to the event. The far side has to be passed before the microphone, because its
 * segments fill the list that the echo check reads. A stop request leads to one last round before
 * the thread ends.
 */
#include "audio/streaming.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "tracks/transcriber_wav.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tq::streaming {

namespace {

constexpr std::string_view kTag = "[streaming] ";

// ASCII marks alone, so the last byte of UTF-8 text can be tested: no byte of a longer character
// has one of these values.
bool is_sentence_mark(char c) {
  return c == '.' || c == ',' || c == '!' || c == '?' || c == ';' || c == ':';
}

struct PassResult {
  size_t fresh = 0;
  size_t echo = 0;
};

class Worker {
 public:
  Worker(const std::shared_ptr<EventSink>& events, const TranscriberRef& t) : events_(events), t_(t) {}

  // One window of one track; false when an error line was written instead of the pass line.
  bool pass(TrackState& tr, uint64_t pass_no, PassResult& out) {
    // Steps back one second so that a word cut at the end of the last window is heard whole. Near
    // the start the window begins at 0, as the unsigned subtraction would wrap. With position
    // 96000, w is 80000 and the window starts at 5000 ms.
    const uint64_t w = tr.position >= kOverlapSamples ? tr.position - kOverlapSamples : 0;
    const uint64_t window_start_ms = w * 1000 / 16000;
    auto pcm = transcriber::read_live_pcm(tr.path, w);
    if (!pcm) {
      log(kTag, "pass {}: {} error: {}", pass_no, track_name(tr.track), pcm.error().chain());
      return false;
    }
    // Before decoding, so a window whose decoding fails is not tried again.
    tr.position = std::max(tr.position, pcm->next_sample);
    if (pcm->samples.empty()) return true;

    // Stays empty if the callback is not run, which the check below tells apart from a decoding
    // error.
    std::optional<Result<std::vector<transcriber::Segment>>> decoded;
    t_.with([&](transcriber::Transcriber& t) {
      // The offset puts the times on the track's own time line; without it they could not be
      // compared with the history.
      decoded = t.transcribe_samples(pcm->samples, static_cast<int64_t>(window_start_ms), track_label(tr.track));
    });
    if (!decoded || !*decoded) {
      log(kTag, "pass {}: {} error: {}", pass_no, track_name(tr.track),
          decoded ? decoded->error().chain() : std::string("transcriber unavailable"));
      return false;
    }
    const std::vector<transcriber::Segment>& found = **decoded;
    if (found.empty()) return true;

    // Has to come before the history grows, or the new segments would match themselves.
    std::vector<transcriber::Segment> fresh = fresh_segments(tr.history, found);
    for (const auto& s : fresh) {
      // The history keeps the plain label. With the echo label set further down, the next pass
      // would take the same words for new ones, since matches_emitted() compares labels.
      transcriber::Segment copy = s;
      copy.label = std::string(track_label(tr.track));
      tr.history.push_back(std::move(copy));
    }
    if (!tr.history.empty()) {
      // The age limit counts from the newest start in the history, not from the clock: with the
      // newest at 95000 ms, segments that start before 65000 ms go.
      int64_t m = tr.history.front().start_ms;
      for (const auto& s : tr.history) m = std::max(m, s.start_ms);
      std::erase_if(tr.history, [&](const transcriber::Segment& s) { return s.start_ms < m - kHistoryMs; });
    }
    if (fresh.empty()) return true;

    if (tr.track == Track::System) {
      for (const auto& s : fresh) recent_system_.push_back({s.start_ms, s.end_ms, s.text});
      // fresh is not empty here, so front() exists.
      int64_t e = recent_system_.front().end_ms;
      for (const auto& o : recent_system_) e = std::max(e, o.end_ms);
      std::erase_if(recent_system_, [&](const transcriber::OtherSideItem& o) { return o.end_ms < e - kHistoryMs; });
    } else {
      for (auto& s : fresh) {
        // An echo is relabelled and still sent, not dropped.
        if (transcriber::you_is_bleed(s.start_ms, s.end_ms, s.text, recent_system_)) {
          s.label = std::string(transcriber::kLabelEcho);
          ++out.echo;
        }
      }
    }
    // Counted before fresh is moved into the payload.
    out.fresh = fresh.size();
    // The sink has no failure to report: delivery problems are the transport's to log.
    events_->emit(kPartialEvent, to_json(PartialPayload{tr.track, std::move(fresh), window_start_ms}));
    return true;
  }

 private:
  std::shared_ptr<EventSink> events_;
  const TranscriberRef& t_;
  // Shared by the passes of both tracks: the system pass fills it and the microphone pass reads
  // it.
  std::vector<transcriber::OtherSideItem> recent_system_;
};

}  // namespace

std::string_view track_json(Track t) { return t == Track::Mic ? "mic" : "system"; }
std::string_view track_name(Track t) { return t == Track::Mic ? "Mic" : "System"; }
std::string_view track_label(Track t) { return t == Track::Mic ? transcriber::kLabelYou : transcriber::kLabelOthers; }

Json to_json(const PartialPayload& p) {
  Json j = Json::object();
  j["track"] = std::string(track_json(p.track));
  j["segments"] = transcriber::to_json(p.segments);
  j["window_start_ms"] = p.window_start_ms;
  return j;
}

// Whitespace is remembered and written as one space when the next character comes, so leading and
// trailing runs vanish: "  Hello   World?! " gives "hello world".
std::string normalize_text(std::string_view text) {
  std::u32string joined;
  bool pending_space = false;
  for (char32_t c : text::decode_utf8(text)) {
    if (text::is_white_space(c)) {
      pending_space = !joined.empty();
      continue;
    }
    if (pending_space) joined.push_back(U' ');
    pending_space = false;
    joined.push_back(c);
  }
  std::string out = text::to_lower(text::encode_utf8(joined));
  while (!out.empty() && is_sentence_mark(out.back())) out.pop_back();
  return out;
}

bool matches_emitted(const transcriber::Segment& emitted, const transcriber::Segment& candidate) {
  if (emitted.label != candidate.label) return false;
  const int64_t d = emitted.start_ms - candidate.start_ms;
  if (d > kRepeatToleranceMs || d < -kRepeatToleranceMs) return false;
  const std::string a = normalize_text(emitted.text), b = normalize_text(candidate.text);
  // An empty text is found inside any string, so it may match another empty text and nothing else.
  if (a.empty() || b.empty()) return a.empty() && b.empty();
  return a == b || a.find(b) != std::string::npos || b.find(a) != std::string::npos;
}

// Works on a copy, since the history is needed unchanged for the test at the end. It goes in first
// and the sort is stable, so at equal starts the emitted segment precedes the new one when repeats
// are folded. With "Hello there" at 5000 in the history, finding "hello there." at 5200 and "Next
// point" at 8000 returns just the latter.
std::vector<transcriber::Segment> fresh_segments(const std::vector<transcriber::Segment>& history,
                                                 const std::vector<transcriber::Segment>& found) {
  std::vector<transcriber::Segment> merged = history;
  merged.insert(merged.end(), found.begin(), found.end());
  std::stable_sort(merged.begin(), merged.end(),
                   [](const transcriber::Segment& a, const transcriber::Segment& b) { return a.start_ms < b.start_ms; });
  transcriber::merge_repeated_segments(merged);
  std::vector<transcriber::Segment> fresh;
  for (auto& s : merged) {
    const bool seen = std::any_of(history.begin(), history.end(),
                                  [&](const transcriber::Segment& h) { return matches_emitted(h, s); });
    if (!seen) fresh.push_back(std::move(s));
  }
  return fresh;
}

void start(std::shared_ptr<EventSink> events, StreamingSession& slot, const TranscriberRef& transcriber,
           const std::optional<std::filesystem::path>& mic_path,
           const std::optional<std::filesystem::path>& sys_path, WorkerIo io) {
  if (slot.running()) {
    log(kTag, "start skipped: a worker is already running");
    return;
  }
  if (!mic_path && !sys_path) {
    log(kTag, "start skipped: no mic or system path");
    return;
  }
  // Only a look without waiting: a busy transcriber is left to prove itself in the passes.
  bool no_model = false;
  transcriber.try_with([&](transcriber::Transcriber& t) { no_model = !t.model_path().has_value(); });
  if (no_model) {
    log(kTag, "start skipped: no whisper model prepared at record start (the at-Stop finalizer will still transcribe)");
    return;
  }
  std::vector<TrackState> tracks;
  if (mic_path) tracks.push_back(TrackState{*mic_path, Track::Mic, {}, 0});
  if (sys_path) tracks.push_back(TrackState{*sys_path, Track::System, {}, 0});
  if (!events) events = std::make_shared<NullEventSink>();
  try {
    // The lambda holds copies, so the thread does not depend on the caller's arguments living on.
    slot.start(kThreadName, [events, tracks, transcriber, io](StopFlagPtr flag) {
      worker_loop(events, tracks, transcriber, flag, io);
    });
  } catch (const std::system_error&) {
    // No live partials for this recording; the final transcript does not depend on them.
  }
}

void stop(StreamingSession& slot) { slot.stop(); }

void worker_loop(const std::shared_ptr<EventSink>& events, std::vector<TrackState> tracks,
                 const TranscriberRef& transcriber, const StopFlagPtr& stop, const WorkerIo& io) {
  // The far side first, so the microphone is compared with what it just said.
  std::stable_sort(tracks.begin(), tracks.end(), [](const TrackState& a, const TrackState& b) {
    return a.track == Track::System && b.track != Track::System;
  });
  std::string labels = "[";
  for (size_t i = 0; i < tracks.size(); ++i) {
    if (i) labels += ", ";
    labels += "\"" + std::string(track_label(tracks[i].track)) + "\"";
  }
  labels += "]";
  log(kTag, "worker started: {} track(s) {}, window={}ms overlap={}ms", tracks.size(), labels,
      kPassSteps * kWaitStepMs, kOverlapSamples * 1000 / 16000);

  Worker worker(events, transcriber);
  uint64_t passes = 0;
  for (;;) {
    for (int i = 0; i < kPassSteps && !stop->stop_requested(); ++i) io.clock->sleep_for(kWaitStepMs, stop.get());
    // Read once, before the passes: a stop that arrives while they run gets another round, which
    // picks up the audio written meanwhile.
    const bool final_pass = stop->stop_requested();
    ++passes;
    for (auto& tr : tracks) {
      PassResult r;
      // A failed track has logged its own line; the other one still gets its turn.
      if (!worker.pass(tr, passes, r)) continue;
      log(kTag, "pass {}: {} +{} seg (emitted){}{}", passes, track_label(tr.track), r.fresh,
          r.echo > 0 ? fmt::format(", {} marked as echo", r.echo) : std::string(), final_pass ? " [final]" : "");
    }
    if (final_pass) break;
  }
  log(kTag, "worker stopped after {} pass(es)", passes);
}

}  // namespace tq::streaming
