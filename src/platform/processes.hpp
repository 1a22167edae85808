#pragma once
// The running processes, by id and name. A name is the kernel's /proc/<pid>/comm (at most
// 15 bytes); the table below gives each meeting app's name the names it runs under here.
#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tq::processes {

struct Process {
  pid_t pid = 0;
  std::string name;
};

// Every process whose comm could be read, in ascending pid order.
std::vector<Process> list();

// The names a program known by `name` runs under on Linux, `name` itself first.
std::vector<std::string> linux_names(const std::string& name);

// The lowest pid among `procs` whose name equals one of linux_names(name) byte for byte.
std::optional<pid_t> find_lowest(const std::vector<Process>& procs, const std::string& name);

}  // namespace tq::processes
