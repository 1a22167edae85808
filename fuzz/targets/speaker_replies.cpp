// The language model's answers about speaker names (any text the model writes) and the
// stored transcript lines the speaker screens read back.
#include <fuzzer/FuzzedDataProvider.h>

#include <set>

#include "speakers/speaker_names_llm.hpp"
#include "speakers/speaker_resolve.hpp"
#include "speakers/transcript_lines.hpp"

using namespace tq;

// The same bytes serve in turn as a model reply, a speaker label and a stored transcript.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto guesses = speaker_names_llm::parse_guesses(text);
  std::set<std::string> present{"Speaker 1", "Speaker 2"};
  // Labels found in the text join the two fixed ones, so the set holds the label of every guess.
  for (const auto& g : guesses) present.insert(g.label);
  (void)speaker_names_llm::select_applicable(guesses, present, {"Ana"});
  for (const auto& g : guesses) (void)speaker_names_llm::guess_hint_source(g.name, g.evidence);
  std::vector<transcriber::Segment> segments{{0, 1000, "hello", "Speaker 1"}, {1000, 2000, "hi", "Speaker 2"}};
  // Each guess gets a segment with its own label and its evidence as the spoken text.
  for (const auto& g : guesses) segments.push_back({2000, 3000, g.evidence, g.label});
  // Copied before the first call, so both values of the flag start from the same segments.
  auto copy = segments;
  (void)speaker_names_llm::route_guesses(segments, guesses, false);
  (void)speaker_names_llm::route_guesses(copy, guesses, true);
  (void)speaker_names_llm::is_unresolved_label(text);

  for (const auto& l : transcript_lines::split(text)) (void)l.body.size();
  auto lines = speaker_resolve::parse_transcript(text);
  auto turns = speaker_resolve::build_turns(lines);
  // A set, so a speaker with many lines goes through the statistics and quotes once.
  std::set<std::string> labels;
  for (const auto& l : lines) labels.insert(l.speaker);
  for (const auto& label : labels) {
    (void)speaker_resolve::speaker_stats(lines, turns, label);
    (void)speaker_resolve::top_quotes(lines, label, 3);
  }
  (void)speaker_resolve::content_score(text);
  (void)speaker_resolve::phonetic_key(text);
  return 0;
}
