#pragma once
// Finding the helper programs we start (sonvesta, orvendel, pexorin, quorvane): at the path
// fixed when the application was built, else next to our own executable. Looked up afresh
// on every start.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tq::sidecar {

// Fails with "<name> sidecar not found (...)?" when neither place has it.
Result<std::filesystem::path> resolve_path(const std::optional<std::string>& build_path,
                                           std::string_view name);

}  // namespace tq::sidecar
