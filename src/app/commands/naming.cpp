/*
 * Decides which diarized speaker labels are replaced by a person's name and which only carry a
 * suggestion. Vision bindings rename the diarizer's turns directly. For transcript segments,
 * vision suggestions are filtered against the current labels, voiceprint suggestions are merged
 * over them, and auto_bind_suggestions renames the segments for those strong enough. The steps
 * find a speaker by its label text, so a rename makes later suggestions for the old label drop
 * out. The language-model pass stands apart: it returns hints and leaves the caller's segments
 * alone.
 */
#include "app/commands/naming.hpp"

#include <algorithm>
#include <set>

#include "app/commands/models.hpp"
#include "app/services.hpp"
#include "speakers/speaker_names_llm.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tq::commands {

namespace {

using speaker_id::SpeakerSuggestion;
using speaker_id::SuggestionSource;

bool same_name_ci(const std::string& a, const std::string& b) { return text::ascii_lower(a) == text::ascii_lower(b); }

bool any_ci(const std::vector<std::string>& list, const std::string& name) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& s) { return same_name_ci(s, name); });
}

// Keeps the order of first appearance and lists a label once, however many segments carry it.
std::vector<std::string> labels_of(const std::vector<transcriber::Segment>& segments) {
  std::vector<std::string> out;
  for (const auto& s : segments)
    if (std::find(out.begin(), out.end(), s.label) == out.end()) out.push_back(s.label);
  return out;
}

// Exact match, for labels; any_ci is the one for people's names, where case may differ between
// sources.
bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

float voiceprint_confidence(float cosine) {
  // A cosine of 0.45 gives 0.5 and one of 0.70 gives 0.8. The cap takes over from about 0.825, so
  // a voiceprint alone never reaches full confidence.
  float c = (cosine - 0.45f) * 1.2f + 0.5f;
  return std::min(std::max(c, 0.0f), 0.95f);
}

// Going through the same function keeps the rounding the same, so a cosine of exactly 0.60 meets
// the bar. A typed 0.68 could differ in the last bit.
float voiceprint_bar() { return voiceprint_confidence(0.60f); }

void apply_vision_bindings(std::vector<diarizer::SpeakerSegment>& turns,
                           const std::vector<speaker_id::VisionBinding>& bindings,
                           const std::vector<std::string>& resolved, bool enabled) {
  for (const auto& b : bindings) {
    // Only labels that still start with "Speaker " may be renamed, and a name already in
    // `resolved` is not given out a second time.
    if (!b.name || b.speaker.rfind("Speaker ", 0) != 0 || contains(resolved, *b.name)) continue;
    // The flag is tested before the plausibility gate, so with the flag off the log can also list
    // names that the gate would have refused.
    if (!enabled) {
      log("[vision] ", "would-bind {} -> {} (suppressed, flag off)", b.speaker, text::debug_quote(*b.name));
      continue;
    }
    if (!speaker_id::sanitize_name(*b.name)) {
      log("[vision] ", "REJECTED implausible name {} for {} (plausibility gate)", text::debug_quote(*b.name),
          b.speaker);
      continue;
    }
    log("[vision] ", "bound {} -> {} (confidence={:.2f}, support={})", b.speaker, text::debug_quote(*b.name),
        b.confidence, b.support);
    for (auto& t : turns)
      if (t.speaker == b.speaker) t.speaker = *b.name;
  }
}

std::vector<SpeakerSuggestion> compute_vlm_suggestions(const std::vector<diarizer::SpeakerSegment>& turns,
                                                       const speaker_id::Observations& observations,
                                                       const std::vector<transcriber::Segment>& segments,
                                                       const std::vector<std::string>& roster) {
  auto suggestions = speaker_id::suggest_names_from_vlm(turns, observations);
  if (suggestions.empty()) return {};
  // Spelling is corrected before the label checks, so the corrected name is the one compared. A
  // suggestion corrected to a name that is already a label is then dropped as a duplicate.
  size_t corrected = speaker_id::apply_roster_corrections(suggestions, roster);
  if (!roster.empty())
    log("[roster] ", "spelling pass over {} suggestion(s): {} corrected (roster has {} name(s))", suggestions.size(),
        corrected, roster.size());
  const auto labels = labels_of(segments);
  std::vector<SpeakerSuggestion> kept;
  for (auto& s : suggestions) {
    if (!contains(labels, s.speaker)) {
      log("[vlm] ", "suggestion for {} dropped (label renamed before render)", s.speaker);
    } else if (any_ci(labels, s.name)) {
      log("[vlm] ", "suggestion {} for {} dropped (name already a resolved label)", s.name, s.speaker);
    } else {
      kept.push_back(std::move(s));
    }
  }
  return kept;
}

void merge_voiceprint_suggestions(std::vector<SpeakerSuggestion>& suggestions,
                                  const std::vector<SpeakerSuggestion>& voiceprint,
                                  const std::vector<transcriber::Segment>& segments) {
  // The labels are read once, since this function changes suggestions and not segments.
  const auto labels = labels_of(segments);
  for (const auto& v : voiceprint) {
    if (!contains(labels, v.speaker)) {
      log("[voiceprint] ", "suggestion for {} dropped (label renamed before render)", v.speaker);
      continue;
    }
    if (any_ci(labels, v.name)) {
      log("[voiceprint] ", "suggestion {} for {} dropped (name already a resolved label)", v.name, v.speaker);
      continue;
    }
    auto it = std::find_if(suggestions.begin(), suggestions.end(),
                           [&](const SpeakerSuggestion& s) { return s.speaker == v.speaker; });
    // The whole entry is replaced, so source, confidence and support come from the voiceprint too,
    // and auto_bind_suggestions then judges it by the voiceprint bar. If two voiceprints name the
    // same label, the later one stands.
    if (it != suggestions.end()) *it = v;
    else suggestions.push_back(v);
  }
}

// Works in three passes: pick the candidates, settle names wanted by several clusters, then
// rename. Segments change only in the last pass, so the labels gathered at the start stay true for
// the checks.
size_t auto_bind_suggestions(std::vector<SpeakerSuggestion>& suggestions, std::vector<transcriber::Segment>& segments,
                             const std::vector<std::string>& confirmed, bool enabled,
                             const std::vector<std::string>& corroborated) {
  std::vector<std::string> labels;
  for (const auto& s : segments) labels.push_back(s.label);
  const float vp_bar = voiceprint_bar();

  std::vector<size_t> candidates;
  for (size_t i = 0; i < suggestions.size(); ++i) {
    const SpeakerSuggestion& s = suggestions[i];
    const bool vp = s.source == SuggestionSource::Voiceprint;
    // The bar depends on the source, and meeting it exactly is enough. A confidence of 0.65 passes
    // for a vision suggestion but not for a voiceprint, whose bar is about 0.68.
    if (vp ? s.confidence < vp_bar : s.confidence < kVisionBar) continue;
    // Names seen on screen can veto a voiceprint that agrees with none of them. An empty list
    // means there is nothing to compare with, so it vetoes nothing.
    if (vp && !corroborated.empty() &&
        std::none_of(corroborated.begin(), corroborated.end(),
                     [&](const std::string& n) { return speaker_id::names_corroborate(n, s.name); })) {
      log("[autobind] ",
          "REJECTED {} -> {} (voiceprint confidence={:.2f}, but the VLM saw {} name(s) on this call and none of "
          "them is {}) — stays a suggestion",
          s.speaker, s.name, s.confidence, corroborated.size(), s.name);
      continue;
    }
    // Tested after the bar and the veto, so the log shows only suggestions that had passed both.
    if (!enabled) {
      log("[autobind] ", "SUPPRESSED {} -> {} (confidence={:.2f}, {}=off) — kept as suggestion", s.speaker, s.name,
          s.confidence, "TARNQUILL_AUTO_NAME");
      continue;
    }
    if (!speaker_id::is_numeric_speaker_label(s.speaker)) {
      log("[autobind] ", "skip {} -> {} (label already resolved)", s.speaker, s.name);
      continue;
    }
    if (!contains(labels, s.speaker)) {
      log("[autobind] ", "skip {} -> {} (label absent from final segments)", s.speaker, s.name);
      continue;
    }
    // A name the user has confirmed is not bound automatically to another cluster, however high
    // the confidence.
    if (any_ci(confirmed, s.name)) {
      log("[autobind] ", "skip {} -> {} (user-confirmed identity — user edits always win)", s.speaker, s.name);
      continue;
    }
    if (any_ci(labels, s.name)) {
      log("[autobind] ", "skip {} -> {} (name already a resolved label — one person, one cluster)", s.speaker,
          s.name);
      continue;
    }
    candidates.push_back(i);
  }

  // One person, one cluster: a name goes to the strongest of the clusters it was offered for.
  std::vector<size_t> accepted;
  // `accepted` holds indexes into `suggestions`, with at most one per name, ignoring case. If a
  // name is offered to Speaker 1 at 0.70 and Speaker 3 at 0.90, Speaker 3 takes over the slot.
  for (size_t ci : candidates) {
    const SpeakerSuggestion& c = suggestions[ci];
    auto it = std::find_if(accepted.begin(), accepted.end(),
                           [&](size_t ai) { return same_name_ci(suggestions[ai].name, c.name); });
    if (it == accepted.end()) {
      accepted.push_back(ci);
      continue;
    }
    const SpeakerSuggestion& a = suggestions[*it];
    // Equal confidence is settled by support. If that is equal too, the earlier suggestion keeps
    // the name.
    const bool wins = c.confidence > a.confidence || (c.confidence == a.confidence && c.support > a.support);
    if (wins) {
      log("[autobind] ", "{} loses {} to {} (confidence {:.2f} < {:.2f}) — abstains", a.speaker, a.name, c.speaker,
          a.confidence, c.confidence);
      *it = ci;
    } else {
      log("[autobind] ", "{} loses {} to {} (confidence {:.2f} <= {:.2f}) — abstains", c.speaker, c.name, a.speaker,
          c.confidence, a.confidence);
    }
  }

  // Suggestions that lost or were skipped stay in the list without being marked here, so they can
  // still be offered to the user.
  for (size_t ai : accepted) {
    SpeakerSuggestion& s = suggestions[ai];
    for (auto& seg : segments)
      if (seg.label == s.speaker) seg.label = s.name;
    s.auto_applied = true;
    log("[autobind] ", "BOUND {} -> {} (source={}, confidence={:.2f}, support={}) — editable, no prompt", s.speaker,
        s.name, speaker_id::to_string(s.source), s.confidence, s.support);
  }
  return accepted.size();
}

std::vector<speaker_id::NameHint> llm_relabel_spoken_names(const app::Services& services,
                                                           const std::vector<transcriber::Segment>& segments,
                                                           const std::optional<std::string>& custom_path,
                                                           const std::optional<std::string>& custom_template) {
  // Counting comes first so that a transcript with no open labels costs neither a model lookup nor
  // a model run.
  size_t unresolved = 0;
  for (const auto& s : segments)
    if (speaker_names_llm::is_unresolved_label(s.label)) ++unresolved;
  if (unresolved == 0) {
    log("[speaker-names] ", "skip: no unresolved \"Speaker N\" labels among {} segments", segments.size());
    return {};
  }
  // No model id is passed, so the choice is a usable custom file or else the first cached
  // catalogue model.
  auto model = resolve_ondisk_llm(std::nullopt, custom_path, custom_template);
  if (!model) {
    log("[speaker-names] ",
        "skip: resolve_ondisk_llm returned None (no valid BYO/custom GGUF and no catalog LLM cached on disk) — {} "
        "unresolved labels left un-named",
        unresolved);
    return {};
  }
  log("[speaker-names] ", "reader running: model={} template={} max_ctx={}",
      text::debug_quote(text::sanitize_utf8(model->model_path.filename().string())), model->template_name,
      model->max_ctx);
  // The run is bounded by the timeout from the services. An empty result is a normal outcome and
  // yields no hints.
  auto guesses = speaker_names_llm::infer_speaker_names(speaker_names_llm::lines_from_segments(segments),
                                                        model->model_path, model->template_name, model->max_ctx,
                                                        app::naming_generate(services),
                                                        services.speaker_names_timeout_ms);
  if (guesses.empty()) {
    log("[speaker-names] ", "reader produced 0 name guesses — labels unchanged");
    return {};
  }
  // route_guesses is given a copy, so any label it rewrites is lost with the copy and only the
  // hints reach the caller.
  std::vector<transcriber::Segment> copy = segments;
  return speaker_names_llm::route_guesses(copy, guesses, false);
}

}  // namespace tq::commands
