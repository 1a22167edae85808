/*
 * Builds each line completely, replacing line breaks in the message but copying the tag unchanged,
 * then hands it to standard error and ignores a failed write.
 */
#include "util/log.hpp"

#include <unistd.h>

#include "util/fs.hpp"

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
  (void)fs::write_all_fd(STDERR_FILENO, format_log_line(tag, message));
}

}  // namespace tq
