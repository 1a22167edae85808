/*
 * Drives the network sampler one tick at a time against fake sockets, fake interfaces and a manual
 * clock, so each timing rule is checked without real waiting. A tick takes the listed sockets into
 * the shared meter state, works out whether the machine is offline, and reports changes through
 * the tray callback. The tests then look at copies of that state, the status, the ledger file and
 * the activation journal. Outside a session only every fifth tick samples, so idle tests step five
 * times to reach the next sample.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/diagnostics.hpp"
#include "core/netmeter.hpp"
#include "fakes/fake_sockets.hpp"
#include "platform/paths.hpp"
#include "support/temp_dir.hpp"
#include "util/fs.hpp"

using namespace tq;
using namespace tq::netmeter;
using tq::fakes::iface;
using tq::fakes::tcp4;
using tq::fakes::udp;
using tq::testing::TempDir;

namespace {

constexpr uint64_t kT0 = 1'700'000'000'000;
constexpr int32_t kOwn = 100;

class SamplerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The logs folder is a subfolder, so the activation journal and the meter's ledger, which lies
    // beside it, are separate files.
    ASSERT_TRUE(paths::ensure_dir(dir / "logs").ok());
    diagnostics::reset_logs_dir_for_testing(dir / "logs");
    meter.set_ledger_path(dir / "netmeter-ledger.jsonl");
    source.set_sockets(kOwn, {});
    // Starts with one usable address, so the meter is not offline unless a test changes the
    // interfaces.
    source.set_interfaces({iface("eth0", "192.0.2.2")});
  }
  void TearDown() override { diagnostics::reset_logs_dir_for_testing(std::nullopt); }

  // One sampler cycle, then the second that the loop would sleep.
  void step(int n = 1) {
    for (int i = 0; i < n; ++i) {
      sampler.tick();
      // Advancing after the tick makes the first tick run at exactly kT0. After a step the clock
      // is already one second past the last sample.
      clock->advance(1000);
    }
  }
  std::vector<std::string> file_lines(const std::string& name) {
    std::vector<std::string> out;
    auto t = fs::read_file(dir / name);
    if (!t.ok()) return out;
    for (auto l : diagnostics::split_lines(*t)) out.emplace_back(l);
    return out;
  }
  std::vector<LedgerRow> unlabeled_rows() {
    std::vector<LedgerRow> out;
    for (auto& l : meter.read_ledger())
      if (auto* r = std::get_if<LedgerRow>(&l); r && r->purpose == "unlabeled") out.push_back(*r);
    return out;
  }
  MeterState state() {
    // The lambda returns by value, so tests inspect a copy that later ticks do not change.
    return meter.with_state([](MeterState& s) { return s; });
  }

  // Declaration order matters: the sampler is built from the meter, source, clock and tray_calls,
  // so it comes last. It is then also destroyed first.
  TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kT0);
  Meter meter{clock};
  fakes::FakeSocketSource source;
  std::vector<std::pair<bool, uint32_t>> tray_calls;
  Sampler sampler{meter, source, *clock, [this](bool a, uint32_t c) { tray_calls.emplace_back(a, c); }, kOwn};
};

TEST_F(SamplerTest, SamplesEveryFifthTickIdleAndEveryTickDuringASession) {
  step(10);
  EXPECT_EQ(source.list_calls(kOwn), 2);  // ticks 0 and 5
  meter.session_begin();
  step(3);
  // Two idle samples plus one for each of the three session ticks make five.
  EXPECT_EQ(source.list_calls(kOwn), 5);

  // The loop ticks once more and returns when its stop flag is set during the sleep.
  StopFlag stop;
  // Set before run() is called, so the loop does one tick and returns; the sixth listing proves
  // that tick happened.
  stop.request_stop();
  sampler.run(&stop);
  EXPECT_EQ(source.list_calls(kOwn), 6);
}

TEST_F(SamplerTest, AnUnexplainedConnectionIsReportedOnceAfterThreeSecondsGone) {
  meter.session_begin();
  source.set_sockets(kOwn, {tcp4("203.0.113.9", 443, 40001)});
  step();  // seen at kT0
  source.set_sockets(kOwn, {});
  ::testing::internal::CaptureStderr();
  step(2);  // gone 1 s, 2 s
  EXPECT_TRUE(unlabeled_rows().empty());
  step();  // gone 3 s: reported
  EXPECT_EQ(unlabeled_rows().size(), 1u);
  // Further ticks must not report the connection again, so the captured stderr holds the message
  // once.
  step(5);
  std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(err,
            "[netmeter] UNLABELED remote connection observed: 203.0.113.9:443 (no labeled op window matched). "
            "Treating as a bug per PRD-33.\n");
  auto rows = unlabeled_rows();
  ASSERT_EQ(rows.size(), 1u);
  // The row carries the time the connection was first seen, kT0, not the time of the report three
  // seconds later.
  EXPECT_EQ(rows[0], (LedgerRow{kT0, "unlabeled", "203.0.113.9:443", std::nullopt, std::nullopt, false}));
  auto events = file_lines("logs/activation.jsonl");
  ASSERT_EQ(events.size(), 1u);
  auto ev = json::parse_strict(events[0]).value();
  EXPECT_EQ(ev["event"], "network_meter_unlabeled");
  EXPECT_EQ(ev["detail"], "conns=1");

  auto st = meter.status();
  EXPECT_EQ(st.connections, 1u);
  EXPECT_EQ(st.unexplained, 1u);
  // The closed connection still counts in the session's totals, though no remote connection is
  // open now.
  EXPECT_EQ(st.open_remote_now, 0u);
}

TEST_F(SamplerTest, ConnectionsInAnOperationsWindowOrStillOpenAreNotReported) {
  meter.session_begin();
  // An operation explains connections first seen while it runs and up to 3,000 ms after it ends.
  // It ends at kT0 + 1000, so kT0 + 4000 is the last explained moment, whatever host the
  // connection goes to.
  auto op = meter.op_begin(Purpose::model_download, "models.example.org");
  source.set_sockets(kOwn, {tcp4("198.51.100.1", 443, 40001), tcp4("198.51.100.7", 443, 40007)});
  step();
  op.finish(std::nullopt, 100);  // ends at kT0 + 1000
  source.set_sockets(kOwn, {tcp4("198.51.100.7", 443, 40007)});
  step();  // kT0 + 1000
  source.set_sockets(kOwn, {tcp4("198.51.100.7", 443, 40007), tcp4("198.51.100.2", 443, 40002)});
  step(2);  // first seen kT0 + 2000: 1 s after the end; gone after kT0 + 3000
  source.set_sockets(kOwn, {tcp4("198.51.100.7", 443, 40007), tcp4("198.51.100.4", 443, 40004)});
  step();  // first seen kT0 + 4000 = end + 3,000: still explained
  source.set_sockets(kOwn, {tcp4("198.51.100.7", 443, 40007), tcp4("198.51.100.5", 443, 40005)});
  step();  // first seen kT0 + 5000 = end + 4,000: not explained
  source.set_sockets(kOwn, {tcp4("198.51.100.7", 443, 40007)});
  // Long enough for each closed connection to pass the three-second wait, so a missing row means
  // it was explained and not merely pending.
  step(100);

  auto rows = unlabeled_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].host, "198.51.100.5:443");
  EXPECT_EQ(rows[0].ts_ms, kT0 + 5000);
  auto st = state();
  // The key takes the local port first, while tcp4 takes the remote port before the local one.
  EXPECT_TRUE(st.conns.at(ConnKey{40007, 443, sockets::IpAddr::v4(198, 51, 100, 7), sockets::Transport::Tcp}).open);
}

TEST_F(SamplerTest, AFailedListingOfTheOwnProcessMakesTheMeterUnavailable) {
  meter.session_begin();
  meter.register_child_pid(200);
  source.set_sockets(200, {});
  source.set_sockets(kOwn, {tcp4("203.0.113.1", 443, 40001)});
  step();
  ASSERT_TRUE(state().available);
  EXPECT_EQ(tray_calls.back(), (std::pair<bool, uint32_t>(true, 1)));

  // The own process fails while the helper's listing works and the address turns link-local, so
  // one tick shows which parts of the cycle still take effect.
  source.fail(kOwn, "open /proc/100/fd pid=100: Permission denied");
  source.set_sockets(200, {udp("203.0.113.2", 53, 5353)});
  source.set_interfaces({iface("eth0", "169.254.0.9")});
  step();
  auto st = state();
  EXPECT_FALSE(st.available);
  EXPECT_EQ(st.last_error, "open /proc/100/fd pid=100: Permission denied");
  EXPECT_TRUE(st.offline);  // the rest of the cycle still runs
  ASSERT_EQ(st.conns.size(), 1u);  // left as it was: the helper's socket is dropped
  EXPECT_TRUE(st.conns.begin()->second.open);
  // The tray is told about the lost availability but keeps the last known count of 1.
  EXPECT_EQ(tray_calls.back(), (std::pair<bool, uint32_t>(false, 1)));
  auto status = meter.status();
  EXPECT_FALSE(status.available);
  EXPECT_EQ(status.last_error, "open /proc/100/fd pid=100: Permission denied");

  // One successful listing is enough to make the meter available again and clear the error.
  source.set_sockets(kOwn, {});
  step();
  EXPECT_TRUE(state().available);
  EXPECT_FALSE(state().last_error);
}

TEST_F(SamplerTest, HelpersAreMeteredUntilTheirProcessEnds) {
  meter.register_child_pid(200);
  meter.register_child_pid(300);
  // Registering the same process twice leaves one entry.
  meter.register_child_pid(200);
  EXPECT_EQ(state().child_pids, (std::vector<int32_t>{200, 300}));
  meter.session_begin();
  // The same tuple in two processes is one connection.
  source.set_sockets(200, {udp("203.0.113.2", 53, 5353), tcp4("203.0.113.1", 443, 40001)});
  source.set_sockets(300, {tcp4("203.0.113.1", 443, 40001)});
  step();
  // The UDP socket and the shared TCP tuple make two. The process id is not part of the key, so
  // the TCP one is not counted twice.
  EXPECT_EQ(state().conns.size(), 2u);
  source.forget(300);  // exited
  step();
  EXPECT_EQ(state().child_pids, (std::vector<int32_t>{200}));
  step();
  // One listing that worked and one that found the process gone. After that it is off the list and
  // not asked for again.
  EXPECT_EQ(source.list_calls(300), 2);
  EXPECT_EQ(meter.status().connections, 2u);
}

TEST_F(SamplerTest, UnregisterRemovesEveryEqualEntry) {
  meter.register_child_pid(200);
  meter.register_child_pid(300);
  // Registration refuses duplicates, so the second 200 is put into the list directly.
  meter.with_state([](MeterState& s) { s.child_pids.push_back(200); });
  meter.unregister_child_pid(200);
  EXPECT_EQ(state().child_pids, (std::vector<int32_t>{300}));
  meter.unregister_child_pid(400);  // not there: nothing happens
  EXPECT_EQ(state().child_pids, (std::vector<int32_t>{300}));
}

TEST_F(SamplerTest, TheTableKeepsFiveHundredDroppingTheOldestClosedFirst) {
  std::vector<sockets::Socket> open;
  meter.with_state([&](MeterState& s) {
    for (uint16_t i = 0; i < 250; ++i) {
      auto sk = tcp4("203.0.113.1", 443, static_cast<uint16_t>(10000 + i));
      open.push_back(sk);
      // These open entries start with older times than the closed ones, yet must survive. They are
      // also listed by the source, so the tick finds them still open.
      s.conns[ConnKey{sk.local_port, sk.remote_port, sk.remote, sk.transport}] = {kT0 - 100'000, kT0 - 100'000, true, true};
    }
    for (uint16_t i = 0; i < 250; ++i)  // closed, seen 1,000 + i ms ago: port 20249 is the oldest
      s.conns[ConnKey{static_cast<uint16_t>(20000 + i), 443, sockets::IpAddr::v4(203, 0, 113, 2),
                      sockets::Transport::Tcp}] = {kT0 - 50'000, kT0 - 1'000 - i, false, true};
  });
  // The table is already full with 250 open and 250 closed entries. This one makes 501, so exactly
  // one closed entry must go: port 20249, last seen at kT0 - 1249.
  open.push_back(tcp4("203.0.113.3", 443, 30000));
  source.set_sockets(kOwn, open);
  step();
  auto st = state();
  EXPECT_EQ(st.conns.size(), 500u);
  auto ip2 = sockets::IpAddr::v4(203, 0, 113, 2);
  EXPECT_FALSE(st.conns.count(ConnKey{20249, 443, ip2, sockets::Transport::Tcp}));
  EXPECT_TRUE(st.conns.count(ConnKey{20248, 443, ip2, sockets::Transport::Tcp}));
  EXPECT_TRUE(st.conns.count(ConnKey{30000, 443, sockets::IpAddr::v4(203, 0, 113, 3), sockets::Transport::Tcp}));
}

TEST(Offline, OnlyUsableAddressesOfLiveInterfacesCount) {
  struct Case {
    const char* name;
    std::vector<sockets::InterfaceAddr> addrs;
    bool offline;
  } cases[] = {
      {"nothing", {}, true},
      {"loopback only", {iface("lo", "127.0.0.1", true, true, true), iface("lo", "::1", true, true, true)}, true},
      {"global v4", {iface("lo", "127.0.0.1", true, true, true), iface("eth0", "192.0.2.2")}, false},
      {"global v6", {iface("eth0", "2001:db8::2")}, false},
      {"link-local only", {iface("eth0", "169.254.3.3"), iface("eth0", "fe80::3")}, true},
      {"unspecified", {iface("eth0", "0.0.0.0"), iface("eth0", "::")}, true},
      {"interface down", {iface("eth0", "192.0.2.2", false, true)}, true},
      {"not running", {iface("eth0", "192.0.2.2", true, false)}, true},
      {"loopback flag on a global address", {iface("lo", "192.0.2.2", true, true, true)}, true},
      {"mapped v4 counts as v4", {iface("eth0", "::ffff:10.0.0.1")}, false},
      {"mapped loopback", {iface("eth0", "::ffff:127.0.0.1")}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(offline_from(c.addrs), c.offline) << c.name;
}

TEST_F(SamplerTest, OfflineFollowsTheInterfacesAtEachSample) {
  step();
  EXPECT_FALSE(state().offline);
  source.set_interfaces({iface("eth0", "fe80::1")});
  // The first step was tick 0, so these are ticks 1 to 5 and the new address is seen at the last
  // of them.
  step(5);
  EXPECT_TRUE(state().offline);
  source.fail_interfaces("getifaddrs: out of memory");
  step(5);
  // A failed lookup counts as online, even though the previous sample said offline.
  EXPECT_FALSE(state().offline);
}

TEST_F(SamplerTest, TheTrayFollowsTheRecordingsConnectionCount) {
  step(3);
  EXPECT_TRUE(tray_calls.empty());  // idle and never shown active
  meter.session_begin();
  step(2);
  source.set_sockets(kOwn, {tcp4("203.0.113.1", 443, 40001)});
  step(2);
  source.set_sockets(kOwn, {tcp4("203.0.113.1", 443, 40001), tcp4("203.0.113.1", 443, 40002)});
  step();
  source.set_sockets(kOwn, {});
  step(2);  // closed connections still count for the recording
  meter.session_end(std::string("m"));
  step(3);
  using Call = std::pair<bool, uint32_t>;
  // The callback runs on a change and not on every tick: twelve ticks give four calls. The
  // session's end turns the flag off and keeps the final count of 2.
  EXPECT_EQ(tray_calls, (std::vector<Call>{{true, 0}, {true, 1}, {true, 2}, {false, 2}}));
}

}  // namespace
