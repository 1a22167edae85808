/*
 * Adapts the language-model runner to the naming pass's callback, which captures its own copies of
 * the runner and deadline; with no runner set, the result is default-constructed.
 */
#include "app/services.hpp"

namespace tq::app {

speaker_names_llm::GenerateFn naming_generate(const Services& services) {
  if (!services.llm) return {};
  return [run = services.llm, deadline = services.speaker_names_timeout_ms](
             const std::filesystem::path& model, const std::string& template_name, const std::string& system,
             const std::string& user, unsigned max_tokens, uint32_t max_ctx) {
    return run(LlmRequest{model, template_name, system, user, max_tokens, max_ctx, deadline});
  };
}

}  // namespace tq::app
