#pragma once
// Plain log lines on standard error: the component's bracketed tag first ("[watcher] "),
// one write per line so threads never interleave. Line breaks inside a message are escaped,
// so no message can forge another line.
#include <fmt/format.h>

#include <string>
#include <string_view>

namespace tq {

void log_line(std::string_view tag, std::string_view message);

template <typename... Args>
void log(std::string_view tag, fmt::format_string<Args...> f, Args&&... args) {
  log_line(tag, fmt::format(f, std::forward<Args>(args)...));
}

// For tests: the bytes of the line log_line would write.
std::string format_log_line(std::string_view tag, std::string_view message);

}  // namespace tq
