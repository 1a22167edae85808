/*
 * Fetches model files into a local cache folder and tracks the transfers in progress. A download
 * checks the file name, answers at once from the cache when it can, and otherwise claims a
 * registry entry, streams the body into a partial file, flushes it and renames it into place. The
 * registry is one process-wide map behind a mutex, and the download shares a cancel flag with it,
 * so another thread can stop a transfer it has no other handle on. Success and failure both finish
 * the meter operation and drop the registry entry before the closing event goes out.
 */
#include "audio/models.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "core/netmeter.hpp"
#include "platform/http.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace tq::models {
namespace {

// The flag is shared with the running download, so it outlives the entry when unregister erases
// it.
struct Entry {
  DownloadProgress snapshot;
  CancelFlag cancel;
};

struct Registry {
  std::mutex mu;
  std::map<std::string, Entry> entries;
};

Registry& registry() {
  static Registry r;
  return r;
}

// Kind and id together form the key, so "llm" and "whisper" can each download a model called
// "base" at the same time.
std::string key_of(std::string_view kind, std::string_view model_id) {
  return fmt::format("{}:{}", kind, model_id);
}

std::string path_quoted(const std::filesystem::path& p) { return text::debug_quote(p.string()); }

// The name is joined to the models folder to form a path, so both deleting and downloading check
// it first.
Status check_file_name(std::string_view file) {
  if (!fs::is_plain_file_name(file)) return make_error("invalid model file name {}", text::debug_quote(file));
  return ok();
}

Error errno_error() { return Error(std::strerror(errno)); }

// The partial file, open while the body streams in.
class TmpFile {
 public:
  ~TmpFile() { close_fd(); }
  Status create(const std::filesystem::path& p) {
    // O_TRUNC throws away what an interrupted attempt left behind; a download starts from byte 0
    // and does not resume.
    fd_ = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) return errno_error();
    return ok();
  }
  // write may take fewer bytes than offered, so the loop drops what was accepted and offers the
  // rest until nothing is left.
  Status write_all(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        // An interrupted call wrote nothing, so the same bytes are offered again.
        if (errno == EINTR) continue;
        return errno_error();
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return ok();
  }
  // Must succeed before the rename: flushing first keeps a crash from leaving the final name on
  // data that never reached the disk.
  Status finish() {
    if (::fsync(fd_) != 0) return errno_error();
    int fd = fd_;
    // Cleared before close, so that the destructor cannot close the same number again when close
    // reports an error; by then it may belong to another file.
    fd_ = -1;
    if (::close(fd) != 0) return errno_error();
    return ok();
  }
  bool open() const { return fd_ >= 0; }
  void close_fd() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

void emit(EventSink& events, const DownloadProgress& p) { events.emit(std::string(kDownloadEvent), p.to_json()); }

}  // namespace

// Absent values are written as null, so a reader finds the same six keys in each event.
Json DownloadProgress::to_json() const {
  Json j = Json::object();
  j["kind"] = kind;
  j["model_id"] = model_id;
  j["bytes"] = bytes;
  j["total"] = total ? Json(*total) : Json(nullptr);
  j["done"] = done;
  j["error"] = error ? Json(*error) : Json(nullptr);
  return j;
}

DownloadProgress DownloadProgress::progress(std::string kind, std::string model_id, uint64_t bytes,
                                            std::optional<uint64_t> total) {
  return {std::move(kind), std::move(model_id), bytes, total, false, std::nullopt};
}
DownloadProgress DownloadProgress::done_ok(std::string kind, std::string model_id, uint64_t bytes,
                                           std::optional<uint64_t> total) {
  return {std::move(kind), std::move(model_id), bytes, total, true, std::nullopt};
}
// done is true here too: it marks the end of the transfer, and error tells whether it failed.
DownloadProgress DownloadProgress::done_err(std::string kind, std::string model_id, std::string error) {
  return {std::move(kind), std::move(model_id), 0, std::nullopt, true, std::move(error)};
}

std::filesystem::path cache_path(const std::filesystem::path& app_data_dir, std::string_view file) {
  return app_data_dir / "models" / std::string(file);
}

bool is_cached(const std::filesystem::path& app_data_dir, std::string_view file) {
  std::error_code ec;
  auto p = cache_path(app_data_dir, file);
  if (!std::filesystem::is_regular_file(p, ec)) return false;
  auto n = std::filesystem::file_size(p, ec);
  // The limit is strict: a file of exactly 1,024 bytes does not count as cached and is fetched
  // again.
  return !ec && n > kMinCachedBytes;
}

// Applies no minimum size, so it also reports a file that is_cached turns down.
std::optional<uint64_t> cached_size(const std::filesystem::path& app_data_dir, std::string_view file) {
  std::error_code ec;
  auto n = std::filesystem::file_size(cache_path(app_data_dir, file), ec);
  if (ec) return std::nullopt;
  return n;
}

Status delete_cached(const std::filesystem::path& app_data_dir, std::string_view file) {
  TQ_TRY(check_file_name(file));
  auto p = cache_path(app_data_dir, file);
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link is found and removed and not taken
  // for a missing file.
  if (!std::filesystem::exists(std::filesystem::symlink_status(p, ec))) return ok();
  // A false result without an error means the file vanished after the check above, which counts as
  // success.
  if (!std::filesystem::remove(p, ec) && ec)
    return Error(ec.message()).context("delete {}", path_quoted(p));
  if (ec) return Error(ec.message()).context("delete {}", path_quoted(p));
  return ok();
}

CancelFlag register_download(std::string_view kind, std::string_view model_id, std::optional<uint64_t> total) {
  auto& r = registry();
  std::lock_guard<std::mutex> lk(r.mu);
  // Lookup and claim are one step under the lock, so of two simultaneous callers one gets the flag
  // and the other a null pointer.
  auto [it, inserted] = r.entries.try_emplace(key_of(kind, model_id));
  if (!inserted) return nullptr;
  it->second.snapshot = DownloadProgress::progress(std::string(kind), std::string(model_id), 0, total);
  it->second.cancel = std::make_shared<std::atomic<bool>>(false);
  return it->second.cancel;
}

void update_registry(std::string_view kind, std::string_view model_id, uint64_t bytes, std::optional<uint64_t> total) {
  auto& r = registry();
  std::lock_guard<std::mutex> lk(r.mu);
  auto it = r.entries.find(key_of(kind, model_id));
  // A late report for an entry already dropped is ignored and does not bring it back.
  if (it == r.entries.end()) return;
  it->second.snapshot.bytes = bytes;
  it->second.snapshot.total = total;
}

void unregister(std::string_view kind, std::string_view model_id) {
  auto& r = registry();
  std::lock_guard<std::mutex> lk(r.mu);
  r.entries.erase(key_of(kind, model_id));
}

void cancel(std::string_view kind, std::string_view model_id) {
  auto& r = registry();
  std::lock_guard<std::mutex> lk(r.mu);
  auto it = r.entries.find(key_of(kind, model_id));
  // Only raises the flag. The entry stays listed until the download notices and unregisters
  // itself.
  if (it != r.entries.end()) it->second.cancel->store(true, std::memory_order_release);
}

std::vector<DownloadProgress> list_active() {
  auto& r = registry();
  std::lock_guard<std::mutex> lk(r.mu);
  std::vector<DownloadProgress> out;
  // Copies are returned, so the caller can use them without the lock; they come in key order.
  for (const auto& [k, e] : r.entries) out.push_back(e.snapshot);
  return out;
}

Result<std::filesystem::path> download(EventSink& events, std::string_view kind, std::string_view model_id,
                                       std::string_view url, std::string_view file,
                                       const std::filesystem::path& app_data_dir) {
  return download(events, netmeter::Meter::global(), kind, model_id, url, file, app_data_dir);
}

Result<std::filesystem::path> download(EventSink& events, netmeter::Meter& meter, std::string_view kind,
                                       std::string_view model_id, std::string_view url, std::string_view file,
                                       const std::filesystem::path& app_data_dir) {
  const std::string k(kind), id(model_id);
  TQ_TRY(check_file_name(file));
  const auto dest = cache_path(app_data_dir, file);
  // A cached file needs no registry entry and no meter operation, but listeners still get their
  // closing event.
  if (is_cached(app_data_dir, file)) {
    emit(events, DownloadProgress::done_ok(k, id, cached_size(app_data_dir, file).value_or(0), std::nullopt));
    return dest;
  }
  // Claimed before the partial file is touched, because a second run for the same model would
  // truncate the file the first is writing.
  CancelFlag cancel_flag = register_download(kind, model_id, std::nullopt);
  if (!cancel_flag) return make_error("download already in progress for {}", model_id);

  std::error_code ec;
  std::filesystem::create_directories(dest.parent_path(), ec);  // a failure shows when tmp is created
  // The last extension is replaced, so "base.bin" is written as "base.partial" in the same folder
  // and the later rename stays within one file system.
  auto tmp = dest;
  tmp.replace_extension("partial");

  netmeter::OpGuard op = meter.op_begin(netmeter::Purpose::model_download, netmeter::host_of(url));
  TmpFile out;
  std::optional<uint64_t> total;
  uint64_t bytes = 0, last_report = 0;
  std::optional<Error> own;  // failures of ours, passed on as they are

  // Returns a status for each way the transfer can end, so the cleanup below stands in one place.
  auto run = [&]() -> Status {
    http::Request req;
    req.url = std::string(url);
    req.user_agent = std::string(kUserAgent);
    req.cancel = cancel_flag.get();
    http::Failure hf;
    auto head = http::stream(
        req,
        [&](const http::ResponseHead& h) -> Status {
          // Refused before the partial file is created, so an error page is never stored as a
          // model.
          if (h.status < 200 || h.status > 299) {
            own = make_error("download {} HTTP {}", url, h.status_text());
            return *own;
          }
          total = h.content_length;
          if (Status s = out.create(tmp); !s) {
            own = std::move(s).error().context("create tmp file");
            return *own;
          }
          return ok();
        },
        [&](std::string_view chunk) -> Status {
          // Checked before the write, so a canceled transfer stops at the next chunk without
          // storing it.
          if (cancel_flag->load(std::memory_order_acquire)) {
            own = Error("canceled");
            return *own;
          }
          if (Status s = out.write_all(chunk); !s) {
            own = std::move(s).error();
            return *own;
          }
          bytes += chunk.size();
          // Measured from the last report, not in fixed multiples. With chunks of 100,000 bytes
          // the first report comes at 300,000 and the next at 600,000.
          if (bytes - last_report >= kProgressStep) {
            last_report = bytes;
            op.set_recv(bytes);
            update_registry(kind, model_id, bytes, total);
            emit(events, DownloadProgress::progress(k, id, bytes, total));
          }
          return ok();
        },
        {}, &hf);
    // Our own error goes first because it is the real cause of the aborted stream. Next comes a
    // cancel noticed by the HTTP layer, then a transport error worded by whether the response head
    // had arrived.
    if (!head) {
      if (own) return *own;
      if (hf.canceled) return Error("canceled");
      return std::move(head).error().context(hf.head_received ? "download chunk" : "download request failed");
    }
    if (!out.open()) return make_error("create tmp file");  // a body that never started
    TQ_TRY(out.finish());
    std::filesystem::rename(tmp, dest, ec);
    if (ec) return Error(ec.message()).context("rename tmp -> dest");
    return fs::sync_parent_dir(dest);
  };

  Status st = run();
  if (!st) {
    Error err = std::move(st).error();
    op.finish(std::nullopt, std::nullopt);
    unregister(kind, model_id);
    out.close_fd();
    std::filesystem::remove(tmp, ec);
    emit(events, DownloadProgress::done_err(k, id, err.message()));
    return err;
  }
  op.finish(std::nullopt, bytes);
  unregister(kind, model_id);
  // Sent after unregister, so a listener that asks for the active list on this event no longer
  // finds the download there.
  emit(events, DownloadProgress::done_ok(k, id, bytes, total));
  return dest;
}

}  // namespace tq::models
