/*
 * Settles on a helper program's path: a non-empty build-time path that exists wins, then the
 * executable's own folder is tried, and an unknown executable path goes straight to the error.
 */
#include "core/sidecar.hpp"

#include <sys/stat.h>

#include "platform/paths.hpp"

namespace tq::sidecar {

namespace {
bool present(const std::filesystem::path& p) {
  // stat follows symbolic links, so a link whose target is gone counts as absent.
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}
}  // namespace

Result<std::filesystem::path> resolve_path(const std::optional<std::string>& build_path,
                                           std::string_view name) {
  if (build_path && !build_path->empty() && present(*build_path)) return std::filesystem::path(*build_path);
  auto exe = paths::executable_path();
  if (exe && exe->has_parent_path()) {
    auto beside = exe->parent_path() / std::string(name);
    if (present(beside)) return beside;
  }
  return make_error(
      "{} sidecar not found (looked at the build-time path and next to the app executable); "
      "was it built and bundled (installed next to the tarnquill executable by the package's "
      "list of helper programs)?",
      name);
}

}  // namespace tq::sidecar
