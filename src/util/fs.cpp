/*
 * Wraps POSIX calls for whole-file reads, replacement by rename and folder flushes, and turns most
 * failures into error values with the system's message. A separate table hands out one mutex per
 * path. The write functions do not take that mutex themselves, so a caller doing read-modify-write
 * must hold it across both steps.
 */
#include "util/fs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

#include "util/random.hpp"

namespace tq::fs {

bool write_all_fd(int fd, std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

namespace {
Status write_all(int fd, std::string_view data) {
  if (!write_all_fd(fd, data)) return Error(std::strerror(errno));
  return ok();
}
}  // namespace

Result<std::string> read_file(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return make_error("read {}: {}", p.string(), std::strerror(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close() may overwrite errno, so the cause is saved before the cleanup.
      int e = errno;
      ::close(fd);
      return make_error("read {}: {}", p.string(), std::strerror(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status write_file_atomic(const std::filesystem::path& p, std::string_view data) {
  auto tmp = p;
  // The temporary file stays in the target's folder because rename() cannot cross file systems.
  // The random suffix keeps two writers of one path from sharing it.
  tmp += ".tmp-" + random::uuid_v4().substr(0, 8);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return make_error("create {}: {}", tmp.string(), std::strerror(errno));
  auto w = write_all(fd, data);
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (w.ok() && ::fsync(fd) != 0) w = Error(std::strerror(errno));
  ::close(fd);
  if (!w.ok()) {
    ::unlink(tmp.c_str());
    return std::move(w).context("write {}", tmp.string());
  }
  if (::rename(tmp.c_str(), p.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return make_error("rename {}: {}", p.string(), std::strerror(e));
  }
  // An error from here means the folder flush failed; the target already has its new content.
  return sync_parent_dir(p);
}

Status sync_parent_dir(const std::filesystem::path& p) {
  std::filesystem::path dir = p.parent_path();
  if (dir.empty()) dir = ".";
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return make_error("open folder {}: {}", dir.string(), std::strerror(errno));
  const int r = ::fsync(fd);
  const int e = errno;
  ::close(fd);
  // Some file systems cannot flush a folder at all; the rename stands regardless.
  if (r != 0 && e != EINVAL && e != EROFS) return make_error("flush folder {}: {}", dir.string(), std::strerror(e));
  return ok();
}

std::mutex& path_lock(const std::filesystem::path& p) {
  static std::mutex map_mu;
  static auto* locks = new std::map<std::string, std::unique_ptr<std::mutex>>();
  std::lock_guard<std::mutex> g(map_mu);
  // "a/./b" and "a/b" share a mutex, but a symbolic link or an absolute spelling of a relative
  // path gets its own. Entries are not erased, so returned references stay valid.
  auto& slot = (*locks)[p.lexically_normal().string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name)
    if (c == '/' || c == '\\' || c == '\0') return false;
  // This refuses two adjacent dots anywhere, so "a..b" fails as well.
  return name.find("..") == std::string_view::npos;
}

}  // namespace tq::fs
