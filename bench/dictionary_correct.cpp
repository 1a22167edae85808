// Transcript correction over a long meeting with a full dictionary.
//
// A generated transcript of TQ_BENCH_WORDS (default 12,000: about an hour and a half of
// talk) words in 20-word segments, with every 50th word a misspelling of one of
// TQ_BENCH_TERMS (default 500) terms of one to four words, is corrected with
// dictionary::correct_segments. Also times the glossary selection over the same terms.
// Reports the time per run; the correction tries every candidate at every word, so this is
// its worst case at a realistic size.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "audio/dictionary.hpp"
#include "audio/transcriber.hpp"
#include "util/env.hpp"

namespace {

using namespace tq;

std::string word(std::mt19937& rng, size_t len) {
  static const char* letters = "abcdefghiklmnoprstuvw";
  std::string w;
  for (size_t i = 0; i < len; ++i) w.push_back(letters[rng() % 21]);
  return w;
}

struct Fixture {
  std::vector<dictionary::DictionaryTerm> terms;
  std::vector<transcriber::Segment> segments;
};

const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture fx;
    std::mt19937 rng(7);
    const int64_t n_terms = env::int_in("TQ_BENCH_TERMS", 500, 1, 100000);
    const int64_t n_words = env::int_in("TQ_BENCH_WORDS", 12000, 20, 10000000);
    for (int64_t i = 0; i < n_terms; ++i) {
      std::string t;
      for (size_t w = 0, n = 1 + rng() % 4; w < n; ++w) {
        if (w) t += ' ';
        std::string x = word(rng, 4 + rng() % 6);
        x[0] = static_cast<char>(x[0] - 'a' + 'A');
        t += x;
      }
      static const char* sources[] = {"manual", "contacts", "calendar", "learned"};
      fx.terms.push_back({"dt_" + std::to_string(i), t, sources[i % 4], true, i % 17 == 0, false, i, i});
    }
    std::string text;
    for (int64_t i = 0; i < n_words; ++i) {
      if (i % 50 == 0) {
        std::string t = dictionary::term_fold(fx.terms[static_cast<size_t>(i / 50) % fx.terms.size()].term);
        t[t.size() - 1] = 'z';  // one edit away
        text += t;
      } else {
        text += word(rng, 3 + rng() % 7);
      }
      text += (i % 20 == 19) ? "" : " ";
      if (i % 20 == 19) {
        fx.segments.push_back({i * 300, i * 300 + 6000, text, "Speaker 1"});
        text.clear();
      }
    }
    return fx;
  }();
  return f;
}

void BM_CorrectSegments(benchmark::State& state) {
  const Fixture& f = fixture();
  uint64_t fixes = 0;
  for (auto _ : state) {
    auto segs = f.segments;
    fixes = dictionary::correct_segments(segs, f.terms, {});
    benchmark::DoNotOptimize(segs.data());
  }
  state.counters["replacements"] = static_cast<double>(fixes);
  state.counters["words"] = static_cast<double>(f.segments.size() * 20);
}
BENCHMARK(BM_CorrectSegments)->Unit(benchmark::kMillisecond);

void BM_SelectPromptTerms(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    auto sel = dictionary::select_prompt_terms(f.terms, {});
    benchmark::DoNotOptimize(sel.data());
  }
}
BENCHMARK(BM_SelectPromptTerms)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
