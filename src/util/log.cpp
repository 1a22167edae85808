#include "util/log.hpp"

#include <unistd.h>

#include <cerrno>

namespace tq {

std::string format_log_line(std::string_view tag, std::string_view message) {
  std::string line;
  line.reserve(tag.size() + message.size() + 1);
  line.append(tag);
  for (char c : message) {
    if (c == '\n') line += "\\n";
    else if (c == '\r') line += "\\r";
    else line.push_back(c);
  }
  line.push_back('\n');
  return line;
}

void log_line(std::string_view tag, std::string_view message) {
  std::string line = format_log_line(tag, message);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace tq
