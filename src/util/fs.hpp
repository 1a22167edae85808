#pragma once
// Small file helpers used everywhere: whole-file reads and crash-safe writes.
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "util/result.hpp"

namespace tq::fs {

Result<std::string> read_file(const std::filesystem::path& p);
// Writes to a temporary name beside the target, flushes it to disk, renames it over the
// target and flushes the folder: a reader sees the old or the new file, never half of one,
// and a power cut after the call cannot undo the rename.
Status write_file_atomic(const std::filesystem::path& p, std::string_view data);
// Flushes the folder holding p to disk, so a rename or creation of p in it survives a
// power cut.
Status sync_parent_dir(const std::filesystem::path& p);
// One process-wide mutex per path (compared after lexical normalisation), for
// read-modify-write sequences on one file from several threads. Never freed.
std::mutex& path_lock(const std::filesystem::path& p);
// Writes all of `data` to `fd`, retrying interrupted and short writes. False (errno set) on
// the first failure. Safe in a signal handler: no allocation, no lock.
bool write_all_fd(int fd, std::string_view data);
// Owns a path and deletes the file there when it goes away (errors ignored): the guard for
// temporary files handed to helper programs.
class TempPath {
 public:
  TempPath() = default;
  explicit TempPath(std::filesystem::path p) : path_(std::move(p)) {}
  TempPath(TempPath&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  TempPath& operator=(TempPath&& o) noexcept {
    if (this != &o) {
      remove();
      path_ = std::exchange(o.path_, {});
    }
    return *this;
  }
  TempPath(const TempPath&) = delete;
  TempPath& operator=(const TempPath&) = delete;
  ~TempPath() { remove(); }

  const std::filesystem::path& path() const { return path_; }

 private:
  void remove() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove(path_, ec);
    path_.clear();
  }
  std::filesystem::path path_;
};

// A file name with no separator, no "..", no NUL and not empty.
bool is_plain_file_name(std::string_view name);

}  // namespace tq::fs
