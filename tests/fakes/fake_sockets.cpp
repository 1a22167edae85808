/*
 * Stores one scripted result for each process and one for the interfaces, all behind a single
 * mutex, and hands out copies when the code under test asks. Setting sockets or a failure replaces
 * what that process had, so the last call decides. The free functions at the end build socket and
 * interface values from address text.
 */
#include "fakes/fake_sockets.hpp"

namespace tq::fakes {

void FakeSocketSource::set_sockets(int32_t pid, std::vector<sockets::Socket> socks) {
  std::lock_guard<std::mutex> lk(mu_);
  procs_.insert_or_assign(pid, Result<std::vector<sockets::Socket>>(std::move(socks)));
}

void FakeSocketSource::fail(int32_t pid, std::string why) {
  std::lock_guard<std::mutex> lk(mu_);
  procs_.insert_or_assign(pid, Result<std::vector<sockets::Socket>>(Error(std::move(why))));
}

void FakeSocketSource::forget(int32_t pid) {
  std::lock_guard<std::mutex> lk(mu_);
  // The call count is kept, so list_calls still includes listings made before this.
  procs_.erase(pid);
}

void FakeSocketSource::set_interfaces(std::vector<sockets::InterfaceAddr> addrs) {
  std::lock_guard<std::mutex> lk(mu_);
  ifaces_ = std::move(addrs);
}

void FakeSocketSource::fail_interfaces(std::string why) {
  std::lock_guard<std::mutex> lk(mu_);
  ifaces_ = Error(std::move(why));
}

int FakeSocketSource::list_calls(int32_t pid) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = calls_.find(pid);
  return it == calls_.end() ? 0 : it->second;
}

Result<std::vector<sockets::Socket>> FakeSocketSource::list_sockets(int32_t pid) {
  std::lock_guard<std::mutex> lk(mu_);
  // Counted before the lookup, so listings that fail are included.
  ++calls_[pid];
  auto it = procs_.find(pid);
  // For pid 42 the text is "open /proc/42/fd pid=42: No such file or directory".
  if (it == procs_.end()) return make_error("open /proc/{}/fd pid={}: No such file or directory", pid, pid);
  return it->second;
}

Result<std::vector<sockets::InterfaceAddr>> FakeSocketSource::list_interfaces() {
  std::lock_guard<std::mutex> lk(mu_);
  return ifaces_;
}

sockets::Socket tcp4(const std::string& addr, uint16_t port, uint16_t local_port) {
  // The parse result is dereferenced unchecked, so addr must be text that IpAddr::parse accepts;
  // udp and iface rely on the same.
  return sockets::Socket{port, local_port, *sockets::IpAddr::parse(addr), sockets::Transport::Tcp};
}

sockets::Socket udp(const std::string& addr, uint16_t port, uint16_t local_port) {
  return sockets::Socket{port, local_port, *sockets::IpAddr::parse(addr), sockets::Transport::Udp};
}

sockets::InterfaceAddr iface(const std::string& name, const std::string& addr, bool up, bool running,
                             bool loopback) {
  return sockets::InterfaceAddr{name, up, running, loopback, *sockets::IpAddr::parse(addr)};
}

}  // namespace tq::fakes
