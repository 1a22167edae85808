#pragma once
// What the application state is built around that tests replace: the speech engine, the
// speaker-model sessions and the language-model runner, with the naming pass's deadline.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "audio/transcriber.hpp"
#include "speakers/diarizer.hpp"
#include "speakers/speaker_names_llm.hpp"
#include "util/result.hpp"

namespace tq::app {

// One run of the outside language-model runner.
struct LlmRequest {
  std::filesystem::path model;
  std::string template_name;  // "Llama3" or "ChatML"
  std::string system;
  std::string user;
  unsigned max_tokens = 0;
  uint32_t max_ctx = 0;
  // The runner is killed and the run fails after this long; none: wait for it.
  std::optional<int64_t> deadline_ms;
};
using LlmRunner = std::function<Result<std::string>(const LlmRequest&)>;

struct Services {
  std::shared_ptr<transcriber::SpeechEngine> speech_engine = transcriber::whisper_engine();
  diarizer::SessionLoader session_loader = diarizer::onnx_session_loader();
  // Empty: no runner, so every generation fails (and naming yields no hints).
  LlmRunner llm;
  int64_t speaker_names_timeout_ms = speaker_names_llm::kDefaultRunTimeoutMs;
};

// The runner as the naming pass calls it, with its deadline.
speaker_names_llm::GenerateFn naming_generate(const Services& services);

}  // namespace tq::app
