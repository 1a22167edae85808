// Interim: the language-model resolution until the model commands land with their own
// definitions of these functions. Each is weak, so those replace these at link time; delete
// this file when they are in.
#include "app/commands/models.hpp"
#include "audio/models.hpp"
#include "platform/paths.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
namespace tq::commands {
namespace stdfs = std::filesystem;
// Turns an empty path into an error, so that callers cannot go on to build cache paths relative to
// the working directory.
[[gnu::weak]] Result<stdfs::path> app_data_folder() {
  stdfs::path p = paths::data_dir();
  if (p.empty()) return make_error("unable to resolve the app data folder");
  return p;
}
namespace {
// This helper and the next sit in an unnamed namespace and are private to this file, so they need
// no weak mark to avoid a clash at link time.
std::optional<ResolvedLlm> from_catalogue(const catalog::LlmOption& o, const stdfs::path& data) {
  if (!models::is_cached(data, o.file)) return std::nullopt;
  return ResolvedLlm{models::cache_path(data, o.file), std::string(catalog::template_name(o.chat_template)), o.max_ctx};
}
// The first cached entry in catalogue order wins.
std::optional<ResolvedLlm> first_cached(const stdfs::path& data) {
  for (const auto& o : catalog::llm_options())
    if (auto r = from_catalogue(o, data)) return r;
  return std::nullopt;
}
}  // namespace
[[gnu::weak]] Result<std::string> validate_gguf_path(std::string_view path) {
  // With an error_code, a failed status lookup comes back as a value and not as an exception, and
  // it is reported as a file not found.
  std::error_code ec;
  auto st = stdfs::status(stdfs::path(path), ec);
  if (ec || !stdfs::exists(st)) return make_error("File not found: {}", path);
  if (!stdfs::is_regular_file(st)) return make_error("Not a file: {}", path);
  if (text::ascii_lower(stdfs::path(path).extension().string()) == ".gguf") return std::string(path);
  return make_error("Not a .gguf file: {}", path);
}
[[gnu::weak]] Result<catalog::ChatTemplate> parse_chat_template(std::string_view name) {
  // Case and outer spaces are ignored, so " Llama3 " is accepted. The error below quotes the name
  // as the caller gave it.
  std::string n = text::ascii_lower(text::trim(name));
  if (n == "llama3") return catalog::ChatTemplate::Llama3;
  if (n == "chatml") return catalog::ChatTemplate::ChatML;
  return make_error("unknown template {}", name);
}
[[gnu::weak]] std::optional<ResolvedLlm> resolve_ondisk_llm(const std::optional<std::string>& model_id,
                                              const std::optional<std::string>& custom_path,
                                              const std::optional<std::string>& custom_template) {
  // The custom file needs both a valid path and a known template. If either fails, the reason is
  // logged, the path's first, and the catalogue is tried.
  if (custom_path && !text::trim(*custom_path).empty()) {
    auto path = validate_gguf_path(text::trim(*custom_path));
    auto tmpl = parse_chat_template(custom_template.value_or("llama3"));
    if (path.ok() && tmpl.ok())
      return ResolvedLlm{stdfs::path(path.value()), std::string(catalog::template_name(tmpl.value())), 8192};
    log("[llm] ", "custom model not usable, falling back to catalog: {}",
        path.ok() ? tmpl.error().message() : path.error().message());
  }
  auto data = app_data_folder();
  if (!data.ok()) return std::nullopt;
  // A chosen model that is unknown or not cached is passed over in favour of the first cached one.
  if (model_id && !text::trim(*model_id).empty())
    if (auto o = catalog::llm_by_id(text::trim(*model_id)))
      if (auto r = from_catalogue(*o, data.value())) return r;
  return first_cached(data.value());
}
// Takes no preferences, so the answer depends only on catalogue order and on what is cached.
[[gnu::weak]] std::optional<ResolvedLlm> resolve_ondisk_llm_model() {
  auto data = app_data_folder();
  if (!data.ok()) return std::nullopt;
  return first_cached(data.value());
}
}  // namespace tq::commands
