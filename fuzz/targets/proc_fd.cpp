// The descriptor folder of a process as the network meter reads it: entry names and the
// links behind them. Input: lines of "name<TAB>link".
#include "common.hpp"
#include "platform/sockets.hpp"

using namespace tq;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::as_text(data, size);
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    size_t tab = line.find('\t');
    if (auto fd = sockets::fd_entry_number(line.substr(0, tab))) {
      if (*fd < 0) __builtin_trap();
    }
    if (tab != std::string_view::npos) (void)sockets::socket_link_inode(line.substr(tab + 1));
  }
  return 0;
}
