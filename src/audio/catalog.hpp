#pragma once
// The models the application can download: speech models, local language models and the two
// speaker models. Hosts are configuration (TARNQUILL_MODEL_HOST for the model download server,
// TARNQUILL_RELEASE_HOST for the code-hosting server's release downloads), read at each call:
// a bare host name means https; a full "https://host[:port]" base is taken as it is; plain
// "http://" is accepted only for a loopback host (tests). Anything else falls back to the
// default host.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tq::catalog {

inline constexpr std::string_view kModelHostEnv = "TARNQUILL_MODEL_HOST";
inline constexpr std::string_view kReleaseHostEnv = "TARNQUILL_RELEASE_HOST";
inline constexpr std::string_view kDefaultModelHost = "huggingface.co";
inline constexpr std::string_view kDefaultReleaseHost = "github.com";

struct WhisperOption {
  std::string id;
  std::string name;
  std::string description;
  std::string url;
  std::string file;
  uint32_t size_mb = 0;
};

enum class ChatTemplate { Llama3, ChatML };
std::string_view template_name(ChatTemplate t);  // "Llama3", "ChatML"

struct LlmOption {
  std::string id;
  std::string name;
  std::string params;
  std::string description;
  std::string url;
  std::string file;
  uint32_t size_mb = 0;
  uint32_t min_ram_gb = 0;
  uint32_t max_ctx = 0;
  ChatTemplate chat_template = ChatTemplate::Llama3;
};

struct SpeakerModel {
  std::string id;
  std::string url;
  std::string file;
};

// The base URL ("https://host") of each server, after the environment.
std::string model_base_url();
std::string release_base_url();

std::vector<WhisperOption> whisper_options();
std::optional<WhisperOption> whisper_by_id(std::string_view id);  // exact match
std::vector<LlmOption> llm_options();
std::optional<LlmOption> llm_by_id(std::string_view id);
// Segmentation ("pyannote-segmentation-3.0"), then embedding ("wespeaker-ecapa512-lm").
std::vector<SpeakerModel> speaker_models();
std::optional<SpeakerModel> speaker_model_by_id(std::string_view id);

}  // namespace tq::catalog
