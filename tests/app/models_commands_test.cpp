// Model commands end to end through the real executable's loopback transport, against a
// download server of the test's own; resolution, the custom-model probe and the prewarm in
// process.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "app/commands/models.hpp"
#include "app/lib.hpp"
#include "app_fixture.hpp"
#include "ipc_client.hpp"
#include "audio/catalog.hpp"
#include "audio/models.hpp"
#include "support/env_var.hpp"
#include "support/growing_tracks.hpp"
#include "util/fs.hpp"

namespace tq::test {
namespace {

namespace stdfs = std::filesystem;
using testing::eventually;

void put_file(const stdfs::path& p, size_t bytes = 4096) {
  stdfs::create_directories(p.parent_path());
  ASSERT_TRUE(fs::write_file_atomic(p, std::string(bytes, 'x')).ok());
}

// Serves any path with a body of its own; one path can be made to stall until cancelled.
class DownloadServer {
 public:
  // Set from a server thread and polled by the test, hence atomic. It tells the test that a
  // transfer is under way, not merely requested.
  std::atomic<bool> stall_started{false};
  std::atomic<bool> stall{false};
  std::string stall_path;  // set before the first request

  DownloadServer() {
    // The request is counted before the stall check, so a stalled download counts as a hit too.
    svr_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> lk(mu_);
        ++hits_[req.path];
      }
      if (stall && req.path == stall_path) {
        // Announces 16 MiB but delivers 300 KiB at a time with a 200 ms pause before each piece
        // after the first. That makes about 55 pieces and 11 seconds, ample time to cancel, and
        // still an end if nobody does.
        res.set_content_provider(1 << 24, "application/octet-stream",
                                 [this](size_t offset, size_t, httplib::DataSink& sink) {
                                   std::string piece(300 * 1024, 's');
                                   // An offset above zero means the first piece has already been
                                   // handed over, so the flag is raised only once data has flowed.
                                   if (offset > 0) {
                                     stall_started = true;
                                     std::this_thread::sleep_for(std::chrono::milliseconds(200));
                                   }
                                   // The write fails once the client has hung up, which ends the
                                   // transfer early.
                                   return sink.write(piece.data(), piece.size());
                                 });
        return;
      }
      res.set_content(std::string(8192, 'm'), "application/octet-stream");
    });
    // The system picks a free port, so parallel runs do not collide. The constructor then waits
    // until the server is running, so base() can be used at once.
    port_ = svr_.bind_to_any_port("127.0.0.1");
    th_ = std::thread([this] { svr_.listen_after_bind(); });
    while (!svr_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~DownloadServer() {
    // Stop comes before join, because the thread sits in the listen call until the server is
    // stopped.
    svr_.stop();
    th_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Asking about a path never requested adds it with a count of 0, which leaves total() unchanged.
  int hits(const std::string& path) {
    std::lock_guard<std::mutex> lk(mu_);
    return hits_[path];
  }
  int total() {
    std::lock_guard<std::mutex> lk(mu_);
    int n = 0;
    for (auto& [p, h] : hits_) n += h;
    return n;
  }

 private:
  httplib::Server svr_;
  int port_ = 0;
  std::thread th_;
  std::mutex mu_;
  std::map<std::string, int> hits_;
};

std::string path_of(const std::string& url) { return url.substr(url.find('/', url.find("//") + 2)); }

// `tarnquill --serve` with both model hosts pointed where the test says, and its event stream.
struct Served : IpcClient {
  TempHome home;
  Process proc;
  ServingLine line;
  std::thread reader;
  std::atomic<bool> open{false}, stop{false};
  std::mutex mu;
  std::vector<Json> events;

  Served(const std::string& model_host, const std::string& release_host,
         const std::function<void(const TempHome&)>& prepare = {}) {
    // Runs before the child starts, so the files it places are there from the child's first look
    // at its cache.
    if (prepare) prepare(home);
    // Both variables must still be in scope when the process is started below, since a child takes
    // its environment at that moment.
    testing::EnvVar m(std::string(catalog::kModelHostEnv), model_host.c_str()),
        r(std::string(catalog::kReleaseHostEnv), release_host.c_str());
    EXPECT_TRUE(proc.start({"--serve"}));
    // The child prints a line with its port and token once it serves; reading it both waits for
    // startup and supplies what the requests need.
    auto l = parse_serving(proc.read_line());
    EXPECT_TRUE(l);
    if (l) line = *l;
    connect(line, 60);
    // The event request stays open for as long as the child lives, so it gets a thread and an HTTP
    // client of its own.
    reader = std::thread([this] {
      httplib::Client c("127.0.0.1", line.port);
      std::string buf;
      c.Get(("/events?token=" + line.token).c_str(), [&](const char* d, size_t n) {
        open = true;
        buf.append(d, n);
        // Network chunks need not line up with events. Text gathers in the buffer, each part up to
        // a blank line is taken as one event and erased, and an incomplete tail waits for the next
        // chunk.
        for (size_t at; (at = buf.find("\n\n")) != std::string::npos; buf.erase(0, at + 2)) {
          auto data = buf.find("data: ");
          // Makes sure the marker belongs to this event and not a later one; when there is none,
          // the search result is larger than any position and the event is skipped.
          if (data < at) {
            std::lock_guard<std::mutex> lk(mu);
            // The 6 is the length of "data: ". Parsing is told not to throw, so malformed text
            // becomes a discarded value, which downloads() filters out as not being an object.
            events.push_back(Json::parse(buf.substr(data + 6, at - data - 6), nullptr, false));
          }
        }
        // Checked only when data arrives, so the flag alone cannot end a quiet stream; the
        // destructor kills the child for that.
        return !stop;
      });
    });
    // Waits up to 5 seconds for the first bytes of the stream, so events caused by a test's first
    // command are not missed.
    for (int i = 0; i < 500 && !open; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~Served() {
    stop = true;
    // The check on the pid matters because kill with 0 or a negative number signals a whole group
    // of processes. The join below returns once the broken connection has ended the reader's
    // request.
    if (proc.pid > 0) kill(proc.pid, SIGKILL);  // ends the event stream
    reader.join();
  }
  // Returns a copy made under the lock, since the reader thread may be appending at the same time.
  std::vector<Json> downloads() {
    std::lock_guard<std::mutex> lk(mu);
    std::vector<Json> out;
    for (const auto& e : events)
      if (e.is_object() && e.value("event", "") == "whisper://download") out.push_back(e["payload"]);
    return out;
  }
  stdfs::path cached(const std::string& file) const { return models::cache_path(home.data(), file); }
};

const Json kIdle = Json{{"kind", "idle"}};

TEST(ModelCommands, SpeakerModelsCachedOrUnreachable) {
  DownloadServer server;
  const auto seg = catalog::speaker_models();
  {
    Served s(server.base(), server.base(), [](const TempHome& h) {
      put_file(models::cache_path(h.data(), "segmentation-3.0.onnx"));
      put_file(models::cache_path(h.data(), "voxceleb_ECAPA512_LM.onnx"));
    });
    // Having the files in the cache is not enough: the state stays idle until a prepare has run.
    EXPECT_EQ(s.value("diarizer_state"), kIdle);
    EXPECT_EQ(s.value("diarizer_prepare"), nullptr);
    EXPECT_EQ(s.value("diarizer_state")["kind"], "ready");
    EXPECT_EQ(server.total(), 0) << "cached files are not requested";
    // Events arrive on a separate connection and may lag behind the command's answer, so they are
    // awaited. The exact count is checked afterwards to catch extra ones.
    ASSERT_TRUE(eventually([&] { return s.downloads().size() >= 2; }, 5.0));
    auto d = s.downloads();
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0]["model_id"], "pyannote-segmentation-3.0");
    EXPECT_EQ(d[1]["model_id"], "wespeaker-ecapa512-lm");
    for (const auto& e : d) {
      EXPECT_EQ(e["done"], true);
      EXPECT_EQ(e["kind"], "diarization");
    }
  }
  // The release host is down: the first download fails, the second is never asked for.
  Served s(server.base(), "http://127.0.0.1:1");
  // Nothing is expected to listen on port 1, so the connection is refused quickly. The
  // segmentation model comes first and from the release host, and its failure ends the whole
  // prepare.
  EXPECT_EQ(s.error("diarizer_prepare"), "download request failed");
  EXPECT_EQ(s.value("diarizer_state")["kind"], "downloading");
  EXPECT_EQ(server.hits("/Wespeaker/wespeaker-ecapa-tdnn512-LM/resolve/main/voxceleb_ECAPA512_LM.onnx"), 0);
  // This server plays the model host and is up, so a total of 0 shows that the second model was
  // not even tried.
  EXPECT_EQ(server.total(), 0);
}

TEST(ModelCommands, InstalledListsCancelAndUnknownIds) {
  DownloadServer server;
  const auto small = *catalog::whisper_by_id("ggml-small");
  Served s(server.base(), server.base());
  // Taken from the catalog entry, so the stall follows the model's address if that changes.
  server.stall_path = path_of(small.url);
  server.stall = true;
  EXPECT_EQ(s.value("list_installed_models"), Json::parse(R"({"whisper":[],"llm":[]})"));
  EXPECT_EQ(s.value("list_active_downloads"), Json::array());
  // Cancelling when no download is running succeeds with null.
  EXPECT_EQ(s.value("download_cancel", {{"kind", "whisper"}, {"modelId", "ggml-small"}}), nullptr) << "nothing running";

  EXPECT_EQ(s.error("transcriber_prepare", {{"modelId", "ggml-nope"}}), "unknown whisper model ggml-nope");
  EXPECT_EQ(s.value("transcriber_state"), kIdle) << "an unknown id changes nothing";

  // A running download, then cancelled.
  auto prepared = std::async(std::launch::async, [&] {
    httplib::Client c("127.0.0.1", s.line.port);
    c.set_read_timeout(60, 0);
    auto r = c.Post("/ipc/transcriber_prepare", {{"X-IPC-Token", s.line.token}}, R"({"modelId":"ggml-small"})",
                    "application/json");
    return r ? Json::parse(r->body) : Json();
  });
  // Cancelling earlier might come before the download is registered; by now at least one piece has
  // been sent.
  ASSERT_TRUE(eventually([&] { return server.stall_started.load(); }, 10.0));
  Json active = s.value("list_active_downloads");
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0]["model_id"], "ggml-small");
  EXPECT_EQ(s.value("transcriber_state")["kind"], "downloading");
  EXPECT_EQ(s.value("download_cancel", {{"kind", "whisper"}, {"modelId", "ggml-small"}}), nullptr);
  // The limit turns a cancel that does not take effect into a failed assertion.
  ASSERT_EQ(prepared.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(prepared.get(), Json::parse(R"({"ok":false,"error":"canceled"})"));
  // Nothing is left under the final name, so a partial file cannot pass for an installed model.
  EXPECT_FALSE(stdfs::exists(s.cached(small.file)));
  EXPECT_EQ(s.value("transcriber_state")["kind"], "downloading") << "a failure leaves the state as it was";

  // A second attempt fetches the whole file.
  server.stall = false;
  EXPECT_EQ(s.value("transcriber_prepare", {{"modelId", "ggml-small"}}), nullptr);
  EXPECT_EQ(s.value("transcriber_state")["kind"], "ready");
  // The size is exactly the server's ordinary 8192-byte body, so none of the stalled attempt's
  // data has found its way into the file.
  EXPECT_EQ(s.value("list_installed_models")["whisper"],
            Json::parse(R"([{"model_id":"ggml-small","size_bytes":8192}])"));
}

TEST(ModelCommands, Uninstall) {
  DownloadServer server;
  Served s(server.base(), server.base(), [](const TempHome& h) {
    for (const char* f : {"ggml-small.bin", "ggml-medium.bin", "segmentation-3.0.onnx",
                          "Llama-3.2-1B-Instruct-Q4_K_M.gguf"})
      put_file(models::cache_path(h.data(), f));
  });
  // Loads the cached file and makes the transcriber ready, the starting point for the state column
  // of the table.
  EXPECT_EQ(s.value("transcriber_prepare", {{"modelId", "ggml-small"}}), nullptr);
  struct Case {
    const char* kind;
    const char* id;
    const char* error;  // null: succeeds
    const char* gone;   // the file deleted
    const char* state;  // the transcriber's readiness afterwards
  };
  // The cases run in order against one child, so each builds on the deletions before it. Kinds are
  // case-sensitive, a known model that is absent succeeds, and speaker models are removed under
  // "whisper". The transcriber falls back to idle only when the model it has prepared is the one
  // deleted, which is why that case comes last.
  const Case cases[] = {
      {"WHISPER", "ggml-small", "unknown model kind WHISPER", nullptr, "ready"},
      {"llm", "nope", "unknown llm model nope", nullptr, "ready"},
      {"whisper", "nope", "unknown whisper model nope", nullptr, "ready"},
      {"whisper", "ggml-large-v3", nullptr, nullptr, "ready"},  // never downloaded
      {"whisper", "ggml-medium", nullptr, "ggml-medium.bin", "ready"},
      {"whisper", "pyannote-segmentation-3.0", nullptr, "segmentation-3.0.onnx", "ready"},
      {"llm", "llama-3.2-1b-q4", nullptr, "Llama-3.2-1B-Instruct-Q4_K_M.gguf", "ready"},
      {"whisper", "ggml-small", nullptr, "ggml-small.bin", "idle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.id);
    Json args = {{"kind", c.kind}, {"modelId", c.id}};
    if (c.error) EXPECT_EQ(s.error("uninstall_model", args), c.error);
    else EXPECT_EQ(s.value("uninstall_model", args), nullptr);
    if (c.gone) { EXPECT_FALSE(stdfs::exists(s.cached(c.gone))); }
    EXPECT_EQ(s.value("transcriber_state")["kind"], c.state);
  }
  // A model file was deleted, but the language model was never prepared and so is still idle.
  EXPECT_EQ(s.value("llm_state"), kIdle);
}

// In process: the state's services carry a stand-in runner.
struct InProcess : ::testing::Test {
  TempHome home;
  app::QueueMainThread main;
  std::unique_ptr<app::App> app;
  // Lookups in call() use this registry; the app itself is given an empty one, because no command
  // goes through its dispatcher here.
  commands::Registry registry = commands::build_registry();
  std::vector<app::LlmRequest> probes;
  Result<std::string> probe_answer = std::string("x");

  void SetUp() override {
    app::Services sv;
    // Captures the fixture by pointer, so a change to probe_answer during a test affects the next
    // probe.
    sv.llm = [this](const app::LlmRequest& r) {
      probes.push_back(r);
      return probe_answer;
    };
    app = std::make_unique<app::App>(main, commands::Registry{});
    app->manage(app::AppState::build(db::Db::open((home.root / "q.sqlite").string()).value(), sv));
  }
  // Checks that the arguments decode, then runs the body directly on the test's thread, so its
  // effects are visible as soon as it returns. Command names must exist in the registry.
  commands::Outcome call(const std::string& name, const Json& args) {
    const commands::Command* cmd = registry.find(name);
    EXPECT_TRUE(cmd);
    EXPECT_TRUE(commands::decode_args(*cmd, args).ok());
    commands::Ctx ctx{*app->state(), *app};
    return cmd->body(ctx, commands::Args(args));
  }
  void cache(const std::string& file) { put_file(models::cache_path(home.data(), file)); }
};

TEST_F(InProcess, CustomModelChecksAndProbe) {
  // The folder carries the right extension so that only the check for a regular file can reject
  // it, and the capitals in "Model.GGUF" show that the extension is compared without regard to
  // case.
  const stdfs::path dir = home.root / "dir.gguf", caps = home.root / "Model.GGUF", txt = home.root / "model.txt";
  stdfs::create_directories(dir);
  put_file(caps);
  put_file(txt);
  struct Case {
    std::string path, tmpl, error;  // error empty: accepted
  };
  const std::string tail = ". Check it's a valid GGUF and the template matches.";
  // The order of the checks is visible here: with a missing file and the bad template "llama-3",
  // the answer is about the template. Then come existence, file type and extension. Template names
  // are trimmed and matched in any case.
  const Case cases[] = {
      {caps.string(), "  ChatML ", ""},
      {caps.string(), "LLAMA3", ""},
      {"/nowhere/x.gguf", "llama-3", R"(unknown chat template "llama-3"; expected "llama3" or "chatml")"},
      {"/nowhere/x.gguf", "chatml", "File not found: /nowhere/x.gguf"},
      {dir.string(), "chatml", "Not a file: " + dir.string()},
      {txt.string(), "chatml", "Not a .gguf file: " + txt.string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.tmpl);
    const size_t before = probes.size();
    auto o = call("llm_prepare_custom", {{"path", c.path}, {"template", c.tmpl}});
    EXPECT_EQ(o.ok, c.error.empty()) << o.value.dump();
    if (!c.error.empty()) {
      EXPECT_EQ(o.value, c.error);
      EXPECT_EQ(probes.size(), before) << "no probe after a failed check";
    }
  }
  // One probe for each of the two accepted cases. The runner receives the canonical names "ChatML"
  // and "Llama3", whatever spelling came in.
  ASSERT_EQ(probes.size(), 2u);
  EXPECT_EQ(probes[0].model, caps);
  EXPECT_EQ(probes[0].template_name, "ChatML");
  EXPECT_EQ(probes[1].template_name, "Llama3");
  EXPECT_EQ(probes[0].system, "");
  EXPECT_EQ(probes[0].user, "ok");
  // One token is the smallest useful request: it proves that the model loads and generates, at
  // little cost.
  EXPECT_EQ(probes[0].max_tokens, 1u);
  EXPECT_EQ(probes[0].max_ctx, 8192u);
  EXPECT_EQ(probes[0].deadline_ms, std::nullopt);

  probe_answer = make_error("bad magic");
  auto o = call("llm_prepare_custom", {{"path", caps.string()}, {"template", "chatml"}});
  EXPECT_FALSE(o.ok);
  // The runner's own message is placed between a fixed opening and a hint on what to check.
  EXPECT_EQ(o.value, "Failed to load model: bad magic" + tail);
}

TEST_F(InProcess, Resolution) {
  // With an empty cache there is nothing to fall back to, so the result is empty.
  EXPECT_EQ(commands::resolve_ondisk_llm(std::nullopt, std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(call("llm_state", Json::object()).value, kIdle);
  cache("Llama-3.2-3B-Instruct-Q4_K_M.gguf");
  cache("Qwen2.5-14B-Instruct-Q4_K_M.gguf");
  // The last number is the context size. It comes with the catalog entry, 16384 here and 32768 for
  // the next, while a custom file gets 8192.
  const auto llama3b = commands::ResolvedLlm{models::cache_path(home.data(), "Llama-3.2-3B-Instruct-Q4_K_M.gguf"),
                                             "Llama3", 16384};
  const auto qwen14 = commands::ResolvedLlm{models::cache_path(home.data(), "Qwen2.5-14B-Instruct-Q4_K_M.gguf"),
                                            "ChatML", 32768};
  const stdfs::path own = home.root / "own.gguf";
  put_file(own);
  struct Case {
    std::optional<std::string> id, path, tmpl;
    commands::ResolvedLlm want;
    const char* log;  // a line the resolution must write
  };
  // A usable custom path wins over the model id and defaults to the "Llama3" template. Otherwise a
  // downloaded id is used, and failing that the first cached model. Ids, paths and templates are
  // trimmed. An unusable custom model is not fatal: it writes a log line and falls back to the
  // catalog.
  const Case cases[] = {
      {"qwen2.5-7b-q4", std::nullopt, std::nullopt, llama3b, nullptr},  // not downloaded: the first cached
      {" qwen2.5-14b-q4 ", std::nullopt, std::nullopt, qwen14, nullptr},
      {std::nullopt, std::nullopt, std::nullopt, llama3b, nullptr},
      {"qwen2.5-14b-q4", "   ", std::nullopt, qwen14, nullptr},  // a blank path is none
      {"qwen2.5-14b-q4", own.string(), std::nullopt, {own, "Llama3", 8192}, nullptr},
      {"qwen2.5-14b-q4", " " + own.string() + " ", " ChatML", {own, "ChatML", 8192}, nullptr},
      {std::nullopt, own.string(), "Mistral", llama3b,
       R"([llm] custom model not usable, falling back to catalog: unknown chat template "mistral")"},
      {std::nullopt, "/no/such.gguf", "chatml", llama3b,
       "[llm] custom model not usable, falling back to catalog: File not found: /no/such.gguf"},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    auto got = commands::resolve_ondisk_llm(c.id, c.path, c.tmpl);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.want) << c.id.value_or("-") << " " << c.path.value_or("-");
    // Cases without an expected line must stay silent, so choosing another cached model is not
    // logged.
    if (c.log) EXPECT_NE(log.find(c.log), std::string::npos) << log;
    else EXPECT_EQ(log, "");
  }
  EXPECT_EQ(commands::resolve_ondisk_llm_model(), llama3b);
  // With models on disk the state reports ready, though it was idle at the top of the test and
  // nothing has been loaded.
  EXPECT_EQ(call("llm_state", Json::object()).value["kind"], "ready");
}

// Standard error into a file for a while, so a detached thread's line can be waited for.
struct StderrToFile {
  stdfs::path file;
  int saved = -1;
  // Flushing first keeps earlier buffered text out of the file. The original descriptor is
  // duplicated so it can be restored, and the opened file can be closed straight away because
  // descriptor 2 now refers to it as well.
  explicit StderrToFile(stdfs::path f) : file(std::move(f)) {
    fflush(stderr);
    saved = dup(2);
    FILE* out = fopen(file.c_str(), "w");
    dup2(fileno(out), 2);
    fclose(out);
  }
  ~StderrToFile() {
    // Flushed before the switch back, so text still in the buffer lands in the file and not on the
    // real standard error.
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
  }
  // An unreadable file yields an empty string, which lets callers poll without handling errors.
  std::string text() const {
    auto r = fs::read_file(file);
    return r ? *r : std::string();
  }
};

TEST_F(InProcess, Prewarm) {
  const std::string line = "[pipeline] llm prewarm: 0 MB in ";
  {
    StderrToFile err(home.root / "err1");
    commands::prewarm_llm_model(std::nullopt);
    // The absence of a line can only be judged after giving a wrongly started thread some time to
    // write one.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(err.text().find(line), std::string::npos) << "nothing cached: no thread, no line";
  }
  cache("Llama-3.2-3B-Instruct-Q4_K_M.gguf");
  cache("Qwen2.5-7B-Instruct-Q4_K_M.gguf");
  const stdfs::path txt = home.root / "mine.txt";
  put_file(txt);
  // A blank path and a file without the .gguf extension are both unusable as custom models, so the
  // first cached catalog model is read instead. Each round reopens the log file for writing, which
  // empties it, so the first round's line cannot satisfy the second.
  for (const std::optional<std::string>& custom : {std::optional<std::string>("  "), std::optional(txt.string())}) {
    StderrToFile err(home.root / "err2");
    commands::prewarm_llm_model(custom);
    // The line comes from a detached thread, so it is polled for up to 5 seconds.
    EXPECT_TRUE(eventually([&] { return err.text().find(line) != std::string::npos; }, 5.0));
    EXPECT_NE(err.text().find("(Llama-3.2-3B-Instruct-Q4_K_M.gguf)"), std::string::npos) << err.text();
  }

  // Whole MiB, rounded down: 4,700,000,000 bytes are 4482 MB.
  const stdfs::path big = home.root / "big.gguf";
  {
    std::ofstream(big).close();
    // Extending an empty file normally leaves a hole, so the size is real to a reader while little
    // disk space is taken.
    stdfs::resize_file(big, 4'700'000'000ull);
  }
  ::testing::internal::CaptureStderr();
  // This variant reads on the calling thread, so a plain capture around it is enough.
  commands::prewarm_llm_read(big);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.rfind("[pipeline] llm prewarm: 4482 MB in ", 0), 0u) << log;
  EXPECT_NE(log.find("s (big.gguf)\n"), std::string::npos) << log;
  ::testing::internal::CaptureStderr();
  // A file that cannot be opened is passed over without a log line.
  commands::prewarm_llm_read(home.root / "absent.gguf");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace tq::test
