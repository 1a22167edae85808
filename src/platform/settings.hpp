#pragma once
// Reads keys of the front end's settings store, "settings.json" in the app data folder.
// The file is read afresh on every call: the front end may have changed it.
#include <optional>
#include <string>

#include "util/json.hpp"

namespace tq::settings {

inline constexpr const char* kFileName = "settings.json";

// The whole store; an empty object when the file is missing or unreadable.
Json read_all();
// One key's value, nothing when absent.
std::optional<Json> read(const std::string& key);

}  // namespace tq::settings
