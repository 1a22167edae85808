#pragma once
// Naming the speakers still numbered after the on-screen passes from what the conversation
// itself says (roll calls, self-introductions, direct address), through one run of the local
// language model. The transcript is outside text: the model's answer only ever becomes name
// hints after selection and the name filters, never labels (unless a caller binds), and
// nothing here fails a recording. Stateless.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/transcript_types.hpp"
#include "speakers/speaker_id.hpp"
#include "util/result.hpp"

namespace tq::speaker_names_llm {

inline constexpr unsigned kMaxTokens = 512;
inline constexpr float kConfidenceFloor = 0.7f;
// A run that has not answered by then is abandoned and the pass yields nothing.
inline constexpr int64_t kDefaultRunTimeoutMs = 600'000;

// The language-model runner: (model file, chat template name, system text, user text,
// max_tokens, max_ctx) -> the generated text.
using GenerateFn = std::function<Result<std::string>(const std::filesystem::path& model,
                                                     const std::string& template_name,
                                                     const std::string& system, const std::string& user,
                                                     unsigned max_tokens, uint32_t max_ctx)>;

struct NameGuess {
  std::string label;
  std::string name;
  std::string evidence;
  float confidence = 0.0f;
  bool operator==(const NameGuess&) const = default;
};

struct InputLine {
  std::string label;
  std::string text;
  bool operator==(const InputLine&) const = default;
};

struct ApplicableGuess {
  std::string label;
  std::string name;  // as the model wrote it
  bool operator==(const ApplicableGuess&) const = default;
};

// "Speaker " and one or more ASCII digits.
bool is_unresolved_label(std::string_view label);

const std::string& system_prompt();
std::string build_user_prompt(const std::vector<InputLine>& lines, const std::vector<std::string>& labels);

// Label and text of each segment, in order.
std::vector<InputLine> lines_from_segments(const std::vector<transcriber::Segment>& segments);

// One model run over the lines; empty when no label is unresolved (the model is not run),
// when the run fails, or when it gives no answer within timeout_ms.
std::vector<NameGuess> infer_speaker_names(const std::vector<InputLine>& lines,
                                           const std::filesystem::path& model_path,
                                           const std::string& template_name, uint32_t max_ctx,
                                           const GenerateFn& generate,
                                           int64_t timeout_ms = kDefaultRunTimeoutMs);

// The first bracketed array of the reply, read leniently.
std::vector<NameGuess> parse_guesses(std::string_view reply);

// Confident, evidenced guesses for present unresolved labels; the first applicable guess
// takes a label and a name, in array order.
std::vector<ApplicableGuess> select_applicable(const std::vector<NameGuess>& guesses,
                                               const std::set<std::string>& present_labels,
                                               const std::vector<std::string>& names_in_use);

speaker_id::HintSource guess_hint_source(std::string_view name, std::string_view evidence);

// Filters the selected names; with bind off they become hints (support 1) and the segments
// stay as they are, with bind on the segments are relabelled and no hint is made.
std::vector<speaker_id::NameHint> route_guesses(std::vector<transcriber::Segment>& segments,
                                                const std::vector<NameGuess>& guesses, bool bind);

}  // namespace tq::speaker_names_llm
