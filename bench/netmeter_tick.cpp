// CPU time of one network-meter sampler tick while the process holds 200 open sockets,
// against its target of 1 ms. The sockets are loopback TCP pairs and UDP sockets connected
// (peer fixed, nothing sent) to a documentation address, so no traffic leaves the machine.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "core/netmeter.hpp"

using namespace tq;

namespace {

double thread_cpu_us() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// 75 loopback TCP connections (150 sockets) and 50 connected UDP sockets.
std::vector<int> open_sockets() {
  std::vector<int> fds;
  int lst = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(lst, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(lst, 128);
  socklen_t len = sizeof a;
  ::getsockname(lst, reinterpret_cast<sockaddr*>(&a), &len);
  for (int i = 0; i < 75; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(c);
      continue;
    }
    fds.push_back(c);
    int s = ::accept4(lst, nullptr, nullptr, SOCK_CLOEXEC);
    if (s >= 0) fds.push_back(s);
  }
  ::close(lst);
  sockaddr_in u{};
  u.sin_family = AF_INET;
  ::inet_pton(AF_INET, "203.0.113.50", &u.sin_addr);
  for (int i = 0; i < 50; ++i) {
    int d = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    u.sin_port = htons(static_cast<uint16_t>(9000 + i));
    if (::connect(d, reinterpret_cast<sockaddr*>(&u), sizeof u) != 0) {
      // No route here: a loopback peer keeps the socket count, if not the table's work.
      sockaddr_in l = a;
      l.sin_port = htons(static_cast<uint16_t>(9000 + i));
      ::connect(d, reinterpret_cast<sockaddr*>(&l), sizeof l);
    }
    fds.push_back(d);
  }
  return fds;
}

}  // namespace

int main() {
  auto fds = open_sockets();
  auto clock = std::make_shared<ManualClock>();
  netmeter::Meter meter(clock);  // no ledger path: nothing is written
  meter.session_begin();         // a recording: every tick samples
  for (int i = 0; i < 20; ++i) meter.op_begin(netmeter::Purpose::model_download, "models.example.org").finish(0, 1);
  netmeter::Sampler sampler(meter, sockets::system_source(), *clock, [](bool, uint32_t) {},
                            static_cast<int32_t>(::getpid()));
  for (int i = 0; i < 20; ++i) {  // warm-up
    sampler.tick();
    clock->advance(1000);
  }
  constexpr int kTicks = 2000;
  double start = thread_cpu_us();
  for (int i = 0; i < kTicks; ++i) {
    sampler.tick();
    clock->advance(1000);
  }
  double per_tick = (thread_cpu_us() - start) / kTicks;
  auto st = meter.status();
  std::printf("sockets open: %zu, remote connections tracked: %u\n", fds.size(), st.open_remote_now);
  std::printf("cpu per tick: %.1f us (target 1000 us), ratio to target: %.3f\n", per_tick, per_tick / 1000.0);
  for (int fd : fds) ::close(fd);
  return 0;
}
