/*
 * Finds the remote endpoints a process is connected to and lists the machine's interface
 * addresses, through Linux /proc, pidfd and socket calls. list_sockets gives every descriptor a
 * Slot, then fills it from the live socket through probe or, when that cannot settle it, from the
 * /proc tables through resolve_from_tables. Both routes drop loopback and unconnected peers and
 * turn IPv4-mapped peers into plain IPv4, so their answers can be mixed in one result. Slots stay
 * in sorted descriptor order until the result is built. The parsers work on text alone, so they
 * can run on any sample of a table.
 */
#include "platform/sockets.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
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
  // inet_pton needs a terminating NUL, which a string_view does not promise, hence the copy.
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
  // A /10 prefix fixes the first byte and the top two bits of the second, so fe80 through febf
  // match while fec0, whose masked byte is 0xc0, does not.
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
  // Eight hex digits fill 32 bits exactly, so the shifts below cannot push a digit out. The output
  // is written only on success.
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
  // The exact length check lets the loop below cut whole eight-digit words: one for IPv4, four for
  // IPv6.
  if (a.size() != words * 8) return false;
  addr = IpAddr{};
  addr.family = v6 ? IpAddr::Family::V6 : IpAddr::Family::V4;
  for (size_t w = 0; w < words; ++w) {
    // On a little-endian machine "0100007F" parses to 0x0100007F, whose bytes in memory are 7F 00
    // 00 01, which is 127.0.0.1. Swapping the bytes here would reverse the address.
    uint32_t v = 0;
    if (!parse_hex32(a.substr(w * 8, 8), v)) return false;
    // The kernel printed the word's in-memory value; copying it back restores its bytes.
    std::memcpy(addr.bytes.data() + w * 4, &v, 4);
  }
  uint32_t pv = 0;
  // Unlike the address, the port is printed as an ordinary number, so "0050" is 80 with no byte
  // swap. Four digits always fit in 16 bits.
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

// Cuts the line at runs of blanks and needs at least ten fields; the colon-joined pairs count as
// one field each, which puts the inode at index 9. On false the entry may be half filled and must
// be thrown away.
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
  // Rows start with a slot number and a colon, such as "12:"; the header's "sl" has no colon and
  // is refused here.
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
    // A new entry for each line keeps the leftovers of a failed parse out of the next one.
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

std::optional<int> fd_entry_number(std::string_view name) {
  uint64_t v = 0;
  if (!parse_u64(name, v) || v > static_cast<uint64_t>(INT32_MAX)) return std::nullopt;
  return static_cast<int>(v);
}

uint64_t socket_link_inode(std::string_view link) {
  constexpr std::string_view kPrefix = "socket:[";
  // The shortest link accepted is ten characters, such as "socket:[7]": the eight of the prefix,
  // one digit and the bracket.
  if (link.size() <= kPrefix.size() + 1 || link.substr(0, kPrefix.size()) != kPrefix || link.back() != ']') return 0;
  uint64_t inode = 0;
  // The result of the parse can be ignored because a failure leaves inode at 0, which already
  // means no socket.
  parse_u64(link.substr(kPrefix.size(), link.size() - kPrefix.size() - 1), inode);
  return inode;
}

namespace {

// On success the open directory passes to the caller through dir_out, who must close it. On
// failure it is closed here and dir_out is left alone.
Result<std::vector<int>> descriptors(int32_t pid, DIR*& dir_out) {
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return make_error("open {} pid={}: {}", dir, pid, std::strerror(errno));
  // From here the stream owns dfd and closedir closes both; only when fdopendir fails must dfd be
  // closed by hand.
  DIR* d = ::fdopendir(dfd);
  if (!d) {
    int e = errno;
    ::close(dfd);
    return make_error("open {} pid={}: {}", dir, pid, std::strerror(e));
  }
  std::vector<int> fds;
  // readdir returns null both at the end and on an error, and only errno tells them apart, so it
  // has to be cleared before the loop.
  errno = 0;
  while (dirent* ent = ::readdir(d)) {
    if (auto fd = fd_entry_number(ent->d_name)) fds.push_back(*fd);
  }
  if (errno != 0) {
    int e = errno;
    ::closedir(d);
    return make_error("read {} pid={}: {}", dir, pid, std::strerror(e));
  }
  // readdir promises no order. Sorting before the cut means the lowest descriptors are the ones
  // kept, and gives the result its order.
  std::sort(fds.begin(), fds.end());
  if (fds.size() > kMaxDescriptors) fds.resize(kMaxDescriptors);
  dir_out = d;
  return fds;
}

// The socket inode behind a descriptor of /proc/<pid>/fd, or 0 when it is no socket.
uint64_t socket_inode(DIR* d, int fd) {
  char buf[64];
  std::string name = std::to_string(fd);
  // readlinkat writes no terminating NUL, so the view below is built from the returned length. The
  // buffer has ample room for a socket link, even with a 20-digit inode.
  ssize_t n = ::readlinkat(::dirfd(d), name.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return 0;  // closed meanwhile
  return socket_link_inode(std::string_view(buf, static_cast<size_t>(n)));
}

enum class Probe { NotRemote, Remote, Unresolved };

// Asks the socket itself. Connected sockets answer getpeername; a TCP socket still
// connecting does not, so it is left to the /proc tables.
Probe probe(int fd, Socket& out) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
    if (errno != ENOTCONN) return Probe::NotRemote;  // not a socket, or gone
    // A connecting socket and an idle one both give ENOTCONN. TCP_INFO separates them, and as it
    // fails on a UDP socket, an unconnected one ends up as NotRemote.
    tcp_info info{};
    socklen_t il = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &il) == 0 && info.tcpi_state == TCP_SYN_SENT)
      return Probe::Unresolved;
    return Probe::NotRemote;  // listening or unconnected
  }
  if (peer.ss_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&peer);
    out.remote = IpAddr{};
    out.remote.family = IpAddr::Family::V4;
    std::memcpy(out.remote.bytes.data(), &sin->sin_addr, 4);
    out.remote_port = ntohs(sin->sin_port);
  } else if (peer.ss_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&peer);
    out.remote = IpAddr{};
    out.remote.family = IpAddr::Family::V6;
    std::memcpy(out.remote.bytes.data(), &sin6->sin6_addr, 16);
    // An IPv6 socket talking to an IPv4 peer reports the mapped form; unmapping makes the loopback
    // test below work and matches what the tables yield.
    out.remote = out.remote.unmapped();
    out.remote_port = ntohs(sin6->sin6_port);
  } else {
    return Probe::NotRemote;
  }
  if ((out.remote.is_unspecified() && out.remote_port == 0) || out.remote.is_loopback()) return Probe::NotRemote;
  int type = 0;
  socklen_t tl = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tl) != 0) return Probe::NotRemote;
  out.transport = type == SOCK_STREAM ? Transport::Tcp : Transport::Udp;
  sockaddr_storage local{};
  socklen_t ll = sizeof local;
  // The local port is a detail: if getsockname fails, the socket is still reported, with port 0.
  out.local_port = 0;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) == 0) {
    if (local.ss_family == AF_INET) out.local_port = ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    else if (local.ss_family == AF_INET6) out.local_port = ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
  }
  return Probe::Remote;
}

// One per descriptor, at the same index as in the sorted list. pending leaves the decision to the
// tables; an empty sock at the end means there is nothing to report.
struct Slot {
  uint64_t inode = 0;  // for the table lookup
  bool pending = false;
  std::optional<Socket> sock;
};

// Places the pending slots from the process's /proc/<pid>/net tables, by socket inode.
void resolve_from_tables(int32_t pid, std::vector<Slot>& slots) {
  // emplace keeps the first slot for an inode, so a socket held by several pending descriptors is
  // placed once, at the lowest of them.
  std::unordered_map<uint64_t, size_t> by_inode;
  for (size_t i = 0; i < slots.size(); ++i)
    if (slots[i].pending && slots[i].inode != 0) by_inode.emplace(slots[i].inode, i);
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
    if (unresolved == 0) break;  // every pending socket is placed already
    auto text = fs::read_file(base + t.name);
    if (!text.ok()) continue;  // e.g. no IPv6 in this kernel
    for (const ProcNetEntry& e : parse_proc_net(*text, t.v6)) {
      auto it = by_inode.find(e.inode);
      if (it == by_inode.end()) continue;
      Slot& s = slots[it->second];
      // Removing the inode lets each socket be counted down once, so unresolved reaches 0 exactly
      // when the remaining tables need not be read.
      by_inode.erase(it);
      --unresolved;
      s.pending = false;
      // A match that is listening, unconnected or loopback is settled too; its slot just stays
      // empty.
      if (is_remote(e, t.transport)) s.sock = Socket{e.remote_port, e.local_port, e.remote.unmapped(), t.transport};
    }
  }
}

// Both return -1 with errno set on failure; on success the caller owns the new descriptor and must
// close it.
long pidfd_open(int32_t pid) { return ::syscall(SYS_pidfd_open, pid, 0); }
long pidfd_getfd(int pidfd, int fd) { return ::syscall(SYS_pidfd_getfd, pidfd, fd, 0); }

}  // namespace

// Each socket is asked directly (in this process, or through a copy of a helper's
// descriptor); the /proc/<pid>/net tables are read only for what that cannot answer,
// since the kernel walks its whole connection hash to print them, which costs
// milliseconds on a machine with much memory.
Result<std::vector<Socket>> SystemSocketSource::list_sockets(int32_t pid) {
  DIR* dir = nullptr;
  TQ_TRY_ASSIGN(auto fds, descriptors(pid, dir));
  std::vector<Slot> slots(fds.size());
  bool any_pending = false;
  if (tables_only_) {
    for (size_t i = 0; i < fds.size(); ++i) {
      slots[i].inode = socket_inode(dir, fds[i]);
      slots[i].pending = slots[i].inode != 0;
      any_pending = any_pending || slots[i].pending;
    }
  } else if (pid == static_cast<int32_t>(::getpid())) {
    for (size_t i = 0; i < fds.size(); ++i) {
      Socket s;
      Probe p = probe(fds[i], s);
      if (p == Probe::Remote) slots[i].sock = s;
      if (p == Probe::Unresolved) {
        // For a socket, st_ino is the same number that the fd link and the /proc tables show, so
        // it serves as the lookup key.
        struct stat st{};
        if (::fstat(fds[i], &st) == 0) {
          slots[i].inode = st.st_ino;
          slots[i].pending = any_pending = true;
        }
      }
    }
  } else {
    // One pidfd serves the whole loop. If it cannot be opened, every socket found is left to the
    // tables.
    int pidfd = static_cast<int>(pidfd_open(pid));
    for (size_t i = 0; i < fds.size(); ++i) {
      slots[i].inode = socket_inode(dir, fds[i]);
      if (slots[i].inode == 0) continue;
      int copy = pidfd >= 0 ? static_cast<int>(pidfd_getfd(pidfd, fds[i])) : -1;
      // EBADF means the descriptor was closed after the listing, so its slot stays empty. errno
      // must be tested before any other call can overwrite it.
      if (copy < 0) {
        // Not allowed to copy (or an old kernel): the tables answer for this one.
        if (pidfd < 0 || errno != EBADF) slots[i].pending = any_pending = true;
        continue;
      }
      Socket s;
      // The copy refers to the same open socket, so it answers as the original would. It is closed
      // on every turn, since it takes up a descriptor in this process.
      Probe p = probe(copy, s);
      ::close(copy);
      if (p == Probe::Remote) slots[i].sock = s;
      if (p == Probe::Unresolved) slots[i].pending = any_pending = true;
    }
    if (pidfd >= 0) ::close(pidfd);
  }
  ::closedir(dir);
  if (any_pending) resolve_from_tables(pid, slots);
  std::vector<Socket> out;
  for (const Slot& s : slots)
    if (s.sock) out.push_back(*s.sock);
  return out;
}

Result<std::vector<InterfaceAddr>> SystemSocketSource::list_interfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return make_error("getifaddrs: {}", std::strerror(errno));
  std::vector<InterfaceAddr> out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    // An interface without an address of its own has a null ifa_addr. One with several addresses
    // appears once for each, under the same name.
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
  // Built on the first call, with initialization that C++ makes thread-safe, and shared by all
  // callers.
  static SystemSocketSource s;
  return s;
}

}  // namespace tq::sockets
