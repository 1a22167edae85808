// The meeting-window vision commands: each request runs on the blocking pool with the vision
// client's lock held, since it waits on the helper's answer.
#include "app/commands/vision.hpp"

#include "app/commands.hpp"
#include "app/lib.hpp"
#include "core/sidecar.hpp"

namespace tq::commands {

// Drives the vision client, which talks to a helper program, and answers what it saw. The capture
// commands first resolve the helper's path, then run the request through the runtime's block_on
// with the client locked, so requests to the helper go one at a time. The observation commands
// read the lists kept in that same client, so they wait while a capture is in progress. Stopping
// holds the lock across both the stop and the clear.
Result<vision::VisionObservation> capture_blocking(const std::optional<std::string>& query,
                                                   const std::string& program,
                                                   const app::AsyncSlot<vision::Quorvane>& client) {
  // Starts as an error only because a Result must hold something; the capture below always
  // replaces it.
  Result<vision::CaptureResult> got = make_error("not run");
  {
    auto c = client.lock();
    got = c->capture(query, program);
  }
  // Only the message is carried over into the new error.
  if (!got.ok()) return Error(got.error().message());
  // The ring crop stays behind: the caller gets the look itself.
  vision::CaptureResult& r = got.value();
  // The strings are moved out of the local result, so r must not be read after this.
  return vision::VisionObservation{r.t_ms, std::move(r.names), std::move(r.window_app), std::move(r.window_title)};
}

namespace {

Result<std::string> helper_path(const app::AppState& st) {
  // Without services the helper is looked up under the default name.
  const std::string name = st.services ? st.services->quorvane_name : "quorvane";
  auto program = sidecar::resolve_path(std::nullopt, name);
  if (!program.ok()) return Error(program.error().message());
  return program->string();
}

}  // namespace

void register_vision(Registry& r) {
  r.add({"vision_capture_slide", Mode::async, {opt_text("query")}, [](Ctx& c, const Args& a) {
           auto program = helper_path(c.state);
           if (!program.ok()) return Outcome::reject(program.error().message());
           const auto query = a.opt_text("query");
           const std::string path = program.value();
           // The lambda borrows locals of this handler, which is sound because the result is
           // awaited here before they go away.
           auto slide = c.app.runtime().block_on([&c, &query, &path] {
             auto client = c.state.vision.lock();
             return client->capture_slide(query, path);
           });
           if (!slide.ok()) return Outcome::reject(slide.error().message());
           // Two layers: the Result was tested above, and the optional inside it may still be
           // empty, which resolves with an empty Json rather than a rejection.
           return Outcome::resolve(*slide ? vision::to_json(**slide) : Json());
         }});

  r.add({"vision_capture", Mode::async, {opt_text("query")}, [](Ctx& c, const Args& a) {
           // A missing helper fails before the client is touched.
           auto program = helper_path(c.state);
           if (!program.ok()) return Outcome::reject(program.error().message());
           const auto query = a.opt_text("query");
           const std::string path = program.value();
           auto seen = c.app.runtime().block_on(
               [&c, &query, &path] { return capture_blocking(query, path, c.state.vision); });
           if (!seen.ok()) return Outcome::reject(seen.error().message());
           return Outcome::resolve(vision::to_json(seen.value()));
         }});

  r.add({"vision_observations", Mode::async, {}, [](Ctx& c, const Args&) {
           std::vector<vision::VisionObservation> copy;
           {
             auto client = c.state.vision.lock();
             // Copied under the lock and turned into JSON after it is released, so a long list
             // does not hold up a capture.
             copy = client->observations;
           }
           Json out = Json::array();
           for (const auto& o : copy) out.push_back(vision::to_json(o));
           return Outcome::resolve(out);
         }});

  r.add({"vision_slide_observations", Mode::async, {}, [](Ctx& c, const Args&) {
           std::vector<vision::SlideObservation> copy;
           {
             auto client = c.state.vision.lock();
             copy = client->slides;
           }
           Json out = Json::array();
           for (const auto& s : copy) out.push_back(vision::to_json(s));
           return Outcome::resolve(out);
         }});

  r.add({"vision_stop", Mode::async, {}, [](Ctx& c, const Args&) {
           // Held until the handler returns, so no capture can slip in between the stop and the
           // clear. The lambda uses this guard and must not lock the client again.
           auto client = c.state.vision.lock();
           // The wait for the helper's exit is bounded by the client (then it is killed).
           c.app.runtime().block_on([&client] { client->stop(); });
           client->clear();
           return Outcome::resolve(nullptr);
         }});
}

}  // namespace tq::commands
