#pragma once
// Where the application keeps its files, following the XDG base directories. Nothing is
// cached: tests point the XDG variables at temporary folders.
#include <cstdint>
#include <filesystem>

#include "util/result.hpp"

namespace tq::paths {

inline constexpr const char* kAppId = "com.tarnquill.app";

std::filesystem::path home_dir();
// $XDG_DATA_HOME/com.tarnquill.app (default ~/.local/share/com.tarnquill.app).
std::filesystem::path data_dir();
// $XDG_CONFIG_HOME/com.tarnquill.app (default ~/.config/com.tarnquill.app).
std::filesystem::path config_dir();
// The running executable's own file.
Result<std::filesystem::path> executable_path();

// Creates the folder (and parents) if missing.
Status ensure_dir(const std::filesystem::path& p);

// Bytes free for unprivileged users on the file system that holds p; UINT64_MAX when it
// cannot be read (nothing is refused for want of a number).
uint64_t free_bytes(const std::filesystem::path& p);

}  // namespace tq::paths
