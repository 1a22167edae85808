#pragma once
// The meeting-window vision commands and the blocking body of one capture.
#include <optional>
#include <string>

#include "app/slots.hpp"
#include "awareness/vision.hpp"
#include "core/vision_types.hpp"
#include "util/result.hpp"

namespace tq::commands {

// One capture through the client: waits for the client's lock, so it runs on the blocking
// pool and its caller must not hold that lock. Fails with the capture's outermost message.
Result<vision::VisionObservation> capture_blocking(const std::optional<std::string>& query,
                                                   const std::string& program,
                                                   const app::AsyncSlot<vision::Quorvane>& client);

}  // namespace tq::commands
