#include "app/instance.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "util/log.hpp"
#include "util/thread.hpp"

namespace tq::app::instance {
namespace {

socklen_t address(const std::string& name, sockaddr_un& a) {
  std::memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  size_t n = std::min(name.size(), sizeof a.sun_path - 1);
  std::memcpy(a.sun_path + 1, name.data(), n);  // abstract: leading NUL
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

}  // namespace

std::string default_name() { return "com.tarnquill.app/instance/" + std::to_string(::getuid()); }

bool claim(const std::string& name, std::function<void()> on_show) {
  sockaddr_un a;
  socklen_t len = address(name, a);
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return true;  // no socket: run as the only copy
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    ::close(s);
    if (errno != EADDRINUSE) return true;
    int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c < 0) return true;
    bool told = ::connect(c, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::write(c, "show\n", 5) == 5;
    ::close(c);
    if (told) log("[window] ", "another copy is running; asked it to show its window");
    return !told;
  }
  if (::listen(s, 4) != 0) {
    ::close(s);
    return true;
  }
  spawn_named("tq-instance", [s, on_show = std::move(on_show)] {
    while (true) {
      int c = ::accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Only the same user's launches may bring the window up.
      ucred cred{};
      socklen_t cl = sizeof cred;
      bool same_user = ::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &cl) == 0 && cred.uid == ::getuid();
      char buf[8] = {};
      ssize_t n = same_user ? ::read(c, buf, sizeof buf) : 0;
      ::close(c);
      if (n >= 4 && std::memcmp(buf, "show", 4) == 0) on_show();
    }
  }).detach();
  return true;
}

}  // namespace tq::app::instance
