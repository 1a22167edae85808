#pragma once
// Updates: the release manifest (fetched over HTTPS), the mandatory rule, minisign
// signature checks (Ed25519 through libsodium) and the atomic replacement of the installed
// program, plus the pending update kept between a check and an install.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/event_sink.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tq::updater {

inline constexpr const char* kProgressEvent = "updater://progress";
inline constexpr const char* kMenuCheckEvent = "updater://menu-check";

struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const Version&) const = default;
};
std::optional<Version> parse_version(std::string_view text);

// An update the manifest offers.
struct Update {
  std::string current_version;
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;  // the minisign signature file, as text or base64 of it
  std::string raw_json;   // the whole manifest
};

// The front end's status record, keys in their fixed order.
Json status_for(const Update& u);
bool is_mandatory(std::string_view current_version, const Json& manifest);

// This platform's key in the manifest's "platforms" ("linux-x86_64").
std::string platform_key();

namespace minisign {
struct PublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};
// Accepts the public key file's text, base64 of that text, or its bare key line.
Result<PublicKey> parse_public_key(std::string_view text);
// Checks a signature file (its text, or base64 of it) over the message: the algorithm,
// the key id, the signature (plain or prehashed with BLAKE2b-512) and the trusted comment,
// which is handed back once verified.
Status verify(const PublicKey& key, std::string_view message, std::string_view signature,
              std::string* trusted_comment = nullptr);
// The value of a "key:value" field of a trusted comment (fields apart by white space).
std::optional<std::string> comment_field(std::string_view comment, std::string_view key);
}  // namespace minisign

struct Config {
  std::string endpoint;
  std::string pubkey;
  std::string current_version;
  // The program file an install replaces.
  std::filesystem::path install_path;
  // Only tests set this, for a plain-http loopback server.
  bool allow_plain_http = false;
  uint64_t max_download = 1ull << 30;
};

// A configuration from the application context's settings (the first endpoint that is set)
// and version, installing over the running program.
Config config_for(const std::vector<std::string>& endpoints, const std::string& pubkey,
                  const std::string& version);

class Updater {
 public:
  // Fails on a bad configuration (no endpoint, a non-https endpoint, no or a bad key).
  static Result<Updater> build(Config cfg);
  const Config& config() const { return cfg_; }
  std::string host() const;
  // An update when the manifest offers a newer version, none otherwise.
  Result<std::optional<Update>> check() const;
  // The file's bytes; on_chunk(len, announced total) for every piece.
  Result<std::string> download(const Update& u,
                               const std::function<void(uint64_t, std::optional<uint64_t>)>& on_chunk) const;
  // The signature, and the release it was made for: its trusted comment must carry
  // "version:X" with the manifest's version, so an old signed build cannot be offered as new.
  Status verify(const Update& u, std::string_view bytes) const;
  // Temporary file beside the target, flushed, made executable, renamed over it.
  Status install(std::string_view bytes) const;

 private:
  explicit Updater(Config cfg, minisign::PublicKey key) : cfg_(std::move(cfg)), key_(key) {}
  Config cfg_;
  minisign::PublicKey key_;
};

// The process-wide pending update.
std::optional<Update> pending();
void set_pending(std::optional<Update> u);

struct InstallHooks {
  EventSink* events = nullptr;
  // True while a recording runs: nothing is installed then.
  std::function<bool()> recording_active;
  // Restarts the program; in the product it does not return.
  std::function<void()> relaunch;
};

// The commands' bodies: the status or null; an install that never answers on success.
Result<Json> check_command(const Config& cfg);
Status install_command(const Config& cfg, const InstallHooks& hooks);

// Replaces the process with a fresh start of the same program and arguments.
Status relaunch_process();

}  // namespace tq::updater
