/*
 * Finds, fetches, checks and installs a newer build of the running program, then restarts it.
 * check_command reads the release manifest and leaves the offered Update in g_pending;
 * install_command takes a copy of it, or checks again when there is none. From there the order is
 * fixed: download into memory, verify the signature, write the file, relaunch, so unverified bytes
 * are not written to the program's directory. Errors climb as Result or Status values, and the
 * commands flatten their chain into one message. g_pending, behind its mutex, is what links one
 * command to the next.
 */
#include "app/updater.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "app/version.hpp"
#include "core/netmeter.hpp"
#include "platform/http.hpp"
#include "platform/paths.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

namespace tq::updater {
namespace stdfs = std::filesystem;

// Reads one to three dot-separated numbers and leaves missing ones at zero: "v1.2" gives 1.2.0.
// Anything from the first "-" or "+" is cut, so "1.2.3-rc1" compares equal to 1.2.3. An empty part
// ("1..2", "1.", ""), a fourth part or a non-digit gives none.
std::optional<Version> parse_version(std::string_view text) {
  std::string_view s = text::trim(text);
  while (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
  s = s.substr(0, s.find_first_of("-+"));
  uint64_t parts[3] = {0, 0, 0};
  size_t n = 0;
  while (true) {
    size_t dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    if (n == 3 || part.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      uint64_t d = static_cast<uint64_t>(c - '0');
      // Tests before multiplying, because unsigned overflow would wrap silently into a small
      // version. With v at 1844674407370955161, a next digit of 5 still fits in 64 bits and a 6 is
      // refused.
      if (v > (UINT64_MAX - d) / 10) return std::nullopt;
      v = v * 10 + d;
    }
    parts[n++] = v;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return Version{parts[0], parts[1], parts[2]};
}

// The explicit flag wins; otherwise the running version is compared with the manifest's minimum.
// With a minimum of 1.5.0, a running 1.4.9 is mandatory and 1.5.0 is not. If either version can't
// be parsed, the update stays optional.
bool is_mandatory(std::string_view current_version, const Json& manifest) {
  if (!manifest.is_object()) return false;
  auto m = manifest.find("mandatory");
  // A "mandatory" that is not a real boolean, such as the string "true", does not count and falls
  // through to the minimum version.
  if (m != manifest.end() && m->is_boolean() && m->get<bool>()) return true;
  auto min = manifest.find("minimum_supported_version");
  if (min == manifest.end() || !min->is_string()) return false;
  auto running = parse_version(current_version);
  auto minimum = parse_version(min->get<std::string>());
  return running && minimum && *running < *minimum;
}

// Update has no mandatory field, so the rule is worked out again from the stored manifest text.
// Absent notes and dates become null, which keeps every key present for the front end.
Json status_for(const Update& u) {
  Json manifest = json::parse_lenient(u.raw_json);
  bool mandatory = is_mandatory(u.current_version, manifest);
  Json j = Json::object();
  j["currentVersion"] = u.current_version;
  j["version"] = u.version;
  j["notes"] = u.notes ? Json(*u.notes) : Json(nullptr);
  j["pubDate"] = u.pub_date ? Json(*u.pub_date) : Json(nullptr);
  j["mandatory"] = mandatory;
  return j;
}

std::string platform_key() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-i686";
#else
  return "linux-unknown";
#endif
}

namespace minisign {
namespace {

void init_sodium() {
  // The static initializer runs sodium_init once, even when several threads verify at the same
  // time.
  static const int rc = sodium_init();
  (void)rc;
}

// Blank lines inside the text are kept, because verify picks lines by position; trailing ones are
// dropped so a final newline adds nothing. "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

constexpr std::string_view kUntrusted = "untrusted comment:";
// The space at the end belongs to the prefix: the signed text starts right after it, and one space
// more or less would make the trusted comment's signature fail.
constexpr std::string_view kTrusted = "trusted comment: ";

// The file's text: as given when it starts like one, else decoded from base64.
std::string file_text(std::string_view given) {
  std::string_view t = text::trim(given);
  if (t.substr(0, kUntrusted.size()) == kUntrusted) return std::string(t);
  auto decoded = base64::decode(t);
  if (decoded) {
    std::string s(decoded->begin(), decoded->end());
    if (std::string_view(s).substr(0, kUntrusted.size()) == kUntrusted) return s;
  }
  // Neither form matched. A bare key line lands here too: it decodes as base64, but not to text
  // with the comment prefix, so it goes back unchanged for parse_public_key.
  return std::string(t);
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view text) {
  auto lines = lines_of(file_text(text));
  if (lines.empty()) return make_error("no update public key is configured");
  std::string_view line = lines[0];
  // In the file form the key follows the comment line; a bare key is itself the first line.
  if (line.substr(0, kUntrusted.size()) == kUntrusted) {
    if (lines.size() < 2) return make_error("update public key has no key line");
    line = lines[1];
  }
  auto raw = base64::decode(text::trim(line));
  // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the Ed25519 key, which gives the
  // offsets 2 and 10 below.
  if (!raw || raw->size() != 42) return make_error("update public key is not a minisign key");
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return make_error("update public key uses an unsupported algorithm");
  PublicKey k;
  std::memcpy(k.key_id.data(), raw->data() + 2, 8);
  std::memcpy(k.key.data(), raw->data() + 10, 32);
  return k;
}

Status verify(const PublicKey& key, std::string_view message, std::string_view signature,
              std::string* trusted_comment) {
  init_sodium();
  auto lines = lines_of(file_text(signature));
  // Four lines are needed, in this order: untrusted comment, signature, trusted comment, and the
  // signature over that comment. The size is tested first so the indexing stays in range.
  if (lines.size() < 4 || lines[0].substr(0, kUntrusted.size()) != kUntrusted ||
      lines[2].substr(0, kTrusted.size()) != kTrusted)
    return make_error("signature is not a minisign signature");
  auto sig = base64::decode(text::trim(lines[1]));
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the Ed25519 signature.
  if (!sig || sig->size() != 74) return make_error("signature is not a minisign signature");
  auto global = base64::decode(text::trim(lines[3]));
  if (!global || global->size() != 64) return make_error("signature has a malformed trusted comment signature");
  bool prehashed;
  // The case of the second letter chooses the mode: "Ed" signs the message itself, "ED" signs its
  // hash.
  if ((*sig)[0] == 'E' && (*sig)[1] == 'd') prehashed = false;
  else if ((*sig)[0] == 'E' && (*sig)[1] == 'D') prehashed = true;
  else return make_error("signature uses an unsupported algorithm");
  // The id merely names a key, so a match proves nothing yet; a mismatch gets its own message
  // instead of a general verification failure.
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0)
    return make_error("signature key id does not match the update public key");
  const uint8_t* s = sig->data() + 10;
  int rc;
  if (prehashed) {
    // The buffer has the largest BLAKE2b size, 64 bytes, and its whole length is both hashed into
    // and verified. A shorter digest would not match what the signer signed.
    uint8_t h[crypto_generichash_BYTES_MAX];
    crypto_generichash(h, sizeof h, reinterpret_cast<const uint8_t*>(message.data()), message.size(), nullptr, 0);
    rc = crypto_sign_verify_detached(s, h, sizeof h, key.key.data());
  } else {
    rc = crypto_sign_verify_detached(s, reinterpret_cast<const uint8_t*>(message.data()), message.size(),
                                     key.key.data());
  }
  if (rc != 0) return make_error("signature verification failed");
  // The trusted comment is signed together with the signature.
  std::string trusted = lines[2].substr(kTrusted.size());
  // The second signature covers the 64 raw signature bytes followed by the comment text. That ties
  // the comment to this one signature: a comment taken from another release's file does not verify
  // here.
  std::vector<uint8_t> signed_part(s, s + 64);
  signed_part.insert(signed_part.end(), trusted.begin(), trusted.end());
  if (crypto_sign_verify_detached(global->data(), signed_part.data(), signed_part.size(), key.key.data()) != 0)
    return make_error("trusted comment signature verification failed");
  // Written after both signatures have passed, so on failure the caller's string is left as it
  // was.
  if (trusted_comment) *trusted_comment = std::move(trusted);
  return ok();
}

// Walks the fields left to right and returns the first match: in "timestamp:5 version:1.4.0" the
// key "version" gives "1.4.0". The value may hold further colons, and "version:" gives an empty
// string, which differs from none.
std::optional<std::string> comment_field(std::string_view comment, std::string_view key) {
  while (!comment.empty()) {
    size_t start = comment.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    comment.remove_prefix(start);
    size_t end = comment.find_first_of(" \t");
    std::string_view field = comment.substr(0, end);
    // The field must be longer than the key so that reading the character after it is in range.
    // That character must be the colon, so "versions:2" does not answer to "version".
    if (field.size() > key.size() && field.substr(0, key.size()) == key && field[key.size()] == ':')
      return std::string(field.substr(key.size() + 1));
    if (end == std::string_view::npos) break;
    comment.remove_prefix(end);
  }
  return std::nullopt;
}

}  // namespace minisign

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

Status check_scheme(const Config& cfg, std::string_view url, std::string_view what) {
  if (starts_with(url, "https://")) return ok();
  if (cfg.allow_plain_http && starts_with(url, "http://")) return ok();
  return make_error("{} must be https", what);
}

// A missing key and a value of another type both give none; check turns that into an error for the
// fields it requires.
std::optional<std::string> opt_string(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::mutex g_pending_mu;
std::optional<Update> g_pending;

}  // namespace

// Returns a copy made under the lock, so the caller's Update stays intact when another thread
// replaces or clears the pending one.
std::optional<Update> pending() {
  std::lock_guard lk(g_pending_mu);
  return g_pending;
}

void set_pending(std::optional<Update> u) {
  std::lock_guard lk(g_pending_mu);
  g_pending = std::move(u);
}

// Gaps are not reported here. Without a usable endpoint build refuses the configuration, and
// without an executable path install_path stays empty, which lets checks work and makes install
// fail.
Config config_for(const std::vector<std::string>& endpoints, const std::string& pubkey, const std::string& version) {
  Config c;
  for (const auto& e : endpoints)
    if (!e.empty()) {
      c.endpoint = e;
      break;
    }
  c.pubkey = pubkey;
  c.current_version = version;
  if (auto exe = paths::executable_path()) c.install_path = *exe;
  return c;
}

// The endpoint and key are checked before an object exists, so the other methods can rely on a
// parsed key and an allowed scheme.
Result<Updater> Updater::build(Config cfg) {
  if (cfg.endpoint.empty()) return make_error("no update endpoint is configured");
  TQ_TRY(check_scheme(cfg, cfg.endpoint, "the update endpoint"));
  TQ_TRY_ASSIGN(auto key, minisign::parse_public_key(cfg.pubkey));
  return Updater(std::move(cfg), key);
}

std::string Updater::host() const { return netmeter::host_of(cfg_.endpoint); }

Result<std::optional<Update>> Updater::check() const {
  http::Request req;
  req.url = cfg_.endpoint;
  req.headers = {{"Accept", "application/json"}};
  req.total_timeout_ms = 30'000;
  // The manifest is limited to 1 MiB, apart from the much larger limit for the program itself.
  TQ_TRY_ASSIGN(auto resp, http::fetch(req, 1 << 20).context("fetch the release manifest"));
  if (resp.head.status < 200 || resp.head.status > 299)
    return make_error("update server answered {}", resp.head.status_text());
  auto parsed = json::parse_strict(resp.body);
  if (!parsed.ok()) return make_error("release manifest is not JSON: {}", parsed.error().message());
  const Json& m = parsed.value();
  if (!m.is_object()) return make_error("release manifest is not an object");
  auto version = opt_string(m, "version");
  if (!version) return make_error("release manifest has no version");
  auto offered = parse_version(*version);
  if (!offered) return make_error("release manifest version {} is not a version", *version);
  auto running = parse_version(cfg_.current_version);
  // Equal or older offers end here, before the platform entry is looked at, so a manifest lacking
  // this platform is an error just when it is newer. A running version that can't be parsed
  // accepts any valid offer.
  if (running && *offered <= *running) return std::optional<Update>{};
  auto platforms = m.find("platforms");
  std::string key = platform_key();
  if (platforms == m.end() || !platforms->is_object() || !platforms->contains(key) || !(*platforms)[key].is_object())
    return make_error("release manifest has no download for {}", key);
  const Json& p = (*platforms)[key];
  auto url = opt_string(p, "url");
  auto sig = opt_string(p, "signature");
  if (!url || !sig) return make_error("release manifest's {} entry lacks url or signature", key);
  Update u;
  u.current_version = cfg_.current_version;
  u.version = *version;
  u.notes = opt_string(m, "notes");
  u.pub_date = opt_string(m, "pub_date");
  u.url = *url;
  u.signature = *sig;
  // Kept whole because status_for reads the mandatory rule from it later.
  u.raw_json = resp.body;
  return std::optional<Update>(std::move(u));
}

Result<std::string> Updater::download(const Update& u,
                                      const std::function<void(uint64_t, std::optional<uint64_t>)>& on_chunk) const {
  TQ_TRY(check_scheme(cfg_, u.url, "the update download"));
  http::Request req;
  req.url = u.url;
  std::optional<uint64_t> total;
  std::string body;
  const uint64_t cap = cfg_.max_download;
  auto r = http::stream(
      req,
      [&](const http::ResponseHead& h) -> Status {
        if (h.status < 200 || h.status > 299) return make_error("update download answered {}", h.status_text());
        // An announced length over the limit is refused at once. It may also be absent, so the
        // pieces are counted below as well.
        if (h.content_length && *h.content_length > cap) return make_error("update download is too large");
        total = h.content_length;
        return ok();
      },
      [&](std::string_view chunk) -> Status {
        // Tested before appending, so the body never grows past the limit.
        if (body.size() + chunk.size() > cap) return make_error("update download is too large");
        body.append(chunk);
        // Passes the size of this piece, not a running sum; adding up is the caller's work.
        if (on_chunk) on_chunk(chunk.size(), total);
        return ok();
      });
  if (!r.ok()) return Error(r.error()).context("download the update");
  return body;
}

Status Updater::verify(const Update& u, std::string_view bytes) const {
  std::string comment;
  TQ_TRY(minisign::verify(key_, bytes, u.signature, &comment));
  auto signed_version = minisign::comment_field(comment, "version");
  if (!signed_version) return make_error("signature names no release version");
  // Compared as text, not as parsed versions: a comment with "version:1.4.0" does not match a
  // manifest that says "v1.4.0". The release process must write both alike.
  if (*signed_version != u.version)
    return make_error("signature is for version {}, not the offered {}", *signed_version, u.version);
  return ok();
}

Status Updater::install(std::string_view bytes) const {
  const stdfs::path& target = cfg_.install_path;
  if (target.empty()) return make_error("the installed program could not be found");
  stdfs::path tmp = target;
  // The temporary file lies in the target's directory, so the rename stays within one file system
  // and can be atomic.
  tmp += ".update-" + random::uuid_v4().substr(0, 8);
  // O_EXCL makes an existing file of that name an error instead of overwriting it.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
  if (fd < 0) return make_error("create {}: {}", tmp.string(), std::strerror(errno));
  auto fail = [&](const char* what) {
    // The message is built first, because close and unlink may change errno.
    Error e = make_error("{} {}: {}", what, tmp.string(), std::strerror(errno));
    ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  };
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    // A write may take fewer bytes than asked, so the loop goes on from off. A result of zero
    // counts as failure; otherwise the loop could spin without end.
    if (n <= 0) return fail("write");
    off += static_cast<size_t>(n);
  }
  // The mode given to open is reduced by the umask; this sets the full 0755.
  if (::fchmod(fd, 0755) != 0) return fail("chmod");
  // The contents must reach the disk before the rename, or a crash could leave the program's name
  // on an incomplete file.
  if (::fsync(fd) != 0) return fail("flush");
  ::close(fd);
  // Swaps the directory entry and leaves the old file's contents alone, so the running process
  // keeps executing the old one.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    Error e = make_error("replace {}: {}", target.string(), std::strerror(errno));
    ::unlink(tmp.c_str());
    return e;
  }
  // Flushing the directory makes the rename itself survive a crash. A failure here is ignored,
  // since the new program is already in place. A bare file name has an empty parent, hence ".".
  int dir = ::open(target.parent_path().empty() ? "." : target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return ok();
}

// Answers null when up to date and the status record when there is an update. A failed check
// leaves an earlier pending update untouched.
Result<Json> check_command(const Config& cfg) {
  auto up = Updater::build(cfg);
  if (!up.ok()) return up.error();
  auto op = netmeter::op_begin(netmeter::Purpose::update_check, up.value().host());
  auto r = up.value().check();
  if (!r.ok()) {
    log("[updater] ", "check failed (fail-open): {}", r.error().chain());
    op.finish(std::nullopt, std::nullopt);
    return make_error("{}", r.error().chain());
  }
  if (!r.value()) {
    // Drops an earlier offer that the manifest no longer makes.
    set_pending(std::nullopt);
    op.finish(std::nullopt, std::nullopt);
    return Json(nullptr);
  }
  Update u = std::move(*r.value());
  // Built before u is moved into the pending slot below, after which its strings can't be relied
  // on.
  Json status = status_for(u);
  log("[updater] ", "update available: {} -> {} (mandatory={})", u.current_version, u.version,
      status["mandatory"].get<bool>() ? "true" : "false");
  set_pending(std::move(u));
  op.finish(std::nullopt, std::nullopt);
  return status;
}

namespace {
constexpr const char* kRecordingRuns =
    "an update can't be installed while a recording is running; stop the recording and try again";
}

Status install_command(const Config& cfg, const InstallHooks& hooks) {
  // Without the hook, no recording is assumed.
  auto recording = [&] { return hooks.recording_active && hooks.recording_active(); };
  if (recording()) return make_error("{}", kRecordingRuns);
  std::optional<Update> u = pending();
  auto up = Updater::build(cfg);
  if (!up.ok()) return up.error();
  const Updater& updater = up.value();
  auto op = netmeter::op_begin(netmeter::Purpose::update_check, updater.host());
  // Nothing pending, for instance when no check ran before: look now, and treat "no update" as an
  // error because an install was asked for.
  if (!u) {
    auto r = updater.check();
    if (!r.ok()) return make_error("{}", r.error().chain());
    if (!r.value()) return make_error("already up to date");
    u = std::move(r.value());
  }
  auto emit = [&](Json payload) {
    if (hooks.events) hooks.events->emit(kProgressEvent, payload);
  };
  uint64_t downloaded = 0;
  // The pending update is not cleared on this path, so another try starts from the same offer.
  auto failed = [&](const Error& e) {
    log("[updater] ", "install failed: {}", e.chain());
    op.finish(std::nullopt, std::nullopt);
    return make_error("{}", e.chain());
  };
  auto bytes = updater.download(*u, [&](uint64_t n, std::optional<uint64_t> total) {
    // Pieces of 1000 and 500 bytes are reported as 1000, then 1500.
    downloaded += n;
    op.set_recv(downloaded);
    emit(Json{{"downloaded", downloaded}, {"total", total ? Json(*total) : Json(nullptr)}, {"done", false}});
  });
  if (!bytes.ok()) return failed(bytes.error());
  // Says that the download has ended, not that the install worked: verification and replacement
  // come after it and may still fail.
  emit(Json{{"downloaded", 0}, {"total", nullptr}, {"done", true}});
  if (Status st = updater.verify(*u, bytes.value()); !st.ok()) return failed(st.error());
  // A recording may have started while the download ran.
  if (recording()) return failed(Error(kRecordingRuns));
  if (Status st = updater.install(bytes.value()); !st.ok()) return failed(st.error());
  op.finish(std::nullopt, std::nullopt);
  set_pending(std::nullopt);
  log("[updater] ", "installed {} — relaunching", u->version);
  // Comes last because the hook may not return; the meter entry, the pending slot and the log line
  // must be settled by then.
  if (hooks.relaunch) hooks.relaunch();
  return ok();
}

Status relaunch_process() {
  TQ_TRY_ASSIGN(stdfs::path exe, paths::executable_path());
  // A program replaced by an install shows as "path (deleted)": start the new file.
  std::string s = exe.string();
  constexpr std::string_view kDeleted = " (deleted)";
  // Requires more than the suffix itself, so the cut can't leave an empty path.
  if (s.size() > kDeleted.size() && s.compare(s.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    s.resize(s.size() - kDeleted.size());
  auto cmdline = fs::read_file("/proc/self/cmdline");
  std::vector<std::string> args;
  if (cmdline.ok()) {
    const std::string& c = cmdline.value();
    size_t start = 0;
    while (start < c.size()) {
      // Arguments are separated by NUL bytes: "tq\0--x\0" gives "tq" and "--x". An empty argument
      // between two NULs is kept, so positions don't shift.
      size_t end = c.find('\0', start);
      if (end == std::string::npos) end = c.size();
      args.push_back(c.substr(start, end - start));
      start = end + 1;
    }
  }
  // Programs expect a name in argv[0], so the path stands in when the command line can't be read.
  if (args.empty()) args.push_back(s);
  std::vector<char*> argv;
  // The pointers refer into args, which must not change from here until execv.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // execv discards buffered stdio output, so it is written out first. The return below is reached
  // just when execv failed.
  std::fflush(stderr);
  ::execv(s.c_str(), argv.data());
  return make_error("restart {}: {}", s, std::strerror(errno));
}

}  // namespace tq::updater
