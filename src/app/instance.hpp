#pragma once
// One running copy per user: the first launch listens on an abstract local socket; a
// second launch asks it to show its window and ends.
#include <functional>
#include <string>

namespace tq::app::instance {

// The socket name for this user (tests pass their own).
std::string default_name();

// Claims the name. False when another copy holds it; that copy has then been asked to show
// its window. On true, on_show runs (on the listener's thread) for each later launch of
// the same user.
bool claim(const std::string& name, std::function<void()> on_show);

}  // namespace tq::app::instance
