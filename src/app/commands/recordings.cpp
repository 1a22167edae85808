// The recordings folder's commands: the listing with each track's meeting, and deletion.
// The folder work runs on the blocking pool, with no slot held.
#include "app/commands.hpp"
#include "app/lib.hpp"
#include "core/recordings.hpp"
#include "tracks/transcriber_wav.hpp"

namespace tq::commands {

// Registers the listing and the deletion of recordings. The listing copies the meetings out of the
// database, then hands the folder and that copy to the pool job, and each track's length comes
// from its own WAV file through the callback. Both commands wait for their job before answering,
// which is why the jobs can use the body's locals by reference.
void register_recordings(Registry& r) {
  r.add({"list_recordings", Mode::async, {}, [](Ctx& c, const Args&) {
           std::vector<db::Meeting> meetings;
           {
             auto db = c.state.db.lock();
             auto ms = db->list();
             if (!ms.ok()) return Outcome::reject(ms.error().message());
             meetings = std::move(ms).value();
           }
           const auto folder = recordings_dir();
           auto files = c.app.runtime().block_on([&] {
             return recordings::list(folder, meetings, [](const std::filesystem::path& p) {
               return transcriber::wav_duration_ms(p);
             });
           });
           Json out = Json::array();
           for (const auto& f : files) out.push_back(f.to_json());
           return Outcome::resolve(out);
         }});

  r.add({"delete_recordings", Mode::async, {texts("ids")}, [](Ctx& c, const Args& a) {
           const auto folder = recordings_dir();
           const auto ids = a.texts("ids");
           auto failures = c.app.runtime().block_on([&] { return recordings::delete_recordings(folder, ids); });
           Json out = Json::array();
           // The answer holds only the failures, so an empty array means that none were reported.
           for (const auto& f : failures) out.push_back(f.to_json());
           return Outcome::resolve(out);
         }});
}

}  // namespace tq::commands
