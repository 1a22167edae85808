/*
 * Accounts for a process's network use by matching labeled operations against the sockets it is
 * seen to hold. Operations enter through op_begin, which returns a guard whose end writes a ledger
 * row. The sampler thread periodically lists the sockets of the process and its registered
 * helpers, merges them into the shared MeterState, and reports connections that no operation's
 * time window covers. A session is a start time laid over that state: summaries are computed from
 * the operations and connections overlapping it. Live state is guarded by mu_ and the ledger path
 * by path_mu_, and mu_ is taken first when both are held.
 */
#include "core/netmeter.hpp"

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <system_error>
#include <utility>

#include "core/diagnostics.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"

namespace tq::netmeter {

namespace {

constexpr const char* kTag = "[netmeter] ";

struct PurposeName {
  Purpose purpose;
  std::string_view name;
};
// Lookup table for both directions, and the source of the list in net_note_webview's error
// message. The names are written to the ledger, so renaming one splits old rows from new ones.
constexpr PurposeName kPurposes[] = {
    {Purpose::update_check, "update_check"},     {Purpose::crash_report, "crash_report"},
    {Purpose::usage_stats, "usage_stats"},       {Purpose::model_download, "model_download"},
    {Purpose::calendar_sync, "calendar_sync"},
};

// Saturating arithmetic for the time windows: sat_sub(3, 5) is 0, where plain unsigned subtraction
// would wrap to a huge time and make comparisons fail. sat_add tests against max - b because the
// sum itself could already have wrapped.
uint64_t sat_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }
uint64_t sat_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// An unknown byte count becomes null, which keeps it distinct from a measured 0.
Json opt_u64(const std::optional<uint64_t>& v) { return v ? Json(*v) : Json(nullptr); }

void put_row_keys(Json& j, const LedgerRow& r) {
  j["ts_ms"] = r.ts_ms;
  j["purpose"] = r.purpose;
  j["host"] = r.host;
  j["sent"] = opt_u64(r.sent);
  j["recv"] = opt_u64(r.recv);
  j["in_flight"] = r.in_flight;
}

void put_summary_keys(Json& j, const SessionSummary& s) {
  j["meeting_id"] = s.meeting_id ? Json(*s.meeting_id) : Json(nullptr);
  j["started_ms"] = s.started_ms;
  j["ended_ms"] = s.ended_ms;
  j["connections"] = s.connections;
  j["unexplained"] = s.unexplained;
  j["available"] = s.available;
}

// Reads of ledger keys. A missing key is an error unless `optional`; null counts as absent
// only for the optional ones.
bool read_u64(const Json& o, const char* key, uint64_t& out) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_unsigned()) return false;
  out = it->get<uint64_t>();
  return true;
}
bool read_opt_u64(const Json& o, const char* key, std::optional<uint64_t>& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) {
    out.reset();
    return true;
  }
  if (!it->is_number_unsigned()) return false;
  out = it->get<uint64_t>();
  return true;
}
// The range is checked before the cast, so 4294967296 is rejected instead of being narrowed to 0.
bool read_u32(const Json& o, const char* key, uint32_t& out) {
  uint64_t v = 0;
  if (!read_u64(o, key, v) || v > std::numeric_limits<uint32_t>::max()) return false;
  out = static_cast<uint32_t>(v);
  return true;
}
bool read_string(const Json& o, const char* key, std::string& out) {
  auto v = json::get_string(o, key);
  if (v) out = std::move(*v);
  return v.ok();
}
bool read_bool(const Json& o, const char* key, bool& out) {
  auto v = json::get_bool(o, key);
  if (v) out = *v;
  return v.ok();
}

std::string conn_host(const ConnKey& k) { return k.remote.to_string() + ":" + std::to_string(k.remote_port); }

// Scans the retained operations, whatever their purpose or host; a match rests on time alone.
bool explained_by_any(const MeterState& s, const ConnSeen& c) {
  for (const OpRecord& op : s.ops)
    if (explains(op, c.first_seen_ms, c.last_seen_ms)) return true;
  return false;
}

bool usable(const sockets::IpAddr& a) {
  sockets::IpAddr u = a.unmapped();
  return !u.is_unspecified() && !u.is_loopback() && !u.is_link_local();
}

}  // namespace

// A value without a row in kPurposes comes out as "update_check", so a new purpose needs its table
// row to appear under its own name.
std::string_view purpose_name(Purpose p) {
  for (const auto& pn : kPurposes)
    if (pn.purpose == p) return pn.name;
  return "update_check";
}

std::optional<Purpose> purpose_from_name(std::string_view name) {
  for (const auto& pn : kPurposes)
    if (pn.name == name) return pn.purpose;
  return std::nullopt;
}

Json to_json(const LedgerRow& r) {
  Json j = Json::object();
  put_row_keys(j, r);
  return j;
}

Json to_json(const SessionSummary& s) {
  Json j = Json::object();
  put_summary_keys(j, s);
  return j;
}

Json to_json(const SessionReport& r) {
  Json j = Json::object();
  put_summary_keys(j, r);
  Json rows = Json::array();
  for (const auto& row : r.rows) rows.push_back(to_json(row));
  j["rows"] = std::move(rows);
  return j;
}

Json to_json(const NetHistory& h) {
  Json rows = Json::array();
  for (const auto& r : h.rows) rows.push_back(to_json(r));
  Json sessions = Json::array();
  for (const auto& s : h.sessions) sessions.push_back(to_json(s));
  Json j = Json::object();
  j["rows"] = std::move(rows);
  j["sessions"] = std::move(sessions);
  return j;
}

Json to_json(const NetMeterStatus& s) {
  Json rows = Json::array();
  for (const auto& r : s.rows) rows.push_back(to_json(r));
  Json j = Json::object();
  j["available"] = s.available;
  j["session_active"] = s.session_active;
  j["offline"] = s.offline;
  j["connections"] = s.connections;
  j["unexplained"] = s.unexplained;
  j["rows"] = std::move(rows);
  j["open_remote_now"] = s.open_remote_now;
  j["last_error"] = s.last_error ? Json(*s.last_error) : Json(nullptr);
  return j;
}

// The ledger form of a line: the same keys as the plain row or summary plus "kind", which
// parse_history_line needs to tell the two apart.
Json to_json(const HistoryLine& line) {
  Json j = Json::object();
  if (const auto* r = std::get_if<LedgerRow>(&line)) {
    j["kind"] = "row";
    put_row_keys(j, *r);
  } else {
    j["kind"] = "session";
    put_summary_keys(j, std::get<SessionSummary>(line));
  }
  return j;
}

// Strict on the keys it knows: a wrong type, a missing required key or an unknown kind rejects the
// whole line, and read_ledger then skips it. Extra keys are ignored.
std::optional<HistoryLine> parse_history_line(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  const Json& o = *parsed;
  std::string kind;
  if (!read_string(o, "kind", kind)) return std::nullopt;
  if (kind == "row") {
    LedgerRow r;
    if (!read_u64(o, "ts_ms", r.ts_ms) || !read_string(o, "purpose", r.purpose) ||
        !read_string(o, "host", r.host) || !read_opt_u64(o, "sent", r.sent) ||
        !read_opt_u64(o, "recv", r.recv) || !read_bool(o, "in_flight", r.in_flight))
      return std::nullopt;
    return HistoryLine(std::move(r));
  }
  if (kind == "session") {
    SessionSummary s;
    // Read by hand because a missing or null id is valid, as for a session ended without a
    // meeting, while a value of another type is not.
    auto it = o.find("meeting_id");
    if (it != o.end() && !it->is_null()) {
      if (!it->is_string()) return std::nullopt;
      s.meeting_id = it->get<std::string>();
    }
    if (!read_u64(o, "started_ms", s.started_ms) || !read_u64(o, "ended_ms", s.ended_ms) ||
        !read_u32(o, "connections", s.connections) || !read_u32(o, "unexplained", s.unexplained) ||
        !read_bool(o, "available", s.available))
      return std::nullopt;
    return HistoryLine(std::move(s));
  }
  return std::nullopt;
}

std::string host_of(std::string_view url) {
  std::string_view rest = url;
  size_t scheme = url.find("://");
  if (scheme != std::string_view::npos) {
    rest = url.substr(scheme + 3);
    size_t again = rest.find("://");
    if (again != std::string_view::npos) rest = rest.substr(0, again);
  }
  size_t cut = rest.find_first_of("/?");
  if (cut != std::string_view::npos) rest = rest.substr(0, cut);
  // A "user:password@" part would put credentials into the ledger and the privacy panel.
  size_t at = rest.rfind('@');
  if (at != std::string_view::npos) rest = rest.substr(at + 1);
  return std::string(rest);
}

// True when the operation's window, widened by the slack on both sides, overlaps the time the
// connection was seen. Both ends are inclusive. An operation started at 10000 explains a
// connection last seen at 10000 minus the slack, but not one last seen a millisecond earlier. An
// operation without an end explains whatever was last seen after its widened start.
bool explains(const OpRecord& op, uint64_t first_seen_ms, uint64_t last_seen_ms) {
  if (sat_sub(op.start_ms, kExplainSlackMs) > last_seen_ms) return false;
  if (!op.end_ms) return true;
  return sat_add(*op.end_ms, kExplainSlackMs) >= first_seen_ms;
}

// Works on a state the caller has locked or owns, and changes nothing in it. Operations and
// connections count if they overlap started_ms to now_ms, so one that began before the session is
// included.
SessionReport summarize_session(const MeterState& state, uint64_t started_ms, uint64_t now_ms,
                                std::optional<std::string> meeting_id) {
  SessionReport rep;
  for (const OpRecord& op : state.ops) {
    // A running operation is treated as lasting until now, so it overlaps any session that is
    // still open.
    uint64_t end = op.end_ms.value_or(now_ms);
    if (op.start_ms <= now_ms && end >= started_ms)
      rep.rows.push_back(LedgerRow{op.start_ms, std::string(purpose_name(op.purpose)), op.host, op.sent,
                                   op.recv, !op.end_ms.has_value()});
  }
  // An explained connection only raises the count, since its operation already has a row. An
  // unexplained one also gets a row of its own, with unknown byte counts because only its socket
  // was observed.
  for (const auto& [key, seen] : state.conns) {
    if (seen.first_seen_ms > now_ms || seen.last_seen_ms < started_ms) continue;
    ++rep.connections;
    if (explained_by_any(state, seen)) continue;
    ++rep.unexplained;
    rep.rows.push_back(
        LedgerRow{seen.first_seen_ms, std::string(kUnlabeled), conn_host(key), std::nullopt, std::nullopt, seen.open});
  }
  // Operations and connections were appended as two groups. The stable sort merges them by time
  // and keeps an operation ahead of a connection with the same timestamp.
  std::stable_sort(rep.rows.begin(), rep.rows.end(),
                   [](const LedgerRow& a, const LedgerRow& b) { return a.ts_ms < b.ts_ms; });
  rep.meeting_id = std::move(meeting_id);
  rep.started_ms = started_ms;
  rep.ended_ms = now_ms;
  rep.available = state.available;
  return rep;
}

NetMeterStatus status_snapshot(const MeterState& state, uint64_t now_ms) {
  NetMeterStatus st;
  st.available = state.available;
  st.offline = state.offline;
  st.last_error = state.last_error;
  st.session_active = state.session.has_value();
  if (state.session) {
    SessionReport rep = summarize_session(state, *state.session, now_ms, std::nullopt);
    st.connections = rep.connections;
    st.unexplained = rep.unexplained;
    st.rows = std::move(rep.rows);
  }
  // Counts open connections whether or not a session is running, unlike the fields above, which
  // keep their defaults without one.
  for (const auto& [key, seen] : state.conns)
    if (seen.open) ++st.open_remote_now;
  return st;
}

// One interface that is up, running, not loopback and has a usable address is enough to be online.
// An empty list, or one with only link-local addresses, means offline.
bool offline_from(const std::vector<sockets::InterfaceAddr>& addrs) {
  for (const auto& a : addrs) {
    if (!a.up || !a.running || a.loopback) continue;
    if (usable(a.addr)) return false;
  }
  return true;
}

// ---- guard ----

OpGuard::OpGuard(OpGuard&& o) noexcept : meter_(o.meter_), id_(o.id_), done_(o.done_) { o.done_ = true; }

// The operation this guard already holds is ended before being overwritten. Otherwise it would
// stay open in the state and, having no end, go on explaining later connections. Marking the
// source done leaves a single guard responsible for the id.
OpGuard& OpGuard::operator=(OpGuard&& o) noexcept {
  if (this != &o) {
    if (!done_ && meter_) meter_->op_end(id_, std::nullopt, std::nullopt);
    meter_ = o.meter_;
    id_ = o.id_;
    done_ = o.done_;
    o.done_ = true;
  }
  return *this;
}

// An operation abandoned by an early return or an exception still gets an end time and a ledger
// row. The empty counts leave a value from set_recv in place.
OpGuard::~OpGuard() {
  if (!done_ && meter_) meter_->op_end(id_, std::nullopt, std::nullopt);
}

void OpGuard::set_recv(uint64_t bytes) {
  if (!done_ && meter_) meter_->set_recv(id_, bytes);
}

// The first call wins; later calls and the destructor see done_ and do nothing, which keeps the
// guard to one ledger row.
void OpGuard::finish(std::optional<uint64_t> sent, std::optional<uint64_t> recv) {
  if (done_ || !meter_) return;
  done_ = true;
  meter_->op_end(id_, sent, recv);
}

// ---- meter ----

Meter::Meter(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

Meter& Meter::global() {
  // Never destroyed: the sampler thread and late guards may outlive static destruction.
  static Meter* m = new Meter();
  return *m;
}

// Clamps a clock set before 1970 to 0 instead of letting it wrap. It takes no lock, so it can be
// called while mu_ is held.
uint64_t Meter::now_ms() const {
  int64_t v = clock_->wall_ms();
  return v < 0 ? 0 : static_cast<uint64_t>(v);
}

// The guard refers to the operation by id, not by pointer, because the list drops its oldest
// entries beyond kMaxOps, even unfinished ones. Relaxed ordering is enough for the counter: ids
// only have to be unique, and mu_ protects the list.
OpGuard Meter::op_begin(Purpose purpose, std::string host) {
  uint64_t id = next_id_.fetch_add(1, std::memory_order_relaxed);
  uint64_t now = now_ms();
  {
    std::lock_guard<std::mutex> lk(mu_);
    state_.ops.push_back(OpRecord{id, purpose, std::move(host), now, std::nullopt, std::nullopt, std::nullopt, false});
    while (state_.ops.size() > kMaxOps) state_.ops.pop_front();
  }
  return OpGuard(this, id);
}

// Completes the record under the lock but appends to the ledger after releasing it, so file access
// doesn't hold up other users of the state. Each call that finds the id writes a row, so an id
// should be ended once.
void Meter::op_end(uint64_t id, std::optional<uint64_t> sent, std::optional<uint64_t> recv) {
  LedgerRow row;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = std::find_if(state_.ops.begin(), state_.ops.end(), [&](const OpRecord& r) { return r.id == id; });
    if (it == state_.ops.end()) return;  // pushed out of the list already
    it->end_ms = now_ms();
    it->done = true;
    if (sent) it->sent = sent;
    if (recv) it->recv = recv;
    row = LedgerRow{it->start_ms, std::string(purpose_name(it->purpose)), it->host, it->sent, it->recv, false};
  }
  append_line(row);
}

// Updates the running total in memory only; it reaches the ledger when the operation ends. An id
// no longer in the list is ignored.
void Meter::set_recv(uint64_t id, uint64_t bytes) {
  std::lock_guard<std::mutex> lk(mu_);
  for (OpRecord& r : state_.ops)
    if (r.id == id) {
      r.recv = bytes;
      return;
    }
}

// A pid is held once however often it is registered, so a single unregister removes it.
void Meter::register_child_pid(int32_t pid) {
  std::lock_guard<std::mutex> lk(mu_);
  if (std::find(state_.child_pids.begin(), state_.child_pids.end(), pid) == state_.child_pids.end())
    state_.child_pids.push_back(pid);
}

void Meter::unregister_child_pid(int32_t pid) {
  std::lock_guard<std::mutex> lk(mu_);
  std::erase(state_.child_pids, pid);
}

// The caller must hold mu_, which is not recursive, so nothing called here may lock it again;
// append_line takes only path_mu_. Only the summary part of the report is written, as the
// operations' rows go to the ledger separately.
std::optional<SessionReport> Meter::end_session_locked(std::optional<std::string> meeting_id) {
  if (!state_.session) return std::nullopt;
  uint64_t started = *state_.session;
  state_.session.reset();
  SessionReport rep = summarize_session(state_, started, now_ms(), std::move(meeting_id));
  // Written under the lock, so a summary line can't overtake the session that follows it.
  append_line(HistoryLine(static_cast<const SessionSummary&>(rep)));
  return rep;
}

// A session still open is closed first and gets its own summary line, with a null meeting id.
void Meter::session_begin() {
  std::lock_guard<std::mutex> lk(mu_);
  end_session_locked(std::nullopt);
  state_.session = now_ms();
}

std::optional<SessionReport> Meter::session_end(std::optional<std::string> meeting_id) {
  std::lock_guard<std::mutex> lk(mu_);
  return end_session_locked(std::move(meeting_id));
}

NetMeterStatus Meter::status() {
  std::lock_guard<std::mutex> lk(mu_);
  return status_snapshot(state_, now_ms());
}

void Meter::set_ledger_path(std::filesystem::path p) {
  std::lock_guard<std::mutex> lk(path_mu_);
  ledger_path_ = std::move(p);
}

std::optional<std::filesystem::path> Meter::ledger_path() const {
  std::lock_guard<std::mutex> lk(path_mu_);
  return ledger_path_;
}

// Does nothing until a ledger path is set. The path is copied out first, so path_mu_ is not held
// during the file access.
void Meter::append_line(const HistoryLine& line) {
  auto path = ledger_path();
  if (!path) return;
  diagnostics::append_capped_line(*path, json::dump(to_json(line)), kLedgerKeepLines);
}

// A missing or unreadable file gives an empty history, and so does invalid UTF-8 anywhere in it. A
// single malformed line costs only that line.
std::vector<HistoryLine> Meter::read_ledger() const {
  std::vector<HistoryLine> out;
  auto path = ledger_path();
  if (!path) return out;
  auto text = fs::read_file(*path);
  if (!text.ok() || !text::is_valid_utf8(*text)) return out;
  for (std::string_view line : diagnostics::split_lines(*text))
    if (auto h = parse_history_line(line)) out.push_back(std::move(*h));
  return out;
}

// ---- process-wide entry points ----

OpGuard op_begin(Purpose purpose, std::string host) { return Meter::global().op_begin(purpose, std::move(host)); }
void op_end(uint64_t id, std::optional<uint64_t> sent, std::optional<uint64_t> recv) {
  Meter::global().op_end(id, sent, recv);
}
void register_child_pid(int32_t pid) { Meter::global().register_child_pid(pid); }
void unregister_child_pid(int32_t pid) { Meter::global().unregister_child_pid(pid); }
void session_begin() { Meter::global().session_begin(); }
std::optional<SessionReport> session_end(std::optional<std::string> meeting_id) {
  return Meter::global().session_end(std::move(meeting_id));
}
NetMeterStatus status() { return Meter::global().status(); }
void set_ledger_path(std::filesystem::path p) { Meter::global().set_ledger_path(std::move(p)); }
void append_line(const HistoryLine& line) { Meter::global().append_line(line); }
std::vector<HistoryLine> read_ledger() { return Meter::global().read_ledger(); }
Result<std::vector<sockets::Socket>> list_sockets(int32_t pid) { return sockets::system_source().list_sockets(pid); }

// ---- command cores ----

NetHistory net_meter_history(Meter& meter) {
  NetHistory h;
  for (auto& line : meter.read_ledger()) {
    if (auto* r = std::get_if<LedgerRow>(&line)) h.rows.push_back(std::move(*r));
    else h.sessions.push_back(std::move(std::get<SessionSummary>(line)));
  }
  std::reverse(h.rows.begin(), h.rows.end());
  std::reverse(h.sessions.begin(), h.sessions.end());
  return h;
}

// Rebuilds a report from the ledger alone, so it also works after a restart. If several summaries
// carry the id, the last one written is used. The pointer to it refers into lines, which must stay
// unchanged until the return.
std::optional<SessionReport> net_meter_report(std::string_view meeting_id, Meter& meter) {
  auto lines = meter.read_ledger();
  const SessionSummary* found = nullptr;
  for (auto it = lines.rbegin(); it != lines.rend() && !found; ++it)
    if (const auto* s = std::get_if<SessionSummary>(&*it); s && s->meeting_id && *s->meeting_id == meeting_id)
      found = s;
  if (!found) return std::nullopt;
  SessionReport rep;
  static_cast<SessionSummary&>(rep) = *found;
  // Ledger rows don't name their session, so they are picked by ts_ms within the session's span,
  // widened by the slack on both sides.
  uint64_t lo = sat_sub(found->started_ms, kExplainSlackMs);
  uint64_t hi = sat_add(found->ended_ms, kExplainSlackMs);
  for (const auto& line : lines)
    if (const auto* r = std::get_if<LedgerRow>(&line); r && r->ts_ms >= lo && r->ts_ms <= hi) rep.rows.push_back(*r);
  return rep;
}

// Records traffic that has already happened: the operation begins and ends at once, and only the
// slack around that moment lets it explain a connection. An unknown purpose returns an error and
// records nothing. The host is limited to 120 scalars.
Status net_note_webview(std::string_view purpose, std::string_view host, std::optional<uint64_t> sent,
                        std::optional<uint64_t> recv, Meter& meter) {
  auto p = purpose_from_name(purpose);
  if (!p) {
    std::string names;
    for (const auto& pn : kPurposes) {
      if (!names.empty()) names += ", ";
      names += fmt::format("\"{}\"", pn.name);
    }
    return make_error("purpose '{}' is not on the ledger enum [{}]", purpose, names);
  }
  OpGuard g = meter.op_begin(*p, text::take_scalars(host, 120));
  g.finish(sent, recv);
  return ok();
}

// Deletes only the file; operations, connections and an open session stay in memory. The error
// code is dropped, so a file that doesn't exist is no failure.
void net_meter_clear_history(Meter& meter) {
  auto path = meter.ledger_path();
  if (!path) return;
  std::error_code ec;
  std::filesystem::remove(*path, ec);
}

// ---- sampler ----

Sampler::Sampler(Meter& meter, sockets::SocketSource& source, Clock& clock, TrayTitleFn tray, int32_t own_pid)
    : meter_(meter), source_(source), clock_(clock), tray_(std::move(tray)), own_pid_(own_pid) {}

// Samples on each tick during a session and otherwise only when cycle_ is a multiple of 5, as at
// 0, 5 and 10. The tray is updated on each tick, so the end of a session shows without waiting for
// a sample.
void Sampler::tick() {
  bool session_open = meter_.with_state([](MeterState& s) { return s.session.has_value(); });
  if (session_open || cycle_ % 5 == 0) sample();
  update_tray();
  ++cycle_;
}

void Sampler::run(StopFlag* stop) {
  for (;;) {
    tick();
    if (clock_.sleep_for(kSamplerTickMs, stop)) return;
  }
}

// Copies the helper pids, queries the system, then merges the results in one locked step, so
// readers don't see a half-updated sample.
void Sampler::sample() {
  auto helpers = meter_.with_state([](MeterState& s) { return s.child_pids; });

  // System queries run without the lock.
  auto own = source_.list_sockets(own_pid_);
  std::vector<sockets::Socket> socks;
  if (own.ok()) socks = std::move(*own);
  std::vector<int32_t> gone;
  for (int32_t pid : helpers) {
    auto r = source_.list_sockets(pid);
    if (!r.ok()) {
      // A helper whose sockets can't be listed is taken to have exited and is unregistered below.
      gone.push_back(pid);
      continue;
    }
    socks.insert(socks.end(), r->begin(), r->end());
  }
  auto ifaces = source_.list_interfaces();
  // A failed interface query counts as online.
  bool offline = ifaces.ok() && offline_from(*ifaces);

  std::vector<LedgerRow> queued;
  meter_.with_state([&](MeterState& s) {
    // The failed pids are removed one by one instead of storing the copied list back, which would
    // lose helpers registered during the queries.
    if (!gone.empty())
      std::erase_if(s.child_pids, [&](int32_t p) { return std::find(gone.begin(), gone.end(), p) != gone.end(); });
    s.offline = offline;
    // Without the process's own sockets the sample proves nothing about what has closed, so the
    // connections keep their previous flags and times.
    if (!own.ok()) {
      s.available = false;
      s.last_error = own.error().chain();
      return;  // this cycle's helper sockets are dropped with it
    }
    s.available = true;
    s.last_error.reset();
    uint64_t now = meter_.now_ms();
    // Everything is marked closed first and reopened only if found in this sample, so what remains
    // closed has disappeared since.
    for (auto& [key, seen] : s.conns) seen.open = false;
    for (const auto& sk : socks) {
      // Ports, remote address and transport identify a connection, so a socket listed for both the
      // process and a helper counts once. A key that returns later continues its old entry,
      // including its first-seen time and reported flag.
      ConnKey key{sk.local_port, sk.remote_port, sk.remote, sk.transport};
      auto [it, inserted] = s.conns.try_emplace(key, ConnSeen{now, now, true, false});
      if (!inserted) {
        it->second.last_seen_ms = now;
        it->second.open = true;
      }
    }
    for (auto& [key, seen] : s.conns) {
      // A verdict waits until the connection has been gone for the whole slack, because an
      // operation starting shortly after it was last seen can still explain it. The reported flag
      // keeps it to one row.
      if (seen.open || seen.reported || now < sat_add(seen.last_seen_ms, kExplainSlackMs)) continue;
      if (explained_by_any(s, seen)) continue;  // looked at again next time
      seen.reported = true;
      queued.push_back(LedgerRow{seen.first_seen_ms, std::string(kUnlabeled), conn_host(key), std::nullopt,
                                 std::nullopt, false});
    }
    // With two entries too many, the two lowest in this order are erased. False sorts before true,
    // which puts closed ones first. The keys are copied because erasing from the map while walking
    // it would invalidate the iterator, and only the excess needs sorting.
    if (s.conns.size() > kMaxConns) {
      // Closed before open, and within each the one seen longest ago first.
      std::vector<std::pair<std::pair<bool, uint64_t>, ConnKey>> order;
      order.reserve(s.conns.size());
      for (const auto& [key, seen] : s.conns) order.push_back({{seen.open, seen.last_seen_ms}, key});
      size_t excess = s.conns.size() - kMaxConns;
      std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(excess), order.end(),
                        [](const auto& a, const auto& b) { return a.first < b.first; });
      for (size_t i = 0; i < excess; ++i) s.conns.erase(order[i].second);
    }
  });

  // Logging and file writes happen after the state is released. The host goes to the log and the
  // ledger, while the activation event carries only the count.
  for (const LedgerRow& row : queued) {
    log(kTag,
        "UNLABELED remote connection observed: {} (no labeled op window matched). Treating as a bug per PRD-33.",
        row.host);
    (void)diagnostics::record_activation_event("network_meter_unlabeled", std::string("conns=1"));
    meter_.append_line(row);
  }
}

// Calls the tray function only when something visible changes, and outside the locked step. From
// active with 3, an unchanged count does nothing, a fourth connection sends (true, 4), and the
// session's end then sends (false, 4). Unavailable sampling counts as inactive.
void Sampler::update_tray() {
  auto [active, count] = meter_.with_state([&](MeterState& s) {
    bool a = s.session.has_value() && s.available;
    uint32_t c = a ? summarize_session(s, *s.session, meter_.now_ms(), std::nullopt).connections : 0;
    return std::pair<bool, uint32_t>(a, c);
  });
  if (active && shown_active_ && count == shown_count_) return;
  if (!active && !shown_active_) return;
  if (active) shown_count_ = count;
  shown_active_ = active;
  if (tray_) tray_(active, shown_count_);
}

void sampler_loop(TrayTitleFn tray) {
  Sampler s(Meter::global(), sockets::system_source(), system_clock(), std::move(tray),
            static_cast<int32_t>(::getpid()));
  s.run(nullptr);
}

// The thread is detached and its loop gets no stop flag, so it relies on the global meter
// outliving it. The lambda is mutable so that the callback can be moved on into the loop.
void start_sampler(TrayTitleFn tray) {
  spawn_named(kSamplerThreadName, [tray = std::move(tray)]() mutable { sampler_loop(std::move(tray)); }).detach();
}

}  // namespace tq::netmeter
