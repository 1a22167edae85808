#include "core/netmeter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/diagnostics.hpp"
#include "support/temp_dir.hpp"
#include "util/fs.hpp"

using namespace tq;
using namespace tq::netmeter;
using tq::testing::TempDir;

namespace {

constexpr uint64_t kT0 = 1'700'000'000'000;

class MeterTest : public ::testing::Test {
 protected:
  void SetUp() override { meter.set_ledger_path(dir / "netmeter-ledger.jsonl"); }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    auto t = fs::read_file(dir / "netmeter-ledger.jsonl");
    if (!t.ok()) return out;
    for (auto l : diagnostics::split_lines(*t)) out.emplace_back(l);
    return out;
  }
  void write_ledger(const std::string& text) {
    ASSERT_TRUE(fs::write_file_atomic(dir / "netmeter-ledger.jsonl", text).ok());
  }
  TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kT0);
  Meter meter{clock};
};

TEST(HostOf, CutsSchemePathAndQuery) {
  struct Case {
    const char* url;
    const char* host;
  } cases[] = {
      {"https://models.example.org/a/b.bin?x=1", "models.example.org"},
      {"models.example.org/a/b", "models.example.org"},
      {"https://example.org:8443?q=1", "example.org:8443"},
      {"https://user:secret@example.org:81/x", "example.org:81"},
      {"https://a@b@example.org?x", "example.org"},
      {"https://a.example/x://b", "a.example"},
      {"plainhost", "plainhost"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(host_of(c.url), c.host) << c.url;
}

TEST(PurposeNames, RoundTripExactly) {
  for (Purpose p : {Purpose::update_check, Purpose::crash_report, Purpose::usage_stats, Purpose::model_download,
                    Purpose::calendar_sync})
    EXPECT_EQ(purpose_from_name(purpose_name(p)), p);
  EXPECT_EQ(static_cast<int>(Purpose::model_download), 3);
  EXPECT_FALSE(purpose_from_name("Model_Download"));
  EXPECT_FALSE(purpose_from_name("unlabeled"));
}

TEST_F(MeterTest, OperationIdsCountFromOneAndTheListKeepsTheNewest200) {
  std::vector<OpGuard> guards;
  for (int i = 0; i < 201; ++i) guards.push_back(meter.op_begin(Purpose::update_check, "h"));
  EXPECT_EQ(guards[0].id(), 1u);
  EXPECT_EQ(guards[1].id(), 2u);
  auto ids = meter.with_state([](MeterState& s) {
    std::vector<uint64_t> v;
    for (const auto& op : s.ops) v.push_back(op.id);
    return v;
  });
  ASSERT_EQ(ids.size(), 200u);
  EXPECT_EQ(ids.front(), 2u);
  EXPECT_EQ(ids.back(), 201u);
  guards[0].finish(1, 2);  // pushed out: nothing reaches the ledger
  EXPECT_TRUE(lines().empty());
  guards[1].finish(std::nullopt, std::nullopt);
  EXPECT_EQ(lines().size(), 1u);
  for (auto& g : guards) g.finish(std::nullopt, std::nullopt);
}

TEST_F(MeterTest, GuardsWriteOneRowWithTheCountsTheyKnow) {
  {
    OpGuard dropped = meter.op_begin(Purpose::calendar_sync, "www.googleapis.com");
  }
  {
    OpGuard partial = meter.op_begin(Purpose::model_download, "a.example");
    partial.set_recv(500);
    OpGuard moved = std::move(partial);  // ends once, through the new owner
  }
  {
    OpGuard done = meter.op_begin(Purpose::model_download, "models.example.org");
    clock->advance(1500);
    done.set_recv(262144);
    done.finish(std::nullopt, 1048576);
    done.finish(1, 1);  // a second finish is ignored
  }
  auto l = lines();
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0], R"({"kind":"row","ts_ms":1700000000000,"purpose":"calendar_sync","host":"www.googleapis.com",)"
                  R"("sent":null,"recv":null,"in_flight":false})");
  EXPECT_EQ(json::parse_strict(l[1])->at("recv"), 500);
  EXPECT_EQ(l[2], R"({"kind":"row","ts_ms":1700000000000,"purpose":"model_download","host":"models.example.org",)"
                  R"("sent":null,"recv":1048576,"in_flight":false})");
  auto ops = meter.with_state([](MeterState& s) { return s.ops; });
  ASSERT_EQ(ops.size(), 3u);
  EXPECT_TRUE(ops[2].done);
  EXPECT_EQ(ops[2].end_ms, kT0 + 1500);
}

// One operation from 10,000 to 20,000 ms (relative) and one connection.
struct WindowCase {
  const char* name;
  uint64_t first, last;
  bool op_open;
  bool explained;
};
const WindowCase kWindowCases[] = {
    {"inside the operation", 12'000, 15'000, false, true},
    {"first seen 2,500 after the end", 22'500, 23'000, false, true},
    {"first seen 3,000 after the end", 23'000, 23'500, false, true},
    {"first seen 3,001 after the end", 23'001, 24'000, false, false},
    {"last seen 3,000 before the start", 5'000, 7'000, false, true},
    {"last seen 3,001 before the start", 5'000, 6'999, false, false},
    {"open operation explains later ones", 900'000, 901'000, true, true},
    {"open operation, before its window", 1'000, 6'999, true, false},
};

TEST(ExplainWindow, ThreeSecondsEitherSideInclusive) {
  for (const auto& c : kWindowCases) {
    SCOPED_TRACE(c.name);
    OpRecord op{1, Purpose::update_check, "h", 10'000, std::nullopt, std::nullopt, std::nullopt, false};
    if (!c.op_open) {
      op.end_ms = 20'000;
      op.done = true;
    }
    EXPECT_EQ(explains(op, c.first, c.last), c.explained);

    MeterState s;
    s.available = true;
    s.ops.push_back(op);
    s.conns[ConnKey{40000, 443, sockets::IpAddr::v4(203, 0, 113, 5), sockets::Transport::Tcp}] =
        ConnSeen{c.first, c.last, false, false};
    auto rep = summarize_session(s, 0, 1'000'000, std::string("m"));
    EXPECT_EQ(rep.connections, 1u);
    EXPECT_EQ(rep.unexplained, c.explained ? 0u : 1u);
    ASSERT_EQ(rep.rows.size(), c.explained ? 1u : 2u);
    if (!c.explained) {
      const auto& u = c.first < 10'000 ? rep.rows[0] : rep.rows[1];  // sorted by ts_ms
      EXPECT_EQ(u.purpose, "unlabeled");
      EXPECT_EQ(u.host, "203.0.113.5:443");
      EXPECT_EQ(u.ts_ms, c.first);
    }
  }
  // An operation that starts less than 3 s after the epoch has its window start at 0.
  OpRecord early{1, Purpose::update_check, "h", 1'000, 2'000, std::nullopt, std::nullopt, true};
  EXPECT_TRUE(explains(early, 0, 0));
}

TEST(Summary, OnlyOperationsAndConnectionsOfTheWindowCount) {
  MeterState s;
  s.available = true;
  s.ops.push_back({1, Purpose::update_check, "before", 100, 900, std::nullopt, std::nullopt, true});
  s.ops.push_back({2, Purpose::calendar_sync, "ends-at-start", 500, 1'000, 5, 6, true});
  s.ops.push_back({3, Purpose::model_download, "open", 1'500, std::nullopt, std::nullopt, 7, false});
  s.ops.push_back({4, Purpose::usage_stats, "after", 2'001, 2'100, std::nullopt, std::nullopt, true});
  auto v6 = *sockets::IpAddr::parse("2001:db8::9");
  s.conns[ConnKey{1, 443, v6, sockets::Transport::Tcp}] = ConnSeen{1'200, 1'900, true, false};     // in, open
  s.conns[ConnKey{2, 443, v6, sockets::Transport::Udp}] = ConnSeen{10, 999, false, false};        // before
  s.conns[ConnKey{3, 53, v6, sockets::Transport::Udp}] = ConnSeen{2'000, 2'000, false, false};    // at the end
  auto rep = summarize_session(s, 1'000, 2'000, std::nullopt);
  EXPECT_EQ(rep.connections, 2u);
  EXPECT_EQ(rep.unexplained, 0u);  // the open operation explains both
  ASSERT_EQ(rep.rows.size(), 2u);
  EXPECT_EQ(rep.rows[0], (LedgerRow{500, "calendar_sync", "ends-at-start", 5, 6, false}));
  EXPECT_EQ(rep.rows[1], (LedgerRow{1'500, "model_download", "open", std::nullopt, 7, true}));
  EXPECT_EQ(rep.ended_ms, 2'000u);
  EXPECT_TRUE(rep.available);
}

TEST_F(MeterTest, SessionsWriteOneSummaryLineEach) {
  EXPECT_FALSE(meter.session_end(std::string("nothing-open")));
  EXPECT_TRUE(lines().empty());

  meter.session_begin();
  clock->advance(1'000);
  meter.session_begin();  // a forgotten session is closed without a meeting
  clock->advance(2'000);
  auto op = meter.op_begin(Purpose::model_download, "m.example");
  auto rep = meter.session_end(std::string("meeting-1"));
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->meeting_id, "meeting-1");
  EXPECT_EQ(rep->started_ms, kT0 + 1'000);
  EXPECT_EQ(rep->ended_ms, kT0 + 3'000);
  ASSERT_EQ(rep->rows.size(), 1u);
  EXPECT_TRUE(rep->rows[0].in_flight);
  EXPECT_FALSE(meter.status().session_active);

  auto l = lines();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0], R"({"kind":"session","meeting_id":null,"started_ms":1700000000000,"ended_ms":1700000001000,)"
                  R"("connections":0,"unexplained":0,"available":false})");
  EXPECT_EQ(l[1].rfind(R"({"kind":"session","meeting_id":"meeting-1",)", 0), 0u) << l[1];
  op.finish(std::nullopt, std::nullopt);
}

TEST_F(MeterTest, StatusWithoutASessionStillCountsOpenConnections) {
  meter.with_state([](MeterState& s) {
    s.available = true;
    s.conns[ConnKey{1, 443, sockets::IpAddr::v4(198, 51, 100, 1), sockets::Transport::Tcp}] = {kT0, kT0, true, false};
    s.conns[ConnKey{2, 443, sockets::IpAddr::v4(198, 51, 100, 1), sockets::Transport::Tcp}] = {kT0, kT0, false, false};
  });
  auto st = meter.status();
  EXPECT_FALSE(st.session_active);
  EXPECT_EQ(st.connections, 0u);
  EXPECT_TRUE(st.rows.empty());
  EXPECT_EQ(st.open_remote_now, 1u);
  EXPECT_EQ(json::dump(to_json(st)),
            R"({"available":true,"session_active":false,"offline":false,"connections":0,"unexplained":0,)"
            R"("rows":[],"open_remote_now":1,"last_error":null})");

  meter.session_begin();
  st = meter.status();
  EXPECT_TRUE(st.session_active);
  EXPECT_EQ(st.connections, 2u);
  EXPECT_EQ(st.unexplained, 2u);
}

TEST_F(MeterTest, ReadingSkipsWhatDoesNotParse) {
  write_ledger(
      R"({"kind":"row","ts_ms":5,"purpose":"update_check","host":"u","in_flight":false})" "\r\n"
      "\n"
      R"({"kind":"row","ts_ms":-5,"purpose":"update_check","host":"u","sent":null,"recv":null,"in_flight":false})" "\n"
      R"({"kind":"row","ts_ms":6,"purpose":"update_check","sent":null,"recv":null,"in_flight":false})" "\n"
      R"({"kind":"other","ts_ms":7})" "\n"
      R"({"kind":"row","ts_ms":8,"purpose":"x","host":"h","sent":1,"recv":2,"in_flight":false} trailing)" "\n"
      R"({"kind":"row","kind":"row","ts_ms":8,"purpose":"x","host":"h","in_flight":false})" "\n"
      R"(  {"kind":"session","started_ms":1,"ended_ms":2,"connections":3,"unexplained":1,"available":true}  )" "\n"
      R"({"kind":"session","meeting_id":"m","started_ms":1,"ended_ms":2,"connections":4294967296,"unexplained":0,"available":true})" "\n"
      R"({"kind":"row","ts_ms":9,"purpose":"model_download","host":"h","sent":1,"recv":2,"in_flight":false})");
  auto got = meter.read_ledger();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(std::get<LedgerRow>(got[0]), (LedgerRow{5, "update_check", "u", std::nullopt, std::nullopt, false}));
  EXPECT_EQ(std::get<SessionSummary>(got[1]), (SessionSummary{std::nullopt, 1, 2, 3, 1, true}));
  EXPECT_EQ(std::get<LedgerRow>(got[2]).recv, 2u);

  write_ledger(std::string(R"({"kind":"row","ts_ms":5,"purpose":"update_check","host":"u","in_flight":false})") +
               "\n\xff\xfe\n");
  EXPECT_TRUE(meter.read_ledger().empty());  // not UTF-8: nothing
}

TEST(MeterWithoutPath, WritesNothingAndReadsNothing) {
  Meter m{std::make_shared<ManualClock>(kT0)};
  m.op_begin(Purpose::update_check, "h").finish(1, 2);
  m.session_begin();
  EXPECT_TRUE(m.session_end(std::nullopt));
  EXPECT_TRUE(m.read_ledger().empty());
  net_meter_clear_history(m);
  EXPECT_TRUE(net_meter_history(m).rows.empty());
}

TEST_F(MeterTest, LedgerIsCutToItsLastThousandLinesPastTheCap) {
  std::string big;
  for (int i = 0; i < 3000; ++i) {
    std::string l = R"({"kind":"row","ts_ms":)" + std::to_string(i) +
                    R"(,"purpose":"update_check","host":"h","sent":null,"recv":null,"in_flight":false})";
    l.resize(180, ' ');
    big += l + "\n";
  }
  ASSERT_GT(big.size(), 524'288u);
  write_ledger(big);
  meter.op_begin(Purpose::update_check, "last").finish(std::nullopt, std::nullopt);
  auto got = meter.read_ledger();
  ASSERT_EQ(got.size(), 1001u);
  EXPECT_EQ(std::get<LedgerRow>(got.front()).ts_ms, 2000u);
  EXPECT_EQ(std::get<LedgerRow>(got.back()).host, "last");
}

TEST_F(MeterTest, HistoryAndReportsFromTheLedger) {
  auto row = [](uint64_t ts, const char* host) {
    return json::dump(to_json(HistoryLine(LedgerRow{ts, "update_check", host, std::nullopt, 10, false}))) + "\n";
  };
  auto session = [](const char* id, uint64_t a, uint64_t b, uint32_t conns) {
    return json::dump(to_json(HistoryLine(SessionSummary{std::string(id), a, b, conns, 0, true}))) + "\n";
  };
  write_ledger(row(1'000, "very-early") + session("m1", 10'000, 20'000, 1) + row(6'999, "3001-before") +
               row(7'001, "2999-before") + row(15'000, "inside") + row(23'000, "3000-after") +
               row(23'001, "3001-after") + session("m1", 5'000, 21'000, 2) + session("m2", 1, 2, 0));

  auto h = net_meter_history(meter);
  ASSERT_EQ(h.rows.size(), 6u);
  EXPECT_EQ(h.rows.front().host, "3001-after");
  EXPECT_EQ(h.rows.back().host, "very-early");
  ASSERT_EQ(h.sessions.size(), 3u);
  EXPECT_EQ(h.sessions.front().meeting_id, "m2");

  auto rep = net_meter_report("m1", meter);
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->started_ms, 5'000u);  // the later line of the meeting
  EXPECT_EQ(rep->connections, 2u);
  std::vector<std::string> hosts;
  for (const auto& r : rep->rows) hosts.push_back(r.host);
  // Window 2,000..24,000 of the later line; file order.
  EXPECT_EQ(hosts, (std::vector<std::string>{"3001-before", "2999-before", "inside", "3000-after", "3001-after"}));

  // The earlier window's bounds, one line at a time.
  write_ledger(session("m3", 10'000, 20'000, 0) + row(6'999, "out") + row(7'000, "in-lo") + row(23'000, "in-hi") +
               row(23'001, "out"));
  rep = net_meter_report("m3", meter);
  ASSERT_TRUE(rep);
  ASSERT_EQ(rep->rows.size(), 2u);
  EXPECT_EQ(rep->rows[0].host, "in-lo");
  EXPECT_EQ(rep->rows[1].host, "in-hi");
  EXPECT_EQ(json::dump(to_json(*rep)).rfind(R"({"meeting_id":"m3","started_ms":10000,"ended_ms":20000,)", 0), 0u);
  EXPECT_FALSE(net_meter_report("m-unknown", meter));

  net_meter_clear_history(meter);
  EXPECT_FALSE(std::filesystem::exists(dir / "netmeter-ledger.jsonl"));
  net_meter_clear_history(meter);  // a missing file is fine
  EXPECT_TRUE(net_meter_history(meter).sessions.empty());
}

TEST_F(MeterTest, WebviewNotesAreCheckedAndLedgered) {
  auto bad = net_note_webview("Update_Check", "h", std::nullopt, std::nullopt, meter);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "purpose 'Update_Check' is not on the ledger enum "
            "[\"update_check\", \"crash_report\", \"usage_stats\", \"model_download\", \"calendar_sync\"]");
  EXPECT_TRUE(lines().empty());

  std::string host(150, 'a');
  host += std::string(50, 'b');
  host.replace(0, 2, "\xc3\xa9");  // one two-byte character counts once
  ASSERT_TRUE(net_note_webview("usage_stats", host, 12, std::nullopt, meter).ok());
  auto got = meter.read_ledger();
  ASSERT_EQ(got.size(), 1u);
  const auto& r = std::get<LedgerRow>(got[0]);
  EXPECT_EQ(r.purpose, "usage_stats");
  EXPECT_EQ(r.host, host.substr(0, 121));
  EXPECT_EQ(r.sent, 12u);
  EXPECT_EQ(r.recv, std::nullopt);
}

}  // namespace
