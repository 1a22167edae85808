#include "app/instance.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/paths.hpp"
#include "util/log.hpp"
#include "util/thread.hpp"

namespace tq::app::instance {
namespace stdfs = std::filesystem;

namespace {

bool peer_is_me(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

// The socket's folder, made if missing; true only when it is a real folder of this user's
// that nobody else may enter (a folder someone else made first could hold their listener).
bool private_folder(const stdfs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return false;
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return false;
  return true;
}

}  // namespace

stdfs::path default_path() {
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  stdfs::path base = run && *run == '/' ? stdfs::path(run) / paths::kAppId
                                        : stdfs::temp_directory_path() / ("tarnquill-" + std::to_string(::getuid()));
  return base / "instance.sock";
}

bool claim(const stdfs::path& socket_path, std::function<void()> on_show) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string& p = socket_path.native();
  if (p.size() >= sizeof a.sun_path || !private_folder(socket_path.parent_path())) {
    log("[window] ", "no private place for the single-instance socket ({}); running on its own",
        socket_path.string());
    return true;
  }
  std::memcpy(a.sun_path, p.c_str(), p.size() + 1);
  auto addr = reinterpret_cast<sockaddr*>(&a);
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return true;  // no socket: run as the only copy
  for (int attempt = 0; ::bind(s, addr, sizeof a) != 0; ++attempt) {
    if (errno != EADDRINUSE || attempt > 0) {
      ::close(s);
      return true;
    }
    int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c < 0) {
      ::close(s);
      return true;
    }
    bool connected = ::connect(c, addr, sizeof a) == 0;
    int err = errno;
    bool told = connected && peer_is_me(c) && ::write(c, "show\n", 5) == 5;
    ::close(c);
    if (told) {
      ::close(s);
      log("[window] ", "another copy is running; asked it to show its window");
      return false;
    }
    if (connected || err != ECONNREFUSED) {
      ::close(s);
      return true;
    }
    // Left behind by a copy that ended without cleaning up.
    ::unlink(p.c_str());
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
      // Only the same user's launches may bring the window up; a silent one is not waited for.
      timeval tv{1, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[8] = {};
      ssize_t n = peer_is_me(c) ? ::read(c, buf, sizeof buf) : 0;
      ::close(c);
      if (n >= 4 && std::memcmp(buf, "show", 4) == 0) on_show();
    }
  }).detach();
  return true;
}

}  // namespace tq::app::instance
