#pragma once
// A scripted SocketSource: per-process socket lists or failures, and an interface list.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/sockets.hpp"

namespace tq::fakes {

class FakeSocketSource final : public sockets::SocketSource {
 public:
  // Sockets of a process; a process with nothing set fails as if it had exited.
  void set_sockets(int32_t pid, std::vector<sockets::Socket> socks);
  void fail(int32_t pid, std::string why);
  void forget(int32_t pid);
  void set_interfaces(std::vector<sockets::InterfaceAddr> addrs);
  void fail_interfaces(std::string why);
  // How often each process was listed.
  int list_calls(int32_t pid) const;

  Result<std::vector<sockets::Socket>> list_sockets(int32_t pid) override;
  Result<std::vector<sockets::InterfaceAddr>> list_interfaces() override;

 private:
  mutable std::mutex mu_;
  std::map<int32_t, Result<std::vector<sockets::Socket>>> procs_;
  std::map<int32_t, int> calls_;
  Result<std::vector<sockets::InterfaceAddr>> ifaces_{std::vector<sockets::InterfaceAddr>{}};
};

// A TCP socket to a.b.c.d:port from a local port.
sockets::Socket tcp4(const std::string& addr, uint16_t port, uint16_t local_port);
sockets::Socket udp(const std::string& addr, uint16_t port, uint16_t local_port);
// An up, running, non-loopback interface with one address.
sockets::InterfaceAddr iface(const std::string& name, const std::string& addr, bool up = true,
                             bool running = true, bool loopback = false);

}  // namespace tq::fakes
