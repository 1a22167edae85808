/*
 * Tests the updater in three layers: version parsing and the mandatory rule, minisign signatures,
 * and a whole check and install over HTTP on loopback. Signer makes the keys and signatures for
 * both the signature test and the flow tests. UpdaterFlow's server answers from the fixture's own
 * members, so a test changes a member and the next request sees it. A check stores the update it
 * finds as pending, and an install uses that or checks for itself when there is none. The pending
 * update lives outside the fixture, so it is cleared before and after each test.
 */
#include "app/updater.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sodium.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "util/fs.hpp"
#include "util/random.hpp"

namespace tq::updater {
namespace {
namespace stdfs = std::filesystem;

// Accepted text may have spaces around it, leading v or V letters, and a suffix after + or -,
// which is dropped. One to three numbers are allowed and absent ones count as zero, so "1.2" gives
// 1.2.0. An empty part, as in "1..2" or "1.2.", refuses the whole text.
TEST(UpdaterPolicy, ParseVersion) {
  struct Case {
    const char* text;
    std::optional<Version> want;
  };
  // The largest 64-bit number is accepted and one more is refused, so an overlong part cannot wrap
  // round to a small version.
  const Case cases[] = {
      {"v1.2.3", Version{1, 2, 3}},       {"1.2.3", Version{1, 2, 3}},
      {"  1.2.3 \n", Version{1, 2, 3}},   {"1.2.3+build.7", Version{1, 2, 3}},
      {"1.2", Version{1, 2, 0}},          {"1", Version{1, 0, 0}},
      {"vV2.0.0-beta.1", Version{2, 0, 0}}, {"18446744073709551615", Version{UINT64_MAX, 0, 0}},
      {"", std::nullopt},                 {"v", std::nullopt},
      {"1..2", std::nullopt},             {"1.2.x", std::nullopt},
      {"1.2.3.4", std::nullopt},          {"1.2.", std::nullopt},
      {"18446744073709551616", std::nullopt}, {"-1.2", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.want) << '"' << c.text << '"';
}

// An update is mandatory when the flag is the JSON value true or when the running version is below
// the minimum. Parts compare as numbers: 0.2.9 is below 0.2.10, though it sorts after it as text.
// A pre-release suffix does not count, so 1.4.0-rc.1 meets a minimum of v1.4. Values of the wrong
// type and minimums that do not parse are ignored, and a false flag does not cancel the minimum.
TEST(UpdaterPolicy, MandatoryRule) {
  struct Case {
    const char* running;
    const char* manifest;
    bool want;
  };
  const Case cases[] = {
      {"9.9.9", R"({"mandatory": true, "minimum_supported_version": "0.1"})", true},
      {"1.3.9", R"({"minimum_supported_version": "v1.4"})", true},
      {"1.4.0", R"({"minimum_supported_version": "v1.4"})", false},
      {"1.4.0-rc.1", R"({"minimum_supported_version": "v1.4"})", false},
      {"0.2.9", R"({"minimum_supported_version": "0.3.0"})", true},
      {"0.2.9", R"({"minimum_supported_version": "0.2.9"})", false},
      {"0.2.9", R"({"minimum_supported_version": "0.2.10"})", true},
      {"1.0.0", R"({"minimum_supported_version": "1.2.3.4"})", false},
      {"1.0.0", R"({"minimum_supported_version": "2.x"})", false},
      {"1.0.0", R"({"mandatory": "true"})", false},
      {"1.0.0", R"({"mandatory": false, "minimum_supported_version": "2.0"})", true},
      {"1.0.0", R"({"mandatory": 1})", false},
      {"1.0.0", R"({"minimum_supported_version": 2})", false},
      {"1.0.0", R"({})", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_mandatory(c.running, Json::parse(c.manifest)), c.want) << c.running << " " << c.manifest;
  // The last field is the manifest text, from which the status works out mandatory: 1.3.9 is below
  // 1.4. The whole dump is compared, so key order counts, and the absent date must appear as null.
  Update u{"1.3.9", "1.5.0", "Fixes", std::nullopt, "u", "s", R"({"minimum_supported_version":"1.4"})"};
  EXPECT_EQ(json::dump(status_for(u)),
            R"({"currentVersion":"1.3.9","version":"1.5.0","notes":"Fixes","pubDate":null,"mandatory":true})");
}

// A minisign key pair and signer built on libsodium, as the release tooling makes them.
struct Signer {
  uint8_t pk[crypto_sign_PUBLICKEYBYTES];
  uint8_t sk[crypto_sign_SECRETKEYBYTES];
  // The id goes into both the public key file and each signature, so a verifier can reject a
  // signature for another key before doing any cryptography.
  uint8_t id[8];

  Signer() {
    // sodium_init must run before the key and random calls. It returns 1 when already initialised,
    // so a second Signer passes too; only a negative result is a failure.
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk, sk);
    randombytes_buf(id, sizeof id);
  }
  // The encoded blob is 42 bytes: the two-letter algorithm tag, 8 bytes of id and the 32-byte key.
  std::string public_file() const {
    std::string raw = "Ed";
    raw.append(reinterpret_cast<const char*>(id), 8);
    raw.append(reinterpret_cast<const char*>(pk), 32);
    return "untrusted comment: minisign public key\n" + base64::encode(raw) + "\n";
  }
  // Makes two signatures: one over the message or its hash, and one that ties the trusted comment
  // to the first. key_id replaces only the id written into the blob; the signing key stays the
  // same.
  std::string sign(std::string_view msg, bool prehash = true, const std::string& trusted = "timestamp:1 file:x",
                   const uint8_t* key_id = nullptr) const {
    uint8_t sig[64];
    if (prehash) {
      uint8_t h[64];
      crypto_generichash(h, 64, reinterpret_cast<const uint8_t*>(msg.data()), msg.size(), nullptr, 0);
      crypto_sign_detached(sig, nullptr, h, 64, sk);
    } else {
      crypto_sign_detached(sig, nullptr, reinterpret_cast<const uint8_t*>(msg.data()), msg.size(), sk);
    }
    // The tag tells the verifier what was signed: "ED" for the 64-byte BLAKE2b hash, "Ed" for the
    // message itself. With id and signature the blob is 74 bytes.
    std::string raw = prehash ? "ED" : "Ed";
    raw.append(reinterpret_cast<const char*>(key_id ? key_id : id), 8);
    raw.append(reinterpret_cast<const char*>(sig), 64);
    // The second signature covers the raw 64 signature bytes followed by the comment text, without
    // the "trusted comment: " label. Adding the label here would make every comment check fail.
    std::string g(reinterpret_cast<const char*>(sig), 64);
    g += trusted;
    uint8_t gs[64];
    crypto_sign_detached(gs, nullptr, reinterpret_cast<const uint8_t*>(g.data()), g.size(), sk);
    return "untrusted comment: signature\n" + base64::encode(raw) + "\ntrusted comment: " + trusted + "\n" +
           base64::encode(gs, 64) + "\n";
  }
};

// The index counts from zero and must name an existing line. Only text ended by a newline is kept,
// which suits the signer's output: four ended lines, with the trusted comment at index 2.
std::string replace_line(const std::string& text, int index, const std::string& with) {
  std::vector<std::string> lines;
  size_t start = 0, nl;
  while ((nl = text.find('\n', start)) != std::string::npos) {
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  lines[static_cast<size_t>(index)] = with;
  std::string out;
  for (auto& l : lines) out += l + "\n";
  return out;
}

TEST(UpdaterSignature, Minisign) {
  Signer s, other;
  const std::string file = "the new program\x01\x02";
  // The updater takes the whole two-line key file wrapped in a further layer of base64, not the
  // bare key line.
  auto key = minisign::parse_public_key(base64::encode(s.public_file()));
  ASSERT_TRUE(key.ok()) << key.error().chain();
  uint8_t wrong_id[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::string good = s.sign(file);
  struct Case {
    const char* name;
    std::string message, signature;
    const char* error;  // nullptr: verifies
  };
  // The expected message shows which check stopped each case. An altered trusted comment leaves
  // the file signature good, so only the second signature can catch it; a wrong id is reported as
  // such although the right key signed.
  const Case cases[] = {
      {"prehashed", file, good, nullptr},
      {"prehashed, base64", file, base64::encode(good), nullptr},
      {"plain", file, s.sign(file, false), nullptr},
      {"tampered file", file + "!", good, "signature verification failed"},
      {"tampered plain", "x" + file, s.sign(file, false), "signature verification failed"},
      {"wrong key id", file, s.sign(file, true, "t", wrong_id), "signature key id does not match the update public key"},
      {"other key, same id", file, [&] {
         // Copying the id gets this signature past the id comparison, so the refusal must come
         // from the key itself.
         std::memcpy(other.id, s.id, 8);
         return other.sign(file);
       }(), "signature verification failed"},
      {"altered trusted comment", file, replace_line(good, 2, "trusted comment: timestamp:2 file:x"),
       "trusted comment signature verification failed"},
      {"not a signature", file, "hello", "signature is not a minisign signature"},
  };
  for (const auto& c : cases) {
    Status st = minisign::verify(key.value(), c.message, c.signature);
    if (!c.error) EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().chain();
    else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().message(), c.error) << c.name;
    }
  }
  // Neither text holds a full key: the first is empty, and "AAAA" decodes to just three bytes.
  EXPECT_FALSE(minisign::parse_public_key("").ok());
  EXPECT_FALSE(minisign::parse_public_key("untrusted comment: x\nAAAA\n").ok());
}

// A release server on loopback: the manifest and the program file.
class UpdateServer {
 public:
  // Binding happens here, before the thread starts, so the port is known as soon as the object
  // exists. The constructor returns only once the server is running, so a test's first request
  // finds it listening.
  UpdateServer() {
    port_ = srv_.bind_to_any_port("127.0.0.1");
    th_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Stopping makes the listen call return, which lets the join finish. Destroying a thread that is
  // still joinable would end the program.
  ~UpdateServer() {
    srv_.stop();
    th_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  httplib::Server srv_;
  int port_ = 0;
  std::thread th_;
};

class UpdaterFlow : public ::testing::Test {
 public:
  // Leaves every test with version 1.0.0 installed, 2.0.0 offered and correctly signed, and
  // nothing pending. Each test then changes just what it is about.
  void SetUp() override {
    dir_ = stdfs::temp_directory_path() / ("tq-updater-" + random::uuid_v4());
    stdfs::create_directories(dir_);
    target_ = dir_ / "tarnquill";
    ASSERT_TRUE(fs::write_file_atomic(target_, "old program").ok());
    set_pending(std::nullopt);
    cfg_.endpoint = server_.url("/latest.json");
    cfg_.pubkey = base64::encode(signer_.public_file());
    cfg_.current_version = "1.0.0";
    cfg_.install_path = target_;
    // The loopback server speaks plain HTTP, which the updater refuses unless this is set.
    cfg_.allow_plain_http = true;
    // The handler reads the members when a request comes, not when it is registered, so later
    // changes to the status or manifest take effect.
    server_.srv_.Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      res.status = manifest_status_;
      res.set_content(manifest_, "application/json");
    });
    server_.srv_.Get("/tarnquill-2.0.0", [this](const httplib::Request&, httplib::Response& res) {
      res.status = download_status_;
      if (chunked_) {
        res.set_chunked_content_provider("application/octet-stream", [this](size_t, httplib::DataSink& sink) {
          // Sends pieces of 1000 bytes with a shorter last one: 65,547 bytes make 65 full pieces
          // and one of 547. A chunked answer carries no length, so the client cannot know the
          // total beforehand.
          for (size_t i = 0; i < payload_.size(); i += 1000) sink.write(payload_.data() + i, std::min<size_t>(1000, payload_.size() - i));
          sink.done();
          return true;
        });
      } else {
        res.set_content(payload_, "application/octet-stream");
      }
    });
    offer("2.0.0", signed_for("2.0.0"));
  }
  // As the release steps sign: the version in the trusted comment.
  std::string signed_for(const std::string& version) const {
    // Signs payload_ as it stands at this moment, so changing the payload afterwards makes the
    // signature wrong.
    return signer_.sign(payload_, true, "version:" + version + " timestamp:1");
  }
  void TearDown() override {
    set_pending(std::nullopt);
    stdfs::remove_all(dir_);
  }
  // The entry is filed under this machine's platform key, where the updater looks for it. The
  // download address is the same whatever version is offered, so a test can pair any version with
  // any signature.
  void offer(const std::string& version, const std::string& signature) {
    Json m = {{"version", version},
              {"notes", "Better"},
              {"pub_date", "2026-12-01T00:00:00Z"},
              {"platforms", {{platform_key(), {{"url", server_.url("/tarnquill-2.0.0")}, {"signature", base64::encode(signature)}}}}}};
    manifest_ = m.dump();
  }
  // Lists what is left beside the program, so a test can show that no partial download or backup
  // stays behind.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (auto& e : stdfs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    return out;
  }
  // The hooks point back into the fixture: the recording flag is read when the updater asks, and a
  // relaunch is only counted, so the test process is never restarted.
  InstallHooks hooks() {
    InstallHooks h;
    h.events = &events_;
    h.recording_active = [this] { return recording_; };
    h.relaunch = [this] { ++relaunches_; };
    return h;
  }

  UpdateServer server_;
  Signer signer_;
  stdfs::path dir_, target_;
  Config cfg_;
  std::string manifest_;
  std::string payload_ = std::string(64 * 1024, 'p') + "new program";
  int manifest_status_ = 200, download_status_ = 200;
  bool chunked_ = false, recording_ = false;
  int relaunches_ = 0;
  RecordingEventSink events_;
};

TEST_F(UpdaterFlow, CheckThenInstallReplacesTheProgram) {
  auto st = check_command(cfg_);
  ASSERT_TRUE(st.ok()) << st.error().chain();
  EXPECT_EQ(st.value()["version"], "2.0.0");
  EXPECT_EQ(st.value()["pubDate"], "2026-12-01T00:00:00Z");
  ASSERT_TRUE(pending());
  Status in = install_command(cfg_, hooks());
  ASSERT_TRUE(in.ok()) << in.error().chain();
  EXPECT_EQ(fs::read_file(target_).value(), payload_);
  // The file that replaces the program must be one its owner can run, or the relaunch could not
  // start it.
  EXPECT_EQ(stdfs::status(target_).permissions() & stdfs::perms::owner_exec, stdfs::perms::owner_exec);
  EXPECT_EQ(files(), std::vector<std::string>{"tarnquill"});
  EXPECT_EQ(relaunches_, 1);
  EXPECT_FALSE(pending());
  auto evs = events_.events();
  // At least one progress event and the closing one are needed, both for the loop's bounds and for
  // the use of back() below.
  ASSERT_GE(evs.size(), 2u);
  uint64_t last = 0;
  for (size_t i = 0; i + 1 < evs.size(); ++i) {
    EXPECT_EQ(evs[i].first, kProgressEvent);
    // Each event must report more bytes than the one before, starting above zero, and the last
    // must reach the full payload size.
    EXPECT_GT(evs[i].second["downloaded"].get<uint64_t>(), last);
    last = evs[i].second["downloaded"].get<uint64_t>();
    EXPECT_EQ(evs[i].second["total"], payload_.size());
    EXPECT_EQ(evs[i].second["done"], false);
  }
  EXPECT_EQ(last, payload_.size());
  // The closing event carries no byte counts: downloaded returns to 0 and total is null, so a
  // listener must go by done.
  EXPECT_EQ(json::dump(evs.back().second), R"({"downloaded":0,"total":null,"done":true})");
}

TEST_F(UpdaterFlow, ChunkedDownloadHasNoTotal) {
  chunked_ = true;
  // No check comes first: with nothing pending, the install fetches the manifest itself.
  ASSERT_TRUE(install_command(cfg_, hooks()).ok());
  auto evs = events_.events();
  ASSERT_GE(evs.size(), 2u);
  EXPECT_TRUE(evs.front().second["total"].is_null());
  EXPECT_EQ(fs::read_file(target_).value(), payload_);
}

TEST_F(UpdaterFlow, FailuresInstallNothing) {
  struct Case {
    const char* name;
    std::function<void(UpdaterFlow&)> arrange;
    const char* error_part;
    bool keeps_pending;
  };
  // Each row spoils one thing. The tampered download changes the payload after it was signed. The
  // older build has a valid signature for these very bytes, but its signed comment names 1.5.0,
  // which stops an old release being passed off as 2.0.0. The default comment has no version in it
  // at all.
  const Case cases[] = {
      {"tampered download", [](UpdaterFlow& f) { f.payload_ += "x"; }, "signature verification failed", true},
      {"signed by another key", [](UpdaterFlow& f) { Signer o; std::memcpy(o.id, f.signer_.id, 8); f.offer("2.0.0", o.sign(f.payload_, true, "version:2.0.0")); },
       "signature verification failed", true},
      {"an older release's signed build", [](UpdaterFlow& f) { f.offer("2.0.0", f.signed_for("1.5.0")); },
       "signature is for version 1.5.0, not the offered 2.0.0", true},
      {"no version signed", [](UpdaterFlow& f) { f.offer("2.0.0", f.signer_.sign(f.payload_)); },
       "signature names no release version", true},
      {"download 404", [](UpdaterFlow& f) { f.download_status_ = 404; }, "404", true},
      {"recording runs", [](UpdaterFlow& f) { f.recording_ = true; }, "while a recording is running", true},
  };
  for (const auto& c : cases) {
    set_pending(std::nullopt);
    std::string saved = payload_;
    offer("2.0.0", signed_for("2.0.0"));
    // Runs after the fresh offer, so a row can replace the offer or change the payload under it.
    c.arrange(*this);
    // The check still succeeds in every row, because it does not judge the download or its
    // signature; the refusal comes from the install.
    ASSERT_TRUE(check_command(cfg_).ok()) << c.name;
    Status st = install_command(cfg_, hooks());
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_NE(st.error().message().find(c.error_part), std::string::npos) << c.name << ": " << st.error().message();
    EXPECT_EQ(fs::read_file(target_).value(), "old program") << c.name;
    EXPECT_EQ(files(), std::vector<std::string>{"tarnquill"}) << c.name;
    // A refused install keeps the update pending, so it can be tried again without another check.
    EXPECT_EQ(bool(pending()), c.keeps_pending) << c.name;
    // The rows share one fixture, so what a row may have changed is put back before the next.
    payload_ = saved;
    download_status_ = 200;
    recording_ = false;
  }
  EXPECT_EQ(relaunches_, 0);
}

TEST_F(UpdaterFlow, PendingFollowsChecks) {
  ASSERT_TRUE(check_command(cfg_).ok());
  // A failed check keeps the earlier update for the install.
  manifest_status_ = 500;
  auto failed = check_command(cfg_);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().message().find("500"), std::string::npos) << failed.error().message();
  EXPECT_TRUE(pending());
  // No update now: the check answers null and empties it; the install checks again.
  manifest_status_ = 200;
  // The offered version equals the running one, so it is not newer and does not count as an
  // update.
  offer("1.0.0", signed_for("1.0.0"));
  auto none = check_command(cfg_);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none.value().is_null());
  EXPECT_FALSE(pending());
  Status st = install_command(cfg_, hooks());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "already up to date");
}

TEST_F(UpdaterFlow, BadConfigurationIsRefused) {
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
  };
  const Case cases[] = {
      {"plain http endpoint", [](Config& c) { c.allow_plain_http = false; }},
      {"no key", [](Config& c) { c.pubkey = ""; }},
      {"no endpoint", [](Config& c) { c.endpoint = ""; }},
  };
  for (const auto& c : cases) {
    // Each row changes its own copy, so one bad setting is tested at a time. Both commands must
    // refuse it, the install as well as the check.
    Config cfg = cfg_;
    c.change(cfg);
    EXPECT_FALSE(check_command(cfg).ok()) << c.name;
    EXPECT_FALSE(install_command(cfg, hooks()).ok()) << c.name;
  }
  EXPECT_EQ(fs::read_file(target_).value(), "old program");
}

}  // namespace
}  // namespace tq::updater
