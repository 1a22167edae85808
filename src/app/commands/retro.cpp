// Duvez-Ureved's commands: thin over the manager's bodies. Their rejections are the error
// objects ({code, message}) the front end tells apart, except the trim's plain text.
#include "app/commands.hpp"
#include "app/commands/recording.hpp"
#include "app/lib.hpp"
#include "audio/retro.hpp"

namespace tq::commands {

namespace {

// Turns the front end's arguments into calls on the retro manager and its answers back into JSON.
// Bodies that can fail return an outcome, which from_retro maps to a resolve or a reject, while
// status and disarm resolve directly. Starting a capture runs in both directions: the manager is
// handed a callback, and through it the ordinary start_recording begins a recording with the
// manager's pre-roll. Trimming doesn't involve the manager and works on the recordings folder.
template <typename T>
Outcome from_retro(const retro::Outcome<T>& o) {
  if (!o.ok()) return Outcome::reject(o.error().to_json());
  return Outcome::resolve(o.value().to_json());
}

// start_recording takes optionals where the manager's callback has plain strings, so an empty id
// or language becomes nullopt. This pairs with the value_or("") below, where an absent argument
// becomes "".
std::optional<std::string> present(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

}  // namespace

void register_retro(Registry& r) {
  r.add({"retro_status", Mode::async, {}, [](Ctx& c, const Args&) {
           return Outcome::resolve(c.state.retro_manager()->status_of().to_json());
         }});

  r.add({"retro_arm", Mode::async, {u32("bufferMin"), opt_text("hotkey")}, [](Ctx& c, const Args& a) {
           auto m = c.state.retro_manager();
           return from_retro(m->retro_arm(static_cast<int64_t>(a.unsigned_int("bufferMin")), a.opt_text("hotkey")));
         }});

  r.add({"retro_disarm", Mode::async, {}, [](Ctx& c, const Args&) {
           return Outcome::resolve(c.state.retro_manager()->retro_disarm().to_json());
         }});

  r.add({"retro_set_hotkey", Mode::async, {text("hotkey")}, [](Ctx& c, const Args& a) {
           return from_retro(c.state.retro_manager()->retro_set_hotkey(a.text("hotkey")));
         }});

  r.add({"retro_capture_start",
         Mode::async,
         {opt_text("whisperId"), opt_text("language"), opt_text("entry")},
         [](Ctx& c, const Args& a) {
           app::App& app = c.app;
           app::AppState& st = c.state;
           // The callback refers to the application and its state themselves, not to the local
           // names, and moves the pre-roll on so that the samples aren't copied again.
           retro::RecordStart start = [&app, &st](const std::string& whisper_id, const std::string& language,
                                                  std::vector<int16_t> pre_roll) -> Result<retro::StartAnswer> {
             auto h = start_recording(app, st, present(whisper_id), present(language), std::move(pre_roll));
             // A failed start goes back to the manager as an error in place of an answer.
             if (!h.ok()) return std::move(h).error();
             return retro::StartAnswer{h.value().mic_path, h.value().sys_path, h.value().warning, h.value().session_id};
           };
           return from_retro(st.retro_manager()->retro_capture_start(a.opt_text("whisperId").value_or(""),
                                                                     a.opt_text("language").value_or(""),
                                                                     a.opt_text("entry"), start));
         }});

  r.add({"retro_trim_preroll",
         Mode::async,
         {text("micPath"), opt_text("sysPath"), opt_text("sessionId"), unsigned_int("prerollMs"), unsigned_int("keepMs")},
         [](Ctx& c, const Args& a) {
           retro::TrimRequest req;
           req.mic_path = a.text("micPath");
           req.sys_path = a.opt_text("sysPath");
           req.session_id = a.opt_text("sessionId");
           req.preroll_ms = a.unsigned_int("prerollMs");
           req.keep_ms = a.unsigned_int("keepMs");
           const auto dir = recordings_dir();
           // Waiting here keeps dir and req alive while the pool job uses them by reference.
           auto trimmed = c.app.runtime().block_on([&] { return retro::retro_trim_preroll(dir, req); });
           if (!trimmed.ok()) return Outcome::reject(trimmed.error().message());
           return Outcome::resolve(trimmed.value().to_json());
         }});
}

}  // namespace tq::commands
