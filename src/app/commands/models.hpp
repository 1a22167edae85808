#pragma once
// Model readiness: the speech and speaker-model preparation bodies, the local language
// model's resolution and checks, and the read that warms the notes model's file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "audio/catalog.hpp"
#include "util/result.hpp"

namespace tq::app {
class App;
struct AppState;
}  // namespace tq::app

namespace tq::commands {

// The app data folder, or why there is none.
Result<std::filesystem::path> app_data_folder();

// Downloads the speech model unless cached and gives the transcriber its path.
Status prepare_transcriber(app::App& app, app::AppState& state, std::string_view model_id);
// The same for the two speaker models and the diarizer.
Status prepare_diarizer(app::App& app, app::AppState& state);

struct ResolvedLlm {
  std::filesystem::path model_path;
  std::string template_name;  // "Llama3" or "ChatML"
  uint32_t max_ctx = 0;
  bool operator==(const ResolvedLlm&) const = default;
};

// A usable custom file first (always at 8192), then the chosen catalogue model, then the
// first cached one; none when nothing is on disk.
std::optional<ResolvedLlm> resolve_ondisk_llm(const std::optional<std::string>& model_id,
                                              const std::optional<std::string>& custom_path,
                                              const std::optional<std::string>& custom_template);
std::optional<ResolvedLlm> resolve_ondisk_llm_model();
// The path unchanged, or "File not found: ", "Not a file: " or "Not a .gguf file: " with it.
Result<std::string> validate_gguf_path(std::string_view path);
Result<catalog::ChatTemplate> parse_chat_template(std::string_view name);

// Starts the detached "tarnquill-llm-prewarm" thread over the model file, when there is one.
void prewarm_llm_model(const std::optional<std::string>& custom_path);
// One pass over the file in 1 MiB reads, nothing kept; one log line when it could be opened.
void prewarm_llm_read(const std::filesystem::path& model);

}  // namespace tq::commands
