/*
 * Checks how a process's network sockets are found on Linux, from text parsing up to live sockets.
 * The first tests feed fixed strings to the parsers for /proc/net tables, descriptor names and
 * socket links, and to IpAddr. The later ones open real sockets in this process or a forked helper
 * and look for them in what SystemSocketSource lists. Loopback and unconnected sockets count as
 * not remote, and IPv4 addresses mapped into IPv6 are compared as plain IPv4. The listing tests
 * run with tables_only both off and on, and the same expectations hold for both.
 */
#include "platform/sockets.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tq::sockets {
namespace {

constexpr const char* kTcpHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";

// Builds one table row with the inode as the tenth field. The UDP cases use the same layout.
std::string tcp_line(const std::string& local, const std::string& remote, const std::string& st,
                     uint64_t inode) {
  return "   0: " + local + " " + remote + " " + st +
         " 00000000:00000000 00:00000000 00000000  1000        0 " + std::to_string(inode) +
         " 1 0000000000000000 100 0 0 10 0\n";
}

struct ParseCase {
  const char* name;
  bool v6;
  Transport transport;
  const char* local;
  const char* remote;
  const char* state;
  // Written as it prints after unmapping, so a mapped address is expected in its IPv4 form.
  const char* want_remote;
  uint16_t want_remote_port;
  uint16_t want_local_port;
  // False when the peer is unspecified or loopback, including the whole 127 network. Link-local
  // peers count as remote, and a connection that is closing still does.
  bool want_is_remote;
};

// Captured on a little-endian machine, as the kernel prints there.
const ParseCase kParseCases[] = {
    {"v4 established", false, Transport::Tcp, "0200000A:A1B2", "077100CB:01BB", "01", "203.0.113.7", 443,
     0xA1B2, true},
    {"v4 listening", false, Transport::Tcp, "00000000:1F90", "00000000:0000", "0A", "0.0.0.0", 0, 8080,
     false},
    {"v4 loopback", false, Transport::Tcp, "0100007F:9C40", "0100007F:0050", "01", "127.0.0.1", 80, 40000,
     false},
    {"v4 loopback net", false, Transport::Tcp, "0100007F:9C40", "0302017F:0050", "01", "127.1.2.3", 80,
     40000, false},
    {"v4 closing still remote", false, Transport::Tcp, "0200000A:A1B2", "077100CB:01BB", "06",
     "203.0.113.7", 443, 0xA1B2, true},
    {"v4 link-local counts", false, Transport::Tcp, "0200000A:A1B2", "0101FEA9:0016", "01",
     "169.254.1.1", 22, 0xA1B2, true},
    {"v6 global", true, Transport::Tcp, "00000000000000000000000000000000:C350",
     "B80D0120000000000000000001000000:01BB", "01", "2001:db8::1", 443, 50000, true},
    {"v6 mapped becomes v4", true, Transport::Tcp, "0000000000000000FFFF00000200000A:C350",
     "0000000000000000FFFF0000077100CB:0050", "01", "203.0.113.7", 80, 50000, true},
    {"v6 mapped loopback", true, Transport::Tcp, "0000000000000000FFFF00000100007F:C350",
     "0000000000000000FFFF00000100007F:0050", "01", "127.0.0.1", 80, 50000, false},
    {"v6 loopback", true, Transport::Tcp, "00000000000000000000000001000000:C350",
     "00000000000000000000000001000000:0050", "01", "::1", 80, 50000, false},
    {"v6 link-local counts", true, Transport::Tcp, "000080FE000000000000000001000000:C350",
     "000080FE000000000000000002000000:0016", "01", "fe80::2", 22, 50000, true},
    {"udp unconnected", false, Transport::Udp, "00000000:0044", "00000000:0000", "07", "0.0.0.0", 0, 68,
     false},
    {"udp connected", false, Transport::Udp, "0200000A:D431", "08080808:0035", "01", "8.8.8.8", 53,
     0xD431, true},
    {"udp6 unconnected", true, Transport::Udp, "00000000000000000000000000000000:14E9",
     "00000000000000000000000000000000:0000", "07", "::", 0, 5353, false},
};

TEST(ProcNetParser, AddressesPortsAndStatesFromFixtureText) {
  // A big-endian kernel would print the address words in another order, so the fixture would not
  // match.
  if constexpr (std::endian::native != std::endian::little) GTEST_SKIP() << "fixture is little-endian";
  uint64_t inode = 1000;
  for (const ParseCase& c : kParseCases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own inode, so a value left from an earlier case can't pass.
    std::string text = std::string(kTcpHeader) + tcp_line(c.local, c.remote, c.state, ++inode);
    auto entries = parse_proc_net(text, c.v6);
    ASSERT_EQ(entries.size(), 1u);
    const ProcNetEntry& e = entries[0];
    EXPECT_EQ(e.inode, inode);
    EXPECT_EQ(e.remote.unmapped().to_string(), c.want_remote);
    EXPECT_EQ(e.remote_port, c.want_remote_port);
    EXPECT_EQ(e.local_port, c.want_local_port);
    EXPECT_EQ(is_remote(e, c.transport), c.want_is_remote);
  }
}

// Only the row with inode 7 is complete. The last one is cut after 40 bytes, inside the queue
// column, so it ends before its inode.
TEST(ProcNetParser, SkipsDamagedLinesAndKeepsTheRest) {
  std::string text = std::string(kTcpHeader) + "   0: garbage\n" +
                     tcp_line("0200000A:A1B2", "077100CB:01BB", "01", 7) +
                     tcp_line("0200000A:A1B2", "077100CB", "01", 8) +                 // no port
                     tcp_line("0200000A:A1B2", "77100CB:01BB", "01", 9) +             // short address
                     tcp_line("0200000A:A1B2", "077100CB:01BB", "01", 10).substr(0, 40);  // cut short
  auto entries = parse_proc_net(text, false);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].inode, 7u);
  // A v4 table read as v6 yields nothing rather than wrong addresses.
  EXPECT_TRUE(parse_proc_net(tcp_line("0200000A:A1B2", "077100CB:01BB", "01", 7), true).empty());
}

TEST(ProcFdEntries, NumbersAndSocketLinks) {
  // The whole name must be digits and fit an int: 2147483647 is the largest, and one more is
  // refused. "." and ".." turn up when a directory is listed, so they must give no number.
  const std::pair<const char*, std::optional<int>> names[] = {
      {"0", 0}, {"17", 17}, {"2147483647", 2147483647}, {"2147483648", std::nullopt},
      {".", std::nullopt}, {"..", std::nullopt}, {"", std::nullopt}, {"3a", std::nullopt}, {"-1", std::nullopt}};
  for (const auto& [name, want] : names) EXPECT_EQ(fd_entry_number(name), want) << name;
  // 0 stands for "not a socket". The link must have the complete form, with the closing bracket
  // and nothing but digits inside.
  const std::pair<const char*, uint64_t> links[] = {
      {"socket:[12345]", 12345}, {"socket:[]", 0}, {"socket:[", 0}, {"socket:[12", 0},
      {"pipe:[12345]", 0}, {"/dev/null", 0}, {"socket:[1x]", 0}, {"", 0}};
  for (const auto& [link, want] : links) EXPECT_EQ(socket_link_inode(link), want) << link;
}

TEST(IpAddr, ClassifiesAndPrints) {
  struct Case {
    const char* text;
    bool unspecified, loopback, link_local;
    // Differs from text where the input isn't in its shortest form, as with the zero groups that
    // become "::".
    const char* printed;
  } cases[] = {
      {"0.0.0.0", true, false, false, "0.0.0.0"},     {"127.9.9.9", false, true, false, "127.9.9.9"},
      {"169.254.3.4", false, false, true, "169.254.3.4"}, {"10.1.2.3", false, false, false, "10.1.2.3"},
      {"::", true, false, false, "::"},               {"::1", false, true, false, "::1"},
      {"fe80::1", false, false, true, "fe80::1"},     {"febf::1", false, false, true, "febf::1"},
      {"fec0::1", false, false, false, "fec0::1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", false, false, false, "2001:db8::1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = IpAddr::parse(c.text);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->is_unspecified(), c.unspecified);
    EXPECT_EQ(a->is_loopback(), c.loopback);
    EXPECT_EQ(a->is_link_local(), c.link_local);
    EXPECT_EQ(a->to_string(), c.printed);
  }
  // Unmapping gives a value equal to a real IPv4 address, not just one that prints the same.
  EXPECT_EQ(IpAddr::parse("::ffff:10.0.0.1")->unmapped(), IpAddr::v4(10, 0, 0, 1));
  EXPECT_FALSE(IpAddr::parse("not an address").ok());
}

// Closes a descriptor when the test ends.
struct Fd {
  // Also what a failed socket or accept call returns, so the destructor has nothing to close then.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// One match on either side is enough. Passing the same number twice asks whether that port appears
// at all.
bool has_port(const std::vector<Socket>& v, uint16_t local, uint16_t remote) {
  for (const Socket& s : v)
    if (s.local_port == local || s.remote_port == remote) return true;
  return false;
}

// Asks the kernel, since it chooses the port when none was bound. The storage is large enough for
// both families, and the port is converted from network byte order.
uint16_t local_port_of(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

TEST(SystemSockets, LoopbackListenerAndConnectionAreExcluded) {
  Fd listener{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  ASSERT_GE(listener.fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is still 0, so the kernel picks a free one; it is read back and put into addr
  // for the client's connect.
  ASSERT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.fd, 4), 0);
  uint16_t port = local_port_of(listener.fd);
  addr.sin_port = htons(port);
  Fd client{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Accepting here puts both ends of the connection in this process, so neither the client's nor
  // the server's socket may be listed.
  Fd server{::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC)};
  ASSERT_GE(server.fd, 0);
  Fd unconnected{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};

  for (bool tables_only : {false, true}) {
    SCOPED_TRACE(tables_only ? "tables" : "direct");
    auto socks = SystemSocketSource(tables_only).list_sockets(::getpid());
    ASSERT_TRUE(socks.ok()) << socks.error().chain();
    // This one port is the listener's own, the client's remote and the server's local port, so its
    // absence covers three sockets.
    EXPECT_FALSE(has_port(*socks, port, port));
    EXPECT_FALSE(has_port(*socks, local_port_of(client.fd), local_port_of(client.fd)));
    for (const Socket& s : *socks) EXPECT_FALSE(s.remote.is_loopback()) << s.remote.to_string();
  }
}

// Connecting a UDP socket only fixes its peer; nothing is sent, so this stays off the wire.
TEST(SystemSockets, ConnectedUdpSocketsAreListedWithMappedAddressesAsV4) {
  Fd v4{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  sockaddr_in a4{};
  a4.sin_family = AF_INET;
  a4.sin_port = htons(9);
  ::inet_pton(AF_INET, "203.0.113.7", &a4.sin_addr);
  if (::connect(v4.fd, reinterpret_cast<sockaddr*>(&a4), sizeof a4) != 0)
    GTEST_SKIP() << "no route for a non-loopback address on this machine";
  Fd v6{::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  a6.sin6_port = htons(19);
  ::inet_pton(AF_INET6, "::ffff:203.0.113.8", &a6.sin6_addr);
  // Without IPv6 on the machine only the mapped half of the test is dropped.
  bool have_v6 = v6.fd >= 0 && ::connect(v6.fd, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0;

  for (bool tables_only : {false, true}) {
    SCOPED_TRACE(tables_only ? "tables" : "direct");
    auto socks = SystemSocketSource(tables_only).list_sockets(::getpid());
    ASSERT_TRUE(socks.ok()) << socks.error().chain();
    // The remote port comes first and the local port second.
    Socket want4{9, local_port_of(v4.fd), IpAddr::v4(203, 0, 113, 7), Transport::Udp};
    // Searched for rather than compared as a whole list, because the test process may hold other
    // sockets.
    EXPECT_NE(std::find(socks->begin(), socks->end(), want4), socks->end());
    if (have_v6) {
      Socket want6{19, local_port_of(v6.fd), IpAddr::v4(203, 0, 113, 8), Transport::Udp};
      EXPECT_NE(std::find(socks->begin(), socks->end(), want6), socks->end());
    }
  }
}

// A helper process with one connected UDP socket: listed while it runs, an error once it
// has ended and been reaped.
TEST(SystemSockets, AHelpersSocketsAreListedUntilItEnds) {
  // ready carries one byte from the child once its socket is set up. hold carries no data: the
  // child waits on it until the parent closes the writing end.
  int ready[2], hold[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child must close its own copy of hold's writing end, or its read would never see the end.
  // It leaves through _exit, so the test program's exit handlers and buffered output aren't run a
  // second time.
  if (child == 0) {
    ::close(ready[0]);
    ::close(hold[1]);
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(7);
    ::inet_pton(AF_INET, "203.0.113.9", &a.sin_addr);
    // Tells the parent whether the machine has a route for the address; without one there is no
    // connected socket to look for.
    char ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    char c;
    (void)!::read(hold[0], &c, 1);  // until the parent closes its end
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  char ok = 0;
  // Blocks until the child has tried to connect, so the listing can't come too early. With the
  // parent's writing end closed above, a child that died would give 0 here instead of a hang.
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  if (ok == 'y') {
    for (bool tables_only : {false, true}) {
      SCOPED_TRACE(tables_only ? "tables" : "direct");
      auto socks = SystemSocketSource(tables_only).list_sockets(child);
      ASSERT_TRUE(socks.ok()) << socks.error().chain();
      // The pipe ends that the child also holds must not be counted.
      ASSERT_EQ(socks->size(), 1u);
      EXPECT_EQ((*socks)[0].remote, IpAddr::v4(203, 0, 113, 9));
      EXPECT_EQ((*socks)[0].remote_port, 7);
      EXPECT_EQ((*socks)[0].transport, Transport::Udp);
    }
  }
  ::close(hold[1]);
  int status = 0;
  // An ended child keeps its pid as a zombie until it is waited for, so the lookup below comes
  // after this.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  auto gone = SystemSocketSource().list_sockets(child);
  // A process that is gone is an error naming its pid, not an empty list, which would look like a
  // process without sockets.
  ASSERT_FALSE(gone.ok());
  EXPECT_NE(gone.error().message().find("pid=" + std::to_string(child)), std::string::npos);
  // Skips only now, so that the child is collected and the check on an ended process runs even
  // without a route.
  if (ok != 'y') GTEST_SKIP() << "no route for a non-loopback address on this machine";
}

// Unlike the socket list, the interface list keeps loopback and marks it with a flag.
TEST(SystemSockets, InterfacesIncludeTheLoopbackOne) {
  auto ifs = SystemSocketSource().list_interfaces();
  ASSERT_TRUE(ifs.ok()) << ifs.error().chain();
  bool lo = false;
  for (const InterfaceAddr& i : *ifs)
    if (i.loopback && i.addr == IpAddr::v4(127, 0, 0, 1)) lo = true;
  EXPECT_TRUE(lo);
}

}  // namespace
}  // namespace tq::sockets
