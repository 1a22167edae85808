#pragma once
// The privacy meter: every outgoing request is wrapped in a labelled operation (a purpose
// and a host); a sampler thread watches the real sockets of the process and its helpers and
// flags any remote connection that no operation explains. Finished operations and recording
// sessions go to a JSON-lines ledger that the privacy panel reads.
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/sockets.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tq::netmeter {

enum class Purpose : uint8_t {
  update_check = 0,
  crash_report = 1,
  usage_stats = 2,
  model_download = 3,
  calendar_sync = 4,
};

// The ledger's name of a purpose ("model_download").
std::string_view purpose_name(Purpose p);
// Exact, case-sensitive match of a ledger name.
std::optional<Purpose> purpose_from_name(std::string_view name);
// What a connection that no operation explains is recorded as; not a Purpose.
inline constexpr std::string_view kUnlabeled = "unlabeled";

inline constexpr std::string_view kLedgerFileName = "netmeter-ledger.jsonl";
inline constexpr size_t kMaxOps = 200;
inline constexpr size_t kMaxConns = 500;
inline constexpr size_t kLedgerKeepLines = 1000;
// How far before its start and after its end an operation still explains a connection.
inline constexpr uint64_t kExplainSlackMs = 3000;

struct OpRecord {
  uint64_t id = 0;
  Purpose purpose = Purpose::update_check;
  std::string host;
  uint64_t start_ms = 0;
  std::optional<uint64_t> end_ms;
  std::optional<uint64_t> sent;
  std::optional<uint64_t> recv;
  bool done = false;
};

// One remote connection; the owning process is not part of it.
struct ConnKey {
  uint16_t local_port = 0;
  uint16_t remote_port = 0;
  sockets::IpAddr remote;
  sockets::Transport transport = sockets::Transport::Tcp;
  auto operator<=>(const ConnKey&) const = default;
};

struct ConnSeen {
  uint64_t first_seen_ms = 0;
  uint64_t last_seen_ms = 0;
  bool open = false;      // seen in the latest successful sample
  bool reported = false;  // written out as unlabeled already; never reset
};

struct MeterState {
  std::optional<uint64_t> session;  // start of the open recording session, ms
  std::vector<int32_t> child_pids;  // registration order, no duplicates
  std::deque<OpRecord> ops;         // oldest first, at most kMaxOps
  std::optional<std::string> last_error;
  std::map<ConnKey, ConnSeen> conns;  // at most kMaxConns after each sample
  bool available = false;
  bool offline = false;
};

struct LedgerRow {
  uint64_t ts_ms = 0;
  std::string purpose;
  std::string host;
  std::optional<uint64_t> sent;
  std::optional<uint64_t> recv;
  bool in_flight = false;
  bool operator==(const LedgerRow&) const = default;
};

struct SessionSummary {
  std::optional<std::string> meeting_id;
  uint64_t started_ms = 0;
  uint64_t ended_ms = 0;
  uint32_t connections = 0;
  uint32_t unexplained = 0;
  bool available = false;
  bool operator==(const SessionSummary&) const = default;
};

struct SessionReport : SessionSummary {
  std::vector<LedgerRow> rows;
};

using HistoryLine = std::variant<LedgerRow, SessionSummary>;

struct NetHistory {
  std::vector<LedgerRow> rows;
  std::vector<SessionSummary> sessions;
};

struct NetMeterStatus {
  bool available = false;
  bool session_active = false;
  bool offline = false;
  uint32_t connections = 0;
  uint32_t unexplained = 0;
  std::vector<LedgerRow> rows;
  uint32_t open_remote_now = 0;
  std::optional<std::string> last_error;
};

// The JSON forms the ledger and the commands use, keys in their fixed order.
Json to_json(const LedgerRow& r);
Json to_json(const SessionSummary& s);
Json to_json(const SessionReport& r);
Json to_json(const NetHistory& h);
Json to_json(const NetMeterStatus& s);
// A ledger line: "kind" ("row" or "session") first, then the row's or summary's keys.
Json to_json(const HistoryLine& line);
// One ledger line; nothing when it is not one.
std::optional<HistoryLine> parse_history_line(std::string_view text);

// The host of a URL: after the scheme, before the path or query; a port stays, a user
// part (which may hold a password) does not.
std::string host_of(std::string_view url);

// Whether an operation's time window covers a connection seen from first to last.
bool explains(const OpRecord& op, uint64_t first_seen_ms, uint64_t last_seen_ms);

// The session window [started_ms, now_ms]: its operations, its connections and which of
// them no operation explains. Called with the meter lock held.
SessionReport summarize_session(const MeterState& state, uint64_t started_ms, uint64_t now_ms,
                                std::optional<std::string> meeting_id);
// Called with the meter lock held.
NetMeterStatus status_snapshot(const MeterState& state, uint64_t now_ms);

// Whether no interface that is up, running and not loopback holds a usable address.
bool offline_from(const std::vector<sockets::InterfaceAddr>& addrs);

class Meter;

// A labelled operation in progress. Finishing it records the byte counts the requester
// knows; dropping it unfinished (failed or cancelled request) ends it without counts.
class OpGuard {
 public:
  OpGuard(Meter* meter, uint64_t id) : meter_(meter), id_(id) {}
  OpGuard(const OpGuard&) = delete;
  OpGuard& operator=(const OpGuard&) = delete;
  OpGuard(OpGuard&& o) noexcept;
  OpGuard& operator=(OpGuard&& o) noexcept;
  ~OpGuard();

  uint64_t id() const { return id_; }
  bool done() const { return done_; }
  // Bytes received so far on the open operation.
  void set_recv(uint64_t bytes);
  void finish(std::optional<uint64_t> sent, std::optional<uint64_t> recv);

 private:
  Meter* meter_ = nullptr;
  uint64_t id_ = 0;
  bool done_ = false;
};

// The meter's state behind its one lock. The process has one (global()); tests make their
// own with a manual clock.
class Meter {
 public:
  explicit Meter(std::shared_ptr<Clock> clock = system_clock_ptr());
  Meter(const Meter&) = delete;
  Meter& operator=(const Meter&) = delete;

  static Meter& global();

  OpGuard op_begin(Purpose purpose, std::string host);
  void op_end(uint64_t id, std::optional<uint64_t> sent, std::optional<uint64_t> recv);
  void set_recv(uint64_t id, uint64_t bytes);
  void register_child_pid(int32_t pid);
  // Removes every entry equal to pid.
  void unregister_child_pid(int32_t pid);

  // Opens the recording's session, closing a forgotten one first (its summary is written).
  void session_begin();
  // Closes the open session, writes its summary line and answers its report.
  std::optional<SessionReport> session_end(std::optional<std::string> meeting_id);
  // The live status, under the lock.
  NetMeterStatus status();

  void set_ledger_path(std::filesystem::path p);
  std::optional<std::filesystem::path> ledger_path() const;
  // Never fails: trouble only loses the line.
  void append_line(const HistoryLine& line);
  // The ledger's lines in file order; what can't be read is skipped.
  std::vector<HistoryLine> read_ledger() const;

  // Runs f(state) under the meter lock.
  template <typename F>
  auto with_state(F&& f) {
    std::lock_guard<std::mutex> lk(mu_);
    return f(state_);
  }

  // Wall clock in ms, 0 before the epoch.
  uint64_t now_ms() const;

 private:
  std::optional<SessionReport> end_session_locked(std::optional<std::string> meeting_id);

  std::shared_ptr<Clock> clock_;
  std::atomic<uint64_t> next_id_{1};
  std::mutex mu_;
  MeterState state_;
  mutable std::mutex path_mu_;  // innermost; guards only the path
  std::optional<std::filesystem::path> ledger_path_;
};

// The process meter's operations, for request code.
OpGuard op_begin(Purpose purpose, std::string host);
void op_end(uint64_t id, std::optional<uint64_t> sent, std::optional<uint64_t> recv);
void register_child_pid(int32_t pid);
void unregister_child_pid(int32_t pid);
void session_begin();
std::optional<SessionReport> session_end(std::optional<std::string> meeting_id);
// The live status under the meter lock (what net_meter_status answers).
NetMeterStatus status();
void set_ledger_path(std::filesystem::path p);
void append_line(const HistoryLine& line);
std::vector<HistoryLine> read_ledger();
// The sockets of one process through the real platform layer.
Result<std::vector<sockets::Socket>> list_sockets(int32_t pid);

// Cores of the meter's commands.
// Rows and sessions of the ledger, each newest first.
NetHistory net_meter_history(Meter& meter = Meter::global());
// The meeting's last session line with the ledger rows of its window (3 s either side).
std::optional<SessionReport> net_meter_report(std::string_view meeting_id, Meter& meter = Meter::global());
// Labels a request the front end made itself: one row reaches the ledger.
Status net_note_webview(std::string_view purpose, std::string_view host, std::optional<uint64_t> sent,
                        std::optional<uint64_t> recv, Meter& meter = Meter::global());
void net_meter_clear_history(Meter& meter = Meter::global());

// Told whether metering is shown as active and the recording's connection count; when
// inactive the count is the one last shown.
using TrayTitleFn = std::function<void(bool active, uint32_t count)>;

// The sampler: each tick samples the sockets (every tick during a session, every fifth
// otherwise), keeps the connection table, reports unexplained connections and updates the
// tray title.
class Sampler {
 public:
  Sampler(Meter& meter, sockets::SocketSource& source, Clock& clock, TrayTitleFn tray, int32_t own_pid);

  // One cycle, without the sleep.
  void tick();
  // tick, sleep 1 s, repeat, until the stop flag is set (never, for the process's own).
  void run(StopFlag* stop);

 private:
  void sample();
  void update_tray();

  Meter& meter_;
  sockets::SocketSource& source_;
  Clock& clock_;
  TrayTitleFn tray_;
  int32_t own_pid_;
  uint64_t cycle_ = 0;
  bool shown_active_ = false;
  uint32_t shown_count_ = 0;
};

inline constexpr const char* kSamplerThreadName = "netmeter-sampler";
inline constexpr int64_t kSamplerTickMs = 1000;

// The process's sampler body over the global meter, the real sockets and clock; never returns.
void sampler_loop(TrayTitleFn tray);
// Starts sampler_loop on the thread "netmeter-sampler", which runs for the life of the process.
void start_sampler(TrayTitleFn tray);

}  // namespace tq::netmeter
