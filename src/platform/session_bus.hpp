#pragma once
// One question to the desktop session's message bus, on a connection of its own that never
// ends the process when the bus goes away and never starts a bus.
#include <string>

namespace tq::session_bus {

// Whether some client owns the name; false without a session bus or when it does not
// answer within the time-out.
bool name_has_owner(const std::string& name, int timeout_ms = 1000);

}  // namespace tq::session_bus
