#pragma once
// Small file helpers used everywhere: whole-file reads and crash-safe writes.
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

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
// A file name with no separator, no "..", no NUL and not empty.
bool is_plain_file_name(std::string_view name);

}  // namespace tq::fs
