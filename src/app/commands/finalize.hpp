#pragma once
// The finalisation of a stopped recording: diarization, owner check, voiceprint and on-screen
// naming, the reuse of the incremental transcript (or a fresh two-track pass), spoken-name
// hints, suggestions and the dictionary correction; its by-products are staged in AppState.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/slots.hpp"
#include "audio/transcriber.hpp"
#include "speakers/diarizer.hpp"
#include "util/result.hpp"

namespace tq::app {
class App;
struct AppState;
}  // namespace tq::app

namespace tq::commands {

struct FinalizeRequest {
  std::string whisper_model_id;
  std::optional<std::string> mic_path;
  std::optional<std::string> sys_path;
  std::optional<std::string> custom_model_path;
  std::optional<std::string> custom_model_template;
  std::optional<std::string> language;  // absent: detected
  bool diarize = false;
};

// The rendered transcript; fails only without an app data folder, a speech model, or when
// the transcription fails.
Result<std::string> finalize_recording(app::App& app, app::AppState& state, const FinalizeRequest& request);

// Blocking-pool job: the far side's turns and clusters; empty without both speaker models.
Result<diarizer::Diarization> run_final_diarization(const app::AsyncSlot<diarizer::Diarizer>& diarizer,
                                                    const std::filesystem::path& sys_path,
                                                    const std::vector<vision::VisionObservation>& observations,
                                                    std::optional<uint64_t> people_bound,
                                                    const std::shared_ptr<diarizer::FeatureCache>& cache);

// The owner's similarity to a stretch of microphone audio, through the diarizer's embedder.
transcriber::OwnerSimilarity owner_similarity(const app::AsyncSlot<diarizer::Diarizer>& diarizer,
                                              std::vector<float> owner);

}  // namespace tq::commands
