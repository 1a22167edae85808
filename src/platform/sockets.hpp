#pragma once
// The connected remote sockets of a process and the machine's network interfaces, read from
// /proc and getifaddrs. Behind SocketSource so tests can script both.
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace tq::sockets {

struct IpAddr {
  enum class Family : uint8_t { V4, V6 };
  Family family = Family::V4;
  // Network byte order; an IPv4 address uses the first four bytes, the rest stay zero.
  std::array<uint8_t, 16> bytes{};

  static IpAddr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IpAddr v6(const std::array<uint8_t, 16>& b);
  // Dotted or colon text form; nothing when it is neither.
  static Result<IpAddr> parse(std::string_view text);

  bool is_v4() const { return family == Family::V4; }
  bool is_v4_mapped() const;
  // An IPv4-mapped IPv6 address as its IPv4 address; any other address unchanged.
  IpAddr unmapped() const;
  bool is_unspecified() const;  // 0.0.0.0, ::
  bool is_loopback() const;     // 127.0.0.0/8, ::1
  bool is_link_local() const;   // 169.254.0.0/16, fe80::/10
  // Dotted quad, or the standard compressed IPv6 form without brackets.
  std::string to_string() const;

  auto operator<=>(const IpAddr&) const = default;
};

enum class Transport : uint8_t { Tcp, Udp };

// One connected remote socket of a process.
struct Socket {
  uint16_t remote_port = 0;
  uint16_t local_port = 0;
  IpAddr remote;
  Transport transport = Transport::Tcp;
  bool operator==(const Socket&) const = default;
};

// One line of /proc/<pid>/net/{tcp,tcp6,udp,udp6}.
struct ProcNetEntry {
  uint64_t inode = 0;
  IpAddr local;
  uint16_t local_port = 0;
  IpAddr remote;
  uint16_t remote_port = 0;
  uint8_t state = 0;  // the kernel's TCP state number (UDP reuses it: 1 connected, 7 not)
};

inline constexpr uint8_t kTcpListen = 0x0A;

// Parses the text of one /proc/net table; lines that do not parse are skipped. The kernel
// prints each 32-bit word of an address as hex of its in-memory value, so the bytes of
// every word come back in the machine's own order and are restored here.
std::vector<ProcNetEntry> parse_proc_net(std::string_view text, bool v6);

// The descriptor a /proc/<pid>/fd entry names; nothing for ".", ".." or any other name.
std::optional<int> fd_entry_number(std::string_view name);
// The socket inode a descriptor's link names ("socket:[12345]"); 0 when it is no socket.
uint64_t socket_link_inode(std::string_view link);

// Whether a table entry is a connected socket to another machine: not listening, not an
// unconnected socket (unspecified remote with port 0), not loopback (after unmapping).
bool is_remote(const ProcNetEntry& e, Transport t);

struct InterfaceAddr {
  std::string name;
  bool up = false;
  bool running = false;
  bool loopback = false;
  IpAddr addr;
};

class SocketSource {
 public:
  virtual ~SocketSource() = default;
  // The process's connected remote sockets in descriptor order, or why they can't be read.
  virtual Result<std::vector<Socket>> list_sockets(int32_t pid) = 0;
  // Every IPv4 and IPv6 address of every interface, with the interface's flags.
  virtual Result<std::vector<InterfaceAddr>> list_interfaces() = 0;
};

// The real one: the descriptors of /proc/<pid>/fd, each socket asked for its peer
// (a helper's through a copy of its descriptor), falling back to matching socket inodes
// against /proc/<pid>/net/{tcp,tcp6,udp,udp6}; interfaces from getifaddrs.
class SystemSocketSource final : public SocketSource {
 public:
  // tables_only: always match against /proc/<pid>/net (the fallback path on its own).
  explicit SystemSocketSource(bool tables_only = false) : tables_only_(tables_only) {}
  Result<std::vector<Socket>> list_sockets(int32_t pid) override;
  Result<std::vector<InterfaceAddr>> list_interfaces() override;

 private:
  bool tables_only_;
};

SocketSource& system_source();

// Descriptors looked at per process, at most.
inline constexpr size_t kMaxDescriptors = 4096;

}  // namespace tq::sockets
