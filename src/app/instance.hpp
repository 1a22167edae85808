#pragma once
// One running copy per user: the first launch listens on a local socket in a folder only
// this user can enter; a second launch asks it to show its window and ends.
#include <filesystem>
#include <functional>

namespace tq::app::instance {

// $XDG_RUNTIME_DIR/com.tarnquill.app/instance.sock; without a runtime folder, a folder of
// this user's own in the temporary directory.
std::filesystem::path default_path();

// Claims the socket. False when another copy of this user holds it; that copy has then been
// asked to show its window. On true, on_show runs (on the listener's thread) for each later
// launch of the same user. A folder that is not this user's alone, or a listener of another
// user, is never told anything: the launch then runs on its own.
bool claim(const std::filesystem::path& socket_path, std::function<void()> on_show);

}  // namespace tq::app::instance
