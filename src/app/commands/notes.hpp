#pragma once
// Notes polishing and titles with the local language model, and the one way the commands
// run a generation: on the blocking pool, a lost task kept apart from a failed generation.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands.hpp"
#include "app/commands/models.hpp"
#include "util/result.hpp"

namespace tq::app {
class App;
struct AppState;
}  // namespace tq::app

namespace tq::commands {

// The outer error: the blocking task was lost. The inner result: the runner's answer.
Result<Result<std::string>> generate_on_pool(app::App& app, const ResolvedLlm& model, const std::string& system,
                                             const std::string& user, uint64_t max_tokens,
                                             std::optional<int64_t> deadline_ms = std::nullopt);

struct PolishRequest {
  std::string system_prompt;
  std::string notes;
  std::string transcript;
  std::vector<std::string> attendees;
  std::optional<std::string> model_id;
  std::optional<std::string> custom_model_path;
  std::optional<std::string> custom_model_template;
};

// Never fails for the model's sake: the user's notes or an explanatory note come back
// instead. Fails only when the generation task itself was lost.
Result<std::string> polish_notes(app::App& app, app::AppState& state, const PolishRequest& request);

// The first line of a title answer without its "Title:", full stops and quote pairs, at
// most 120 characters; possibly empty.
std::string sanitize_generated_title(std::string_view raw);

void register_notes(Registry& r);

}  // namespace tq::commands
