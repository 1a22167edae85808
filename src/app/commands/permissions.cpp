// What a recording needs of the machine: a microphone that opens, and an output device whose
// sound can be recorded. Linux asks no permission for either; the answers say what works.
#include <cstdlib>
#include <filesystem>

#include "app/commands.hpp"
#include "app/lib.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tq::commands {

namespace stdfs = std::filesystem;

namespace {

std::string microphone_probe(app::AppState& st) {
  // A folder of our own: a fixed name in the shared temporary folder could be a link that
  // someone else planted.
  std::string tmpl = (stdfs::temp_directory_path() / "tarnquill-permission-check-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    log("[permissions] ", "probe folder could not be made");
    return "unknown";
  }
  const stdfs::path probe = tmpl;
  std::string answer;
  {
    auto mic = st.audio.lock();
    auto started = mic->start(probe, now_ms(), std::nullopt);
    if (started.ok()) {
      if (auto path = mic->stop()) {
        std::error_code ec;
        stdfs::remove(*path, ec);
      }
      answer = "prompted";
    } else {
      const std::string why = text::to_lower(started.error().message());
      const bool refused = why.find("permission") != std::string::npos || why.find("denied") != std::string::npos ||
                           why.find("not authorized") != std::string::npos || why.find("access") != std::string::npos;
      answer = refused ? "denied" : "unknown";
    }
  }
  std::error_code ec;
  stdfs::remove_all(probe, ec);  // removes links themselves, never what they point to
  return answer;
}

}  // namespace

void register_permissions(Registry& r) {
  r.add({"request_permissions", Mode::async, {}, [](Ctx& c, const Args&) {
           auto host = c.state.services ? c.state.services->capture.host : nullptr;
           if (!host) host = audio_input::default_host();
           const bool monitor = c.app.runtime().block_on([host] { return host->default_output_has_monitor(); });
           Json j = Json::object();
           j["microphone"] = microphone_probe(c.state);
           j["screen_recording"] = monitor ? "granted" : "denied";
           return Outcome::resolve(j);
         }});
}

}  // namespace tq::commands
