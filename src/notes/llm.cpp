/*
 * Turns a prompt into generated text by running an outside program once. The request is built as
 * JSON and written to the program's standard input, and the process's pid is held by the network
 * meter while it runs. Afterwards the outcomes are told apart in a fixed order: the run itself
 * failed, the request was not fully written, the program exited well, the program exited badly.
 * For a bad exit, one line picked from its standard error goes into the error.
 */
#include "notes/llm.hpp"

#include <vector>

#include "core/netmeter.hpp"
#include "core/sidecar.hpp"
#include "platform/child.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace tq::llm {

namespace {

// The first two markers must match in exact case, while "error" matches in any ASCII case and also
// inside a longer word.
bool has_marker(std::string_view trimmed) {
  if (trimmed.find("GGML_ASSERT") != std::string_view::npos) return true;
  if (trimmed.find("orvendel:") != std::string_view::npos) return true;
  return text::ascii_lower(trimmed).find("error") != std::string::npos;
}

}  // namespace

std::string request_json(const std::filesystem::path& model_path, std::string_view tmpl,
                         std::string_view system, std::string_view user, uint64_t max_tokens,
                         uint32_t max_ctx) {
  Json req = Json::object();
  req["max_ctx"] = max_ctx;
  req["max_tokens"] = max_tokens;
  req["model_path"] = text::sanitize_utf8(model_path.native());
  req["system"] = std::string(system);
  req["template"] = std::string(tmpl);
  req["user"] = std::string(user);
  return json::dump(req);
}

std::string error_line(std::string_view stderr_text) {
  // The views collected below point into this string, so it must outlive them; the returned line
  // is copied out.
  const std::string decoded = text::sanitize_utf8(stderr_text);
  std::vector<std::string_view> lines;
  std::string_view rest(decoded);
  while (true) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // Searches from the end, so the last marked line wins: "Error: a", "error: b", "bye" gives
  // "error: b". The line is returned untrimmed.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view t = text::trim(*it);
    if (!t.empty() && has_marker(t)) return std::string(*it);
  }
  // With no marked line, the last line that is not blank is quoted.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (!text::trim(*it).empty()) return std::string(*it);
  return {};
}

Result<std::string> generate_via_sidecar(const std::filesystem::path& model_path, std::string_view tmpl,
                                         std::string_view system, std::string_view user,
                                         uint64_t max_tokens, uint32_t max_ctx,
                                         std::optional<int64_t> timeout_ms) {
  TQ_TRY_ASSIGN(auto program, sidecar::resolve_path(std::nullopt, "orvendel"));
  const std::string request = request_json(model_path, tmpl, system, user, max_tokens, max_ctx);

  // Stays empty if no process was started, which later decides both the unregistering and the
  // wording of the error.
  std::optional<pid_t> pid;
  platform::RunOptions o;
  // An absent, zero or negative timeout becomes 0; a value above 0 proves the optional is set
  // before it is dereferenced.
  o.timeout_ms = timeout_ms.value_or(0) > 0 ? *timeout_ms : 0;
  o.on_spawn = [&pid](pid_t p) {
    pid = p;
    netmeter::register_child_pid(static_cast<int32_t>(p));
  };
  // A runner that stops reading its request is ended: it would only answer a request we
  // did not finish sending.
  o.kill_on_input_error = true;
  auto run = platform::run({program.string()}, request, o);
  // Done before the outcome is looked at, so that no return below can leave the pid registered.
  if (pid) netmeter::unregister_child_pid(static_cast<int32_t>(*pid));

  if (!run.ok()) {
    if (!pid) {
      const auto& ph = run.error().phrases();
      return Error(ph.empty() ? std::string("unknown error") : ph.back())
          .context("spawn orvendel at {}", text::debug_quote(program.string()));
    }
    if (platform::is_timeout(run.error()))
      return make_error("timed out after {} ms", o.timeout_ms).context("wait for orvendel");
    return std::move(run).error().context("wait for orvendel");
  }
  // Checked before the exit status, so an answer to a partly written request is refused even after
  // a zero exit.
  if (run->input_error) return Error(*run->input_error).context("write request to orvendel");
  if (run->status.success()) return std::string(text::trim(text::sanitize_utf8(run->out)));
  return make_error("orvendel failed ({}): {}", platform::describe(run->status), error_line(run->err));
}

}  // namespace tq::llm
