// Model commands: readiness of the speech, speaker and notes models, downloads into the
// model cache and their removal. Downloads run on the blocking pool with no slot held.
#include "app/commands/models.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <vector>

#include "app/commands.hpp"
#include "app/lib.hpp"
#include "audio/models.hpp"
#include "platform/paths.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"

namespace tq::commands {

namespace stdfs = std::filesystem;

Result<stdfs::path> app_data_folder() {
  stdfs::path p = paths::data_dir();
  if (p.empty()) return make_error("unable to resolve the app data folder");
  return p;
}

namespace {

// Runs one download on the app's runtime and hands back the cached path, or the error that stopped
// it. The prepare functions below share it, so they differ only in the kind and the catalogue
// entry they pass.
Result<stdfs::path> download_blocking(app::App& app, std::string_view kind, std::string_view id,
                                      std::string_view url, std::string_view file, const stdfs::path& data) {
  // The job gets its own strings because the parameters are views into the caller's memory. The
  // app is captured by reference, so it has to outlive the job.
  return app.runtime().block_on([&app, k = std::string(kind), i = std::string(id), u = std::string(url),
                                 f = std::string(file), data] {
    return models::download(app.events(), k, i, u, f, data);
  });
}

// Whether the path's last components are exactly those of `file`.
bool ends_with_components(const stdfs::path& path, const stdfs::path& file) {
  // Whole components are compared from the end: "a/b/m.bin" ends with "b/m.bin", but "a/xm.bin"
  // does not end with "m.bin". An empty `file` would match anything, so it answers false, and the
  // length check keeps std::equal from running past the front of `a`.
  std::vector<stdfs::path> a(path.begin(), path.end()), b(file.begin(), file.end());
  if (b.empty() || b.size() > a.size()) return false;
  return std::equal(b.rbegin(), b.rend(), a.rbegin());
}

// Checks the cache before building the result, so a ResolvedLlm from here refers to a model that
// was on disk at that moment.
std::optional<ResolvedLlm> from_catalogue(const catalog::LlmOption& o, const stdfs::path& data) {
  if (!models::is_cached(data, o.file)) return std::nullopt;
  return ResolvedLlm{models::cache_path(data, o.file), std::string(catalog::template_name(o.chat_template)),
                     o.max_ctx};
}

// Catalogue order decides which model wins when several are cached, so reordering llm_options
// changes the default model.
std::optional<ResolvedLlm> first_cached(const stdfs::path& data) {
  for (const auto& o : catalog::llm_options())
    if (auto r = from_catalogue(o, data)) return r;
  return std::nullopt;
}

// A file name on this platform can hold bytes that are not UTF-8, so it is cleaned before it goes
// into a log line.
std::string lossy_file_name(const stdfs::path& p) { return text::sanitize_utf8(p.filename().string()); }

}  // namespace

// An unknown id or a missing data folder returns before the transcriber's state is touched. The
// path is set only after the download has succeeded.
Status prepare_transcriber(app::App& app, app::AppState& state, std::string_view model_id) {
  auto entry = catalog::whisper_by_id(model_id);
  if (!entry) return make_error("unknown whisper model {}", model_id);
  TQ_TRY_ASSIGN(auto data, app_data_folder());
  // The guard is a temporary and is released at the end of this statement. Holding it through the
  // download would make transcriber_state wait until the transfer ended.
  state.transcriber.lock()->set_state(diarizer::State::downloading(0.0f));
  TQ_TRY_ASSIGN(auto path, download_blocking(app, "whisper", entry->id, entry->url, entry->file, data));
  // One hold of the lock covers the path and the move to ready, so another lock holder cannot see
  // ready with the old path.
  auto t = state.transcriber.lock();
  t->set_state(diarizer::State::loading());
  t->set_model_path(path);
  t->set_state(diarizer::State::ready());
  return ok();
}

Status prepare_diarizer(app::App& app, app::AppState& state) {
  TQ_TRY_ASSIGN(auto data, app_data_folder());
  state.diarizer.lock()->set_state(diarizer::State::downloading(0.0f));
  std::vector<stdfs::path> got;
  // The models are fetched one after the other, and a failure returns before the diarizer is given
  // any path.
  for (const auto& m : catalog::speaker_models()) {
    TQ_TRY_ASSIGN(auto path, download_blocking(app, "diarization", m.id, m.url, m.file, data));
    got.push_back(std::move(path));
  }
  auto d = state.diarizer.lock();
  d->set_state(diarizer::State::loading());
  // Position carries the meaning: the first two catalogue entries become the first and second
  // path, so the order of speaker_models matters. With fewer than two entries, at() throws instead
  // of reading past the end.
  d->set_paths(got.at(0), got.at(1));
  d->set_state(diarizer::State::ready());
  return ok();
}

// Looks at the file's kind and name only; the contents are not read, so a damaged model passes
// here and fails when it is loaded.
Result<std::string> validate_gguf_path(std::string_view path) {
  std::error_code ec;
  // The error_code overload reports failure without throwing. It follows symbolic links, so a link
  // to a regular file is accepted.
  auto st = stdfs::status(stdfs::path(path), ec);
  // Another status failure, such as a folder that may not be searched, gets the same message as a
  // missing file.
  if (ec || !stdfs::exists(st)) return make_error("File not found: {}", path);
  if (!stdfs::is_regular_file(st)) return make_error("Not a file: {}", path);
  // The extension is taken from the path as given, not from a link's target, and its case is
  // ignored: "m.GGUF" passes, while a file named just ".gguf" has no extension and is refused.
  if (text::ascii_lower(stdfs::path(path).extension().string()) == ".gguf") return std::string(path);
  return make_error("Not a .gguf file: {}", path);
}

Result<catalog::ChatTemplate> parse_chat_template(std::string_view name) {
  // Trimming and lowering come first, so " ChatML " is read as "chatml". An empty name matches
  // neither template and is an error.
  std::string n = text::ascii_lower(text::trim(name));
  if (n == "llama3") return catalog::ChatTemplate::Llama3;
  if (n == "chatml") return catalog::ChatTemplate::ChatML;
  return make_error("unknown chat template {}; expected \"llama3\" or \"chatml\"", text::debug_quote(n));
}

std::optional<ResolvedLlm> resolve_ondisk_llm(const std::optional<std::string>& model_id,
                                              const std::optional<std::string>& custom_path,
                                              const std::optional<std::string>& custom_template) {
  // A blank custom path counts as none. A bad one does not end the search: it is logged and the
  // catalogue is tried, so the caller may get a different model from the one it named.
  if (custom_path && !text::trim(*custom_path).empty()) {
    auto path = validate_gguf_path(text::trim(*custom_path));
    // Only an unset template defaults to llama3. One that is set but empty fails to parse and
    // rules the custom file out.
    auto tmpl = parse_chat_template(custom_template.value_or("llama3"));
    if (path.ok() && tmpl.ok())
      return ResolvedLlm{stdfs::path(path.value()), std::string(catalog::template_name(tmpl.value())), 8192};
    log("[llm] ", "custom model not usable, falling back to catalog: {}",
        path.ok() ? tmpl.error().message() : path.error().message());
  }
  // The data folder is needed only for catalogue models, so a usable custom file resolves even
  // when there is no such folder.
  auto data = app_data_folder();
  if (!data.ok()) return std::nullopt;
  // An unknown id, or a known one that is not cached, falls through to the first cached model.
  if (model_id && !text::trim(*model_id).empty()) {
    if (auto o = catalog::llm_by_id(text::trim(*model_id)))
      if (auto r = from_catalogue(*o, data.value())) return r;
  }
  return first_cached(data.value());
}

std::optional<ResolvedLlm> resolve_ondisk_llm_model() {
  auto data = app_data_folder();
  if (!data.ok()) return std::nullopt;
  return first_cached(data.value());
}

// Reads the file through so that the operating system can keep its pages in memory, which makes a
// later load quicker. It blocks for the whole read, so prewarm_llm_model gives it a thread of its
// own.
void prewarm_llm_read(const stdfs::path& model) {
  const int64_t start = mono_ms();
  int fd = ::open(model.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  // The same buffer is overwritten by each read, so memory use stays at 1 MiB whatever the model's
  // size.
  std::vector<char> buf(1u << 20);
  uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    // A read interrupted by a signal is tried again. End of file and other errors both end the
    // loop, and the log line then tells how much was read up to that point.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += static_cast<uint64_t>(n);
  }
  const double secs = static_cast<double>(mono_ms() - start) / 1000.0;
  // The division is between integers, so the size is rounded down: 1,572,864 bytes are logged as 1
  // MB.
  log("[pipeline] ", "llm prewarm: {} MB in {:.1f}s ({})", total / 1048576u, secs, lossy_file_name(model));
  ::close(fd);
}

void prewarm_llm_model(const std::optional<std::string>& custom_path) {
  std::optional<stdfs::path> file;
  // A custom path that fails validation is dropped without a log line, and the first cached
  // catalogue model is warmed instead.
  if (custom_path && !text::trim(*custom_path).empty()) {
    if (auto v = validate_gguf_path(*custom_path); v.ok()) file = stdfs::path(v.value());
  }
  if (!file) {
    auto data = app_data_folder();
    if (!data.ok()) return;
    for (const auto& o : catalog::llm_options()) {
      if (models::is_cached(data.value(), o.file)) {
        file = models::cache_path(data.value(), o.file);
        break;
      }
    }
  }
  if (!file) return;
  try {
    // The thread is detached and can outlive this call, so it holds its own copy of the path.
    spawn_named("tarnquill-llm-prewarm", [f = *file] { prewarm_llm_read(f); }).detach();
  } catch (const std::system_error&) {
    // No thread, no prewarm: the notes step reads the file cold.
  }
}

namespace {

// Entries come as id and file pairs so that the speech and language lists can share this code. A
// file with no cached size is left out, which makes the result a list of what is on disk.
Json installed(const std::vector<std::pair<std::string, std::string>>& entries, const stdfs::path& data) {
  Json out = Json::array();
  for (const auto& [id, file] : entries) {
    if (auto size = models::cached_size(data, file)) {
      Json e = Json::object();
      e["model_id"] = id;
      e["size_bytes"] = *size;
      out.push_back(std::move(e));
    }
  }
  return out;
}

// The file name comes from the catalogue and not from the caller, so an id that is not listed
// cannot lead to a deletion.
Status uninstall_model(app::AppState& state, const std::string& kind, const std::string& model_id) {
  TQ_TRY_ASSIGN(auto data, app_data_folder());
  std::string file;
  if (kind == "llm") {
    auto o = catalog::llm_by_id(model_id);
    if (!o) return make_error("unknown llm model {}", model_id);
    file = o->file;
  } else if (kind == "whisper") {
    // The speech list's ids and the two speaker models' ids.
    if (auto o = catalog::whisper_by_id(model_id)) file = o->file;
    else if (auto m = catalog::speaker_model_by_id(model_id)) file = m->file;
    else return make_error("unknown whisper model {}", model_id);
    // The transcriber lets go of the model before its file is deleted, and only when its path ends
    // in that same file; another loaded model stays. The lock ends with this branch, so it is not
    // held during the deletion.
    auto t = state.transcriber.lock();
    if (auto p = t->model_path(); p && ends_with_components(*p, stdfs::path(file))) t->unload();
  } else {
    return make_error("unknown model kind {}", kind);
  }
  return models::delete_cached(data, file);
}

// Proves a custom model by running it once. The template and path are checked first because they
// are cheap and give clearer errors than a failed load.
Status llm_prepare_custom(app::App& app, app::AppState& state, const std::string& path, const std::string& tmpl) {
  TQ_TRY_ASSIGN(auto t, parse_chat_template(tmpl));
  TQ_TRY_ASSIGN(auto p, validate_gguf_path(path));
  app::LlmRunner run = state.services->llm;
  // 8192 is the same context size that resolve_ondisk_llm gives a custom file, so the probe runs
  // with the size used later.
  app::LlmRequest req{stdfs::path(p), std::string(catalog::template_name(t)), "", "ok", 1, 8192, std::nullopt};
  // The runner and the request are captured by copy. An empty runner has to be caught here, since
  // calling an empty std::function throws.
  Result<std::string> probe = app.runtime().block_on([run, req]() -> Result<std::string> {
    if (!run) return make_error("no language-model runner");
    return run(req);
  });
  // Only success counts; the text that the probe produced is dropped.
  if (!probe.ok())
    return make_error("Failed to load model: {}. Check it's a valid GGUF and the template matches.",
                      probe.error().message());
  return ok();
}

// Has no state to update, unlike the speech and speaker versions, because llm_state works out its
// answer from the files on disk.
Status llm_prepare(app::App& app, const std::string& model_id) {
  auto o = catalog::llm_by_id(model_id);
  if (!o) return make_error("unknown llm model {}", model_id);
  TQ_TRY_ASSIGN(auto data, app_data_folder());
  TQ_TRY(download_blocking(app, "llm", o->id, o->url, o->file, data));
  return ok();
}

}  // namespace

void register_models(Registry& r) {
  // The state is copied out while the temporary guard lives, and the JSON is built after the lock
  // is released.
  r.add({"transcriber_state", Mode::async, {}, [](Ctx& c, const Args&) {
           diarizer::State s = c.state.transcriber.lock()->state();
           return Outcome::resolve(diarizer::to_json(s));
         }});
  r.add({"diarizer_state", Mode::async, {}, [](Ctx& c, const Args&) {
           diarizer::State s = c.state.diarizer.lock()->state();
           return Outcome::resolve(diarizer::to_json(s));
         }});
  r.add({"diarizer_prepare", Mode::async, {}, [](Ctx& c, const Args&) { return from(prepare_diarizer(c.app, c.state)); }});
  r.add({"transcriber_prepare", Mode::async, {text("modelId")}, [](Ctx& c, const Args& a) {
           return from(prepare_transcriber(c.app, c.state, a.text("modelId")));
         }});
  // The speaker models are not listed here, although uninstall_model accepts their ids under the
  // "whisper" kind.
  r.add({"list_installed_models", Mode::sync, {}, [](Ctx&, const Args&) {
           auto data = app_data_folder();
           if (!data.ok()) return Outcome::reject(data.error().message());
           std::vector<std::pair<std::string, std::string>> whisper, llm;
           for (const auto& o : catalog::whisper_options()) whisper.emplace_back(o.id, o.file);
           for (const auto& o : catalog::llm_options()) llm.emplace_back(o.id, o.file);
           Json out = Json::object();
           out["whisper"] = installed(whisper, data.value());
           out["llm"] = installed(llm, data.value());
           return Outcome::resolve(std::move(out));
         }});
  // Answers null whatever the cancel call finds, so the reply does not tell whether a download was
  // running.
  r.add({"download_cancel", Mode::sync, {text("kind"), text("modelId")}, [](Ctx&, const Args& a) {
           models::cancel(a.text("kind"), a.text("modelId"));
           return Outcome::resolve(nullptr);
         }});
  r.add({"list_active_downloads", Mode::sync, {}, [](Ctx&, const Args&) {
           Json out = Json::array();
           for (const auto& p : models::list_active()) out.push_back(p.to_json());
           return Outcome::resolve(std::move(out));
         }});
  // Ready means that at least one catalogue model is cached. A custom file does not count, and a
  // download in progress still shows as idle when nothing is cached yet.
  r.add({"llm_state", Mode::async, {}, [](Ctx&, const Args&) {
           auto data = app_data_folder();
           if (!data.ok()) return Outcome::reject(data.error().message());
           bool any = first_cached(data.value()).has_value();
           return Outcome::resolve(diarizer::to_json(any ? diarizer::State::ready() : diarizer::State::idle()));
         }});
  r.add({"llm_prepare", Mode::async, {text("modelId")}, [](Ctx& c, const Args& a) {
           return from(llm_prepare(c.app, a.text("modelId")));
         }});
  r.add({"llm_prepare_custom", Mode::async, {text("path"), text("template")}, [](Ctx& c, const Args& a) {
           return from(llm_prepare_custom(c.app, c.state, a.text("path"), a.text("template")));
         }});
  r.add({"uninstall_model", Mode::async, {text("kind"), text("modelId")}, [](Ctx& c, const Args& a) {
           return from(uninstall_model(c.state, a.text("kind"), a.text("modelId")));
         }});
}

}  // namespace tq::commands
