#pragma once
// The local language model: every text asked of it goes through one run of the outside
// runner program orvendel. It reads one compact JSON request on standard input until end of
// input, and answers with the generated text on standard output and a zero exit; anything
// else is a failure whose diagnostic is on standard error. Also what is done to its answers.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tq::llm {

// The request's bytes: {"max_ctx","max_tokens","model_path","system","template","user"},
// compact, no newline.
std::string request_json(const std::filesystem::path& model_path, std::string_view tmpl,
                         std::string_view system, std::string_view user, uint64_t max_tokens,
                         uint32_t max_ctx);

// The line of a failed run's standard error worth quoting.
std::string error_line(std::string_view stderr_text);

// Runs orvendel once and answers its trimmed standard output. Blocks until it exits; with a
// timeout the runner is killed and reaped once it passes ("wait for orvendel: timed out
// after {} ms"). The runner's pid is in the network meter's child list while it runs.
Result<std::string> generate_via_sidecar(const std::filesystem::path& model_path, std::string_view tmpl,
                                         std::string_view system, std::string_view user,
                                         uint64_t max_tokens, uint32_t max_ctx,
                                         std::optional<int64_t> timeout_ms = std::nullopt);

// Generated notes can repeat a section: the same heading again, or the same body under a
// second heading. Drops every later repetition whole (the first occurrence wins). Text
// without any heading comes back byte for byte; otherwise the lines are joined again with
// "\n" and the text ends in at most one line feed.
std::string dedupe_note_sections(std::string_view text);

}  // namespace tq::llm
