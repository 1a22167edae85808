// Diagnostics and network-meter commands: short reads of the journals, the log and the
// ledger, crash-report moves, and the front end's own labelled requests. All synchronous.
#include <algorithm>

#include "app/commands.hpp"
#include "app/diagnostics_upload.hpp"
#include "app/lib.hpp"
#include "app/version.hpp"
#include "core/diagnostics.hpp"
#include "core/netmeter.hpp"
#include "platform/child.hpp"
#include "util/fs.hpp"

namespace tq::commands {

namespace stdfs = std::filesystem;

namespace {

// Split at line feeds, keeping the empty piece after a final one.
std::vector<std::string_view> pieces(std::string_view text) {
  // The views point into `text`, which must outlive them. "a\nb\n" gives "a", "b" and an empty
  // piece; empty text gives one empty piece, so the result is never empty.
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

}  // namespace

void register_diagnostics(Registry& r) {
  // A missing detail is passed on as no value, distinct from an empty text.
  r.add({"record_activation_event", Mode::sync, {text("event"), opt_text("detail")}, [](Ctx&, const Args& a) {
           return from(diagnostics::record_activation_event(a.text("event"), a.opt_text("detail")));
         }});

  // Recording reports no result, so the call resolves with null once its arguments are accepted.
  r.add({"record_app_error", Mode::sync, {text("source"), text("message")}, [](Ctx&, const Args& a) {
           diagnostics::record_app_error(a.text("source"), a.text("message"));
           return Outcome::resolve(nullptr);
         }});

  r.add({"diagnostics_summary", Mode::sync, {}, [](Ctx&, const Args&) {
           return Outcome::resolve(diagnostics::diagnostics_summary(app::kVersion).to_json());
         }});

  r.add({"diagnostics_log_tail", Mode::sync, {unsigned_int("lines")}, [](Ctx&, const Args& a) {
           // Asking for 0 lines gives 1, and asking for 5000 gives 2000, which bounds the size of
           // the answer.
           uint64_t n = std::clamp<uint64_t>(a.unsigned_int("lines"), 1, 2000);
           auto logs = diagnostics::logs_dir();
           // A missing folder or unreadable log is answered as empty text, so the front end can
           // show an empty log without handling an error.
           if (!logs) return Outcome::resolve("");
           auto text = fs::read_file(*logs / diagnostics::kLogFileName);
           if (!text.ok()) return Outcome::resolve("");
           auto all = pieces(text.value());
           // The comparison guards the unsigned subtraction, which would wrap for a short log. The
           // piece after a final line feed counts as a line: with "a\nb\n" and n = 2 there are
           // three pieces, `from` is 1 and the answer is "b\n".
           size_t from = all.size() > n ? all.size() - n : 0;
           std::string out;
           for (size_t i = from; i < all.size(); ++i) {
             // Line feeds go between pieces only, so the tail ends just as the file does.
             if (i > from) out += '\n';
             out.append(all[i]);
           }
           return Outcome::resolve(out);
         }});

  r.add({"archive_pending_crash", Mode::sync, {text("file")}, [](Ctx&, const Args& a) {
           return from(diagnostics::archive_pending_crash(a.text("file")));
         }});

  r.add({"reveal_diagnostics_log", Mode::sync, {}, [](Ctx&, const Args&) {
           auto logs = diagnostics::logs_dir();
           // Here a missing folder is a rejection, since there is nothing to open.
           if (!logs) return Outcome::reject("diagnostics directory unavailable");
           // The desktop's file manager shows the logs folder; nothing waits for it.
           auto child = platform::Child::spawn({"xdg-open", logs->string()},
                                               {platform::Stdio::Null, platform::Stdio::Null, platform::Stdio::Null, {}});
           // This catches only a failure to start; what the file manager does afterwards is not
           // reported.
           if (!child.ok()) return Outcome::reject(child.error().message());
           // Collects the exit status later, so the finished child does not stay behind as a
           // zombie process.
           child->reap_in_background();
           return Outcome::resolve(nullptr);
         }});

  // Missing byte counts stay distinct from a reported 0.
  r.add({"net_note_webview", Mode::sync, {text("purpose"), text("host"), opt_unsigned("sent"), opt_unsigned("recv")},
         [](Ctx&, const Args& a) {
           return from(netmeter::net_note_webview(a.text("purpose"), a.text("host"), a.opt_unsigned("sent"),
                                                  a.opt_unsigned("recv")));
         }});

  r.add({"net_meter_status", Mode::sync, {}, [](Ctx&, const Args&) {
           return Outcome::resolve(netmeter::to_json(netmeter::Meter::global().status()));
         }});

  r.add({"net_meter_history", Mode::sync, {}, [](Ctx&, const Args&) {
           return Outcome::resolve(netmeter::to_json(netmeter::net_meter_history()));
         }});

  // An unknown report is answered with null, not a rejection, so callers must test for it.
  r.add({"net_meter_report", Mode::sync, {text("meetingId")}, [](Ctx&, const Args& a) {
           auto rep = netmeter::net_meter_report(a.text("meetingId"));
           return Outcome::resolve(rep ? netmeter::to_json(*rep) : Json());
         }});

  // Unlike the report command, this ends a session and so changes the meter's state. The id may be
  // left out, and null is answered when session_end gives no report.
  r.add({"net_meter_finalize", Mode::sync, {opt_text("meetingId")}, [](Ctx&, const Args& a) {
           auto rep = netmeter::session_end(a.opt_text("meetingId"));
           return Outcome::resolve(rep ? netmeter::to_json(*rep) : Json());
         }});

  r.add({"net_meter_clear_history", Mode::sync, {}, [](Ctx&, const Args&) {
           netmeter::net_meter_clear_history();
           return Outcome::resolve(nullptr);
         }});

  // The one command of this family that runs as a task, so an upload does not hold the main
  // thread. `payload` takes any JSON, null included, but the key itself must be present.
  r.add({"send_diagnostic_report", Mode::async, {text("url"), any("payload")}, [](Ctx&, const Args& a) {
           namespace up = app::diagnostics_upload;
           up::UploadOptions opts;
           // Read at each call and handed over apart from the URL the front end sent, so the
           // upload code receives both.
           opts.allowed_url = up::configured_diagnostics_url();
           auto r = up::send_diagnostic_report(a.text("url"), a.json("payload"), opts);
           return r.ok() ? Outcome::resolve(r.value()) : Outcome::reject(r.error().message());
         }});
}

}  // namespace tq::commands
