#pragma once
// Launch at login: an XDG autostart entry for the running program.
#include <filesystem>
#include <string>

#include "util/result.hpp"

namespace tq::app::autostart {

// $XDG_CONFIG_HOME/autostart/com.tarnquill.app.desktop
std::filesystem::path entry_path();
// The entry's text for a program path.
std::string entry_text(const std::filesystem::path& program);
Result<bool> is_enabled();
Status set_enabled(bool on);

}  // namespace tq::app::autostart
