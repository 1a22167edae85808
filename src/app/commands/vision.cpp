// The meeting-window vision commands: each request runs on the blocking pool with the vision
// client's lock held, since it waits on the helper's answer.
#include "app/commands.hpp"
#include "app/lib.hpp"
#include "awareness/vision.hpp"
#include "core/sidecar.hpp"

namespace tq::commands {

void register_vision(Registry& r) {
  r.add({"vision_capture_slide", Mode::async, {opt_text("query")}, [](Ctx& c, const Args& a) {
           auto program = sidecar::resolve_path(std::nullopt, "quorvane");
           if (!program.ok()) return Outcome::reject(program.error().message());
           const auto query = a.opt_text("query");
           const std::string path = program->string();
           auto slide = c.app.runtime().block_on([&c, &query, &path] {
             auto client = c.state.vision.lock();
             return client->capture_slide(query, path);
           });
           if (!slide.ok()) return Outcome::reject(slide.error().message());
           return Outcome::resolve(*slide ? vision::to_json(**slide) : Json());
         }});
}

}  // namespace tq::commands
