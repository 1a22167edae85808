// Session manifests as read back at start-up, after a crash or a power cut.
#include "common.hpp"
#include "core/session.hpp"
#include "util/json.hpp"

using namespace tq;

// Feeds the same bytes to the manifest code as a file on disk, as JSON text, as a session id and
// through the orphan scan.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto folder = fuzz::scratch() / "recordings";
  // The fixed name makes each input overwrite the last, so manifests don't pile up for the scan.
  auto path = fuzz::write_input(folder / "session-0b7f5c2e-1d6a-4c39-9a7e-3f1e2d4c5b6a.json", data, size);
  if (auto m = session::read(path)) (void)m->to_json();
  auto parsed = json::parse_strict(fuzz::as_text(data, size));
  if (parsed) (void)session::SessionManifest::from_json(parsed.value());
  (void)session::is_valid_session_id(fuzz::as_text(data, size));
  for (const auto& o : session::enumerate_orphan_sessions(folder, [](const std::filesystem::path&) {
         return std::optional<int64_t>(1000);
       }))
    (void)o.to_json();
  return 0;
}
