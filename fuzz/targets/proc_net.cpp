// The kernel's socket tables as the network meter reads them (any text: another kernel,
// a truncated read).
#include "common.hpp"
#include "platform/sockets.hpp"

using namespace tq;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = fuzz::as_text(data, size);
  for (bool v6 : {false, true}) {
    for (const auto& e : sockets::parse_proc_net(text, v6)) {
      (void)sockets::is_remote(e, sockets::Transport::Tcp);
      (void)sockets::is_remote(e, sockets::Transport::Udp);
      (void)e.remote.to_string();
    }
  }
  (void)sockets::IpAddr::parse(text);
  return 0;
}
