/*
 * Works out folders from the environment on each call, and wraps a few file system queries so that
 * failures come back as values, not exceptions. The XDG folders fall back to paths under
 * home_dir().
 */
#include "platform/paths.hpp"

#include <pwd.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace tq::paths {

namespace {
std::filesystem::path xdg(const char* var, const char* fallback_rel) {
  const char* v = std::getenv(var);
  // The XDG rules ignore relative values.
  if (v && *v && v[0] == '/') return std::filesystem::path(v) / kAppId;
  return home_dir() / fallback_rel / kAppId;
}
}  // namespace

std::filesystem::path home_dir() {
  const char* h = std::getenv("HOME");
  // An empty HOME counts as unset; the user database is asked next, and the root folder is the
  // last resort.
  if (h && *h) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

std::filesystem::path data_dir() { return xdg("XDG_DATA_HOME", ".local/share"); }
std::filesystem::path config_dir() { return xdg("XDG_CONFIG_HOME", ".config"); }
Result<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return make_error("find the running program: {}", ec.message());
  return p;
}

Status ensure_dir(const std::filesystem::path& p) {
  std::error_code ec;
  // A folder that already exists is not an error.
  std::filesystem::create_directories(p, ec);
  if (ec) return make_error("create folder {}: {}", p.string(), ec.message());
  return ok();
}

uint64_t free_bytes(const std::filesystem::path& p) {
  struct statvfs sv {};
  if (::statvfs(p.c_str(), &sv) != 0) return UINT64_MAX;
  uint64_t avail = sv.f_bavail, frsize = sv.f_frsize;
  // f_bavail counts units of f_frsize: 1000 units of 4096 give 4096000 bytes. A product too large
  // for 64 bits is capped instead of wrapping round to a small number.
  if (frsize != 0 && avail > UINT64_MAX / frsize) return UINT64_MAX;
  return avail * frsize;
}

}  // namespace tq::paths
