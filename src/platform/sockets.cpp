#include "platform/sockets.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>

#include "util/fs.hpp"

namespace tq::sockets {

IpAddr IpAddr::v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IpAddr r;
  r.family = Family::V4;
  r.bytes[0] = a;
  r.bytes[1] = b;
  r.bytes[2] = c;
  r.bytes[3] = d;
  return r;
}

IpAddr IpAddr::v6(const std::array<uint8_t, 16>& b) {
  IpAddr r;
  r.family = Family::V6;
  r.bytes = b;
  return r;
}

Result<IpAddr> IpAddr::parse(std::string_view text) {
  std::string s(text);
  IpAddr r;
  if (::inet_pton(AF_INET, s.c_str(), r.bytes.data()) == 1) {
    r.family = Family::V4;
    return r;
  }
  if (::inet_pton(AF_INET6, s.c_str(), r.bytes.data()) == 1) {
    r.family = Family::V6;
    return r;
  }
  return make_error("not an ip address: {}", s);
}

bool IpAddr::is_v4_mapped() const {
  if (family != Family::V6) return false;
  for (int i = 0; i < 10; ++i)
    if (bytes[i] != 0) return false;
  return bytes[10] == 0xff && bytes[11] == 0xff;
}

IpAddr IpAddr::unmapped() const {
  if (!is_v4_mapped()) return *this;
  return v4(bytes[12], bytes[13], bytes[14], bytes[15]);
}

bool IpAddr::is_unspecified() const {
  size_t n = family == Family::V4 ? 4 : 16;
  for (size_t i = 0; i < n; ++i)
    if (bytes[i] != 0) return false;
  return true;
}

bool IpAddr::is_loopback() const {
  if (family == Family::V4) return bytes[0] == 127;
  for (int i = 0; i < 15; ++i)
    if (bytes[i] != 0) return false;
  return bytes[15] == 1;
}

bool IpAddr::is_link_local() const {
  if (family == Family::V4) return bytes[0] == 169 && bytes[1] == 254;
  return bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
}

std::string IpAddr::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {0};
  int af = family == Family::V4 ? AF_INET : AF_INET6;
  if (!::inet_ntop(af, bytes.data(), buf, sizeof buf)) return {};
  return buf;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool parse_hex32(std::string_view s, uint32_t& out) {
  if (s.empty() || s.size() > 8) return false;
  uint32_t v = 0;
  for (char c : s) {
    int h = hex_value(c);
    if (h < 0) return false;
    v = (v << 4) | static_cast<uint32_t>(h);
  }
  out = v;
  return true;
}

// "0100007F:0050" (v4) or 32 hex digits ":" port (v6).
bool parse_endpoint(std::string_view tok, bool v6, IpAddr& addr, uint16_t& port) {
  size_t colon = tok.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view a = tok.substr(0, colon);
  std::string_view p = tok.substr(colon + 1);
  size_t words = v6 ? 4 : 1;
  if (a.size() != words * 8) return false;
  addr = IpAddr{};
  addr.family = v6 ? IpAddr::Family::V6 : IpAddr::Family::V4;
  for (size_t w = 0; w < words; ++w) {
    uint32_t v = 0;
    if (!parse_hex32(a.substr(w * 8, 8), v)) return false;
    // The kernel printed the word's in-memory value; copying it back restores its bytes.
    std::memcpy(addr.bytes.data() + w * 4, &v, 4);
  }
  uint32_t pv = 0;
  if (p.size() != 4 || !parse_hex32(p, pv)) return false;
  port = static_cast<uint16_t>(pv);
  return true;
}

bool is_space(char c) { return c == ' ' || c == '\t'; }

bool parse_u64(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  out = v;
  return true;
}

bool parse_line(std::string_view line, bool v6, ProcNetEntry& e) {
  // Fields: sl local remote st tx:rx tr:when retrnsmt uid timeout inode ...
  std::string_view tok[10];
  size_t n = 0, i = 0;
  while (n < 10) {
    while (i < line.size() && is_space(line[i])) ++i;
    if (i >= line.size()) break;
    size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    tok[n++] = line.substr(start, i - start);
  }
  if (n < 10) return false;
  if (tok[0].empty() || tok[0].back() != ':') return false;
  if (!parse_endpoint(tok[1], v6, e.local, e.local_port)) return false;
  if (!parse_endpoint(tok[2], v6, e.remote, e.remote_port)) return false;
  uint32_t st = 0;
  if (tok[3].size() != 2 || !parse_hex32(tok[3], st)) return false;
  e.state = static_cast<uint8_t>(st);
  return parse_u64(tok[9], e.inode);
}

}  // namespace

std::vector<ProcNetEntry> parse_proc_net(std::string_view text, bool v6) {
  std::vector<ProcNetEntry> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    ProcNetEntry e;
    if (parse_line(line, v6, e)) out.push_back(e);  // the header line never parses
  }
  return out;
}

bool is_remote(const ProcNetEntry& e, Transport t) {
  if (t == Transport::Tcp && e.state == kTcpListen) return false;
  IpAddr remote = e.remote.unmapped();
  if (remote.is_unspecified() && e.remote_port == 0) return false;
  return !remote.is_loopback();
}

namespace {

struct FdSocket {
  int fd;
  uint64_t inode;
};

Result<std::vector<FdSocket>> socket_descriptors(int32_t pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return make_error("open {} pid={}: {}", dir, pid, std::strerror(errno));
  DIR* d = ::fdopendir(dfd);
  if (!d) {
    int e = errno;
    ::close(dfd);
    return make_error("open {} pid={}: {}", dir, pid, std::strerror(e));
  }
  std::vector<int> fds;
  errno = 0;
  while (dirent* ent = ::readdir(d)) {
    uint64_t v = 0;
    if (parse_u64(ent->d_name, v) && v <= static_cast<uint64_t>(INT32_MAX)) fds.push_back(static_cast<int>(v));
  }
  if (errno != 0) {
    int e = errno;
    ::closedir(d);
    return make_error("read {} pid={}: {}", dir, pid, std::strerror(e));
  }
  std::sort(fds.begin(), fds.end());
  if (fds.size() > kMaxDescriptors) fds.resize(kMaxDescriptors);
  std::vector<FdSocket> out;
  char buf[64];
  for (int fd : fds) {
    std::string name = std::to_string(fd);
    ssize_t n = ::readlinkat(::dirfd(d), name.c_str(), buf, sizeof buf - 1);
    if (n <= 0) continue;  // closed meanwhile
    std::string_view link(buf, static_cast<size_t>(n));
    constexpr std::string_view kPrefix = "socket:[";
    if (link.size() <= kPrefix.size() + 1 || link.substr(0, kPrefix.size()) != kPrefix || link.back() != ']')
      continue;
    uint64_t inode = 0;
    if (parse_u64(link.substr(kPrefix.size(), link.size() - kPrefix.size() - 1), inode))
      out.push_back({fd, inode});
  }
  ::closedir(d);
  return out;
}

}  // namespace

Result<std::vector<Socket>> SystemSocketSource::list_sockets(int32_t pid) {
  TQ_TRY_ASSIGN(auto fds, socket_descriptors(pid));
  std::vector<Socket> out;
  if (fds.empty()) return out;

  struct Found {
    bool found = false;
    bool keep = false;
    Socket sock;
  };
  std::unordered_map<uint64_t, size_t> by_inode;
  by_inode.reserve(fds.size() * 2);
  for (size_t i = 0; i < fds.size(); ++i) by_inode.emplace(fds[i].inode, i);
  std::vector<Found> found(fds.size());
  size_t unresolved = by_inode.size();

  struct Table {
    const char* name;
    Transport transport;
    bool v6;
  };
  static constexpr Table kTables[] = {{"tcp", Transport::Tcp, false},
                                      {"tcp6", Transport::Tcp, true},
                                      {"udp", Transport::Udp, false},
                                      {"udp6", Transport::Udp, true}};
  std::string base = "/proc/" + std::to_string(pid) + "/net/";
  for (const Table& t : kTables) {
    if (unresolved == 0) break;  // every socket of the process is placed already
    auto text = fs::read_file(base + t.name);
    if (!text.ok()) continue;  // e.g. no IPv6 in this kernel
    for (const ProcNetEntry& e : parse_proc_net(*text, t.v6)) {
      auto it = by_inode.find(e.inode);
      if (it == by_inode.end()) continue;
      Found& f = found[it->second];
      if (f.found) continue;
      f.found = true;
      --unresolved;
      f.keep = is_remote(e, t.transport);
      if (f.keep) f.sock = Socket{e.remote_port, e.local_port, e.remote.unmapped(), t.transport};
    }
  }
  // Descriptors sharing one socket (dup) show it once, at its first descriptor.
  for (size_t i = 0; i < fds.size(); ++i) {
    auto it = by_inode.find(fds[i].inode);
    if (it == by_inode.end() || it->second != i) continue;
    if (found[i].keep) out.push_back(found[i].sock);
  }
  return out;
}

Result<std::vector<InterfaceAddr>> SystemSocketSource::list_interfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return make_error("getifaddrs: {}", std::strerror(errno));
  std::vector<InterfaceAddr> out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr) continue;
    InterfaceAddr a;
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      a.addr.family = IpAddr::Family::V4;
      std::memcpy(a.addr.bytes.data(), &sin->sin_addr, 4);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      a.addr.family = IpAddr::Family::V6;
      std::memcpy(a.addr.bytes.data(), &sin6->sin6_addr, 16);
    } else {
      continue;
    }
    a.name = it->ifa_name ? it->ifa_name : "";
    a.up = (it->ifa_flags & IFF_UP) != 0;
    a.running = (it->ifa_flags & IFF_RUNNING) != 0;
    a.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
    out.push_back(std::move(a));
  }
  ::freeifaddrs(list);
  return out;
}

SocketSource& system_source() {
  static SystemSocketSource s;
  return s;
}

}  // namespace tq::sockets
