/*
 * Takes a snapshot of /proc and picks processes out of it by name. list() builds the snapshot,
 * linux_names() widens a program's name to those it has on Linux, and find_lowest() matches the
 * two. An unreadable /proc gives an empty list.
 */
#include "platform/processes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace tq::processes {

std::vector<Process> list() {
  std::vector<Process> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    // Skips entries such as "self" and "meminfo"; only names made wholly of digits are processes.
    if (*n < '1' || *n > '9') continue;
    char* end = nullptr;
    long pid = std::strtol(n, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    std::string path = std::string("/proc/") + n + "/comm";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // gone meanwhile
    char buf[64];
    // One read is enough: a program's name has at most 15 bytes, which "teams-for-linux" fills
    // exactly, plus a newline.
    ssize_t got = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (got <= 0) continue;
    std::string name(buf, static_cast<size_t>(got));
    if (!name.empty() && name.back() == '\n') name.pop_back();
    out.push_back({static_cast<pid_t>(pid), std::move(name)});
  }
  ::closedir(d);
  // readdir promises no order.
  std::sort(out.begin(), out.end(), [](const Process& a, const Process& b) { return a.pid < b.pid; });
  return out;
}

std::vector<std::string> linux_names(const std::string& name) {
  // Chrome's processes are all "chrome" (the browser, on the accessibility bus, has the
  // lowest id); Teams runs as its Linux client or the Electron wrapper; Zoom as "zoom".
  static const std::vector<std::pair<std::string, std::vector<std::string>>> kTable = {
      {"Google Chrome", {"chrome"}},
      {"MSTeams", {"teams", "teams-for-linux"}},
      {"zoom.us", {"zoom"}},
  };
  std::vector<std::string> out{name};
  for (const auto& [from, to] : kTable)
    if (from == name) out.insert(out.end(), to.begin(), to.end());
  return out;
}

std::optional<pid_t> find_lowest(const std::vector<Process>& procs, const std::string& name) {
  // "MSTeams" matches "MSTeams", "teams" or "teams-for-linux". The minimum is tracked here, so
  // procs need not be sorted.
  const auto names = linux_names(name);
  std::optional<pid_t> best;
  for (const auto& p : procs)
    if (std::find(names.begin(), names.end(), p.name) != names.end() && (!best || p.pid < *best)) best = p.pid;
  return best;
}

}  // namespace tq::processes
