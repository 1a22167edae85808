/*
 * Exercises the model downloader and its on-disk cache against an HTTP server running in the same
 * process. The fixture joins that server to a temporary directory, a recording event sink and a
 * meter, so a test can call the downloader and then check the returned path, the file on disk, the
 * emitted events and the metered traffic. Server routes cover plain, chunked, redirected,
 * undersized and stalled bodies. The download registry is reached through free functions rather
 * than the fixture, so entries made by hand must be removed before the registry is expected to be
 * empty.
 */
#include "audio/models.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "audio/catalog.hpp"
#include "core/netmeter.hpp"
#include "support/temp_dir.hpp"

namespace tq::models {
namespace {

using testing::TempDir;
namespace fsys = std::filesystem;

// A loopback model server with the responses the downloader must handle.
class ModelServer {
 public:
  ModelServer() {
    svr_.Get("/exact", [](const httplib::Request&, httplib::Response& res) {
      // Exactly one step long, so the boundary itself must produce a progress event.
      res.set_content(std::string(kProgressStep, 'e'), "application/octet-stream");
    });
    svr_.Get("/small", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(200 * 1024, 's'), "application/octet-stream");
    });
    svr_.Get("/big", [this](const httplib::Request&, httplib::Response& res) {
      // Counts requests so tests can tell a cache hit from a new fetch. A request to /moved ends
      // here too, because it redirects to /big.
      ++hits;
      res.set_content(std::string(600 * 1024, 'b'), "application/octet-stream");
    });
    svr_.Get("/tiny", [this](const httplib::Request&, httplib::Response& res) {
      ++hits;
      res.set_content("<html>oops</html>", "text/html");
    });
    svr_.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
      // The provider is called again with the offset reached so far: six 50 KiB pieces bring it to
      // 300 KiB, and the seventh call ends the body.
      res.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
        if (offset >= 300 * 1024) {
          sink.done();
          return true;
        }
        std::string piece(50 * 1024, 'c');
        return sink.write(piece.data(), piece.size());
      });
    });
    svr_.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/big"); });
    svr_.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      // Promises 1 MiB but delivers 1000 bytes, so the client is left waiting in the middle of a
      // body.
      res.set_content_provider(1 << 20, "application/octet-stream", [this](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset == 0) {
          std::string piece(1000, 'x');
          return sink.write(piece.data(), piece.size());
        }
        // Tells the test that the first bytes are out and the body now hangs. The wait ends when
        // the client disconnects or the destructor sets release.
        stalled = true;
        while (!release && sink.is_writable()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return false;
      });
    });
    svr_.Get(R"(/torvemak/.*)", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(5000, 'w'), "application/octet-stream");
    });
    // Binding comes before the thread starts, so the port is known by the time url() can be
    // called. The loop below then holds the constructor until the server is running.
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    while (!svr_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ModelServer() {
    // Must come before stop and join: a handler still waiting in /stall would otherwise keep the
    // server thread from finishing.
    release = true;
    svr_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int port() const { return port_; }

  std::atomic<int> hits{0};
  std::atomic<bool> stalled{false};
  std::atomic<bool> release{false};

 private:
  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace

// Lets gtest print a failed comparison as JSON. It sits outside the unnamed namespaces because
// argument-dependent lookup, which gtest relies on to find printers, does not search inside them.
void PrintTo(const DownloadProgress& p, std::ostream* os) { *os << json::dump(p.to_json()); }

namespace {

class Downloads : public ::testing::Test {
 protected:
  fsys::path data() const { return dir.path(); }
  // Rebuilds typed events from the recorded JSON so that tests can compare whole values. A null
  // total or error stays an empty optional.
  std::vector<DownloadProgress> events() const {
    std::vector<DownloadProgress> out;
    for (const auto& p : sink.payloads(std::string(kDownloadEvent))) {
      DownloadProgress d;
      d.kind = p["kind"];
      d.model_id = p["model_id"];
      d.bytes = p["bytes"];
      if (!p["total"].is_null()) d.total = p["total"].get<uint64_t>();
      d.done = p["done"];
      if (!p["error"].is_null()) d.error = p["error"].get<std::string>();
      out.push_back(d);
    }
    return out;
  }
  Result<fsys::path> get(const std::string& id, const std::string& path, const std::string& file,
                         const std::string& kind = "whisper") {
    return download(sink, meter, kind, id, server.url(path), file, data());
  }
  // No partial file, no registry entry.
  void expect_clean(const std::string& file) {
    auto tmp = cache_path(data(), file);
    // Replaces just the last extension: model0.en.bin becomes model0.en.partial.
    tmp.replace_extension("partial");
    EXPECT_FALSE(fsys::exists(tmp)) << tmp;
    EXPECT_TRUE(list_active().empty());
  }
  // Needs at least one recorded operation, since back() on an empty container is undefined. The
  // lambda returns the record by value, not a reference into the meter's state.
  netmeter::OpRecord last_op() {
    return meter.with_state([](netmeter::MeterState& s) { return s.ops.back(); });
  }

  TempDir dir;
  RecordingEventSink sink;
  netmeter::Meter meter{std::make_shared<ManualClock>()};
  ModelServer server;
};

TEST_F(Downloads, CompleteBodiesLandUnderTheirNameWithProgressPerStep) {
  struct Case {
    const char* path;
    uint64_t size;
    std::optional<uint64_t> total;
    size_t progress;  // events before the last, one per 256 KiB received
  };
  const Case cases[] = {
      {"/small", 200 * 1024, 200 * 1024, 0},
      {"/exact", kProgressStep, kProgressStep, 1},
      {"/big", 600 * 1024, 600 * 1024, 2},
      {"/chunked", 300 * 1024, std::nullopt, 1},  // no Content-Length: total null throughout
      {"/moved", 600 * 1024, 600 * 1024, 2},      // redirect followed
  };
  int n = 0;
  for (const auto& c : cases) {
    sink.clear();
    // The id is built before n is incremented, so both names carry the same number. A fresh file
    // name per case keeps an earlier download from answering as a cache hit.
    const std::string id = "m" + std::to_string(n), file = "model" + std::to_string(n++) + ".en.bin";
    auto r = get(id, c.path, file);
    ASSERT_TRUE(r.ok()) << c.path << ": " << r.error().chain();
    EXPECT_EQ(*r, cache_path(data(), file));
    EXPECT_EQ(fsys::file_size(*r), c.size) << c.path;
    EXPECT_TRUE(is_cached(data(), file));
    expect_clean(file);
    auto got = events();
    ASSERT_EQ(got.size(), c.progress + 1) << c.path;
    uint64_t last = 0;
    for (size_t i = 0; i < c.progress; ++i) {
      // Reported when a chunk takes the count a whole step past the last report.
      EXPECT_GE(got[i].bytes, last + kProgressStep) << c.path;
      // The 64 KiB allowance covers the chunk that crosses the step. For /big the first report
      // falls in 256 to 320 KiB and the second at least 256 KiB later; a third would need 768 KiB,
      // more than the 600 KiB body.
      EXPECT_LT(got[i].bytes, last + kProgressStep + 64 * 1024) << c.path;
      last = got[i].bytes;
      EXPECT_EQ(got[i], DownloadProgress::progress("whisper", id, got[i].bytes, c.total)) << c.path;
    }
    EXPECT_EQ(got.back(), DownloadProgress::done_ok("whisper", id, c.size, c.total)) << c.path;
    auto op = last_op();
    EXPECT_EQ(netmeter::purpose_name(op.purpose), "model_download");
    EXPECT_EQ(op.host, "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_TRUE(op.done);
    EXPECT_EQ(op.recv, c.size);
  }
  EXPECT_EQ(json::dump(DownloadProgress::progress("llm", "q", 5, std::nullopt).to_json()),
            R"({"kind":"llm","model_id":"q","bytes":5,"total":null,"done":false,"error":null})");
}

TEST_F(Downloads, CachedFilesAreNotFetchedAgainButTinyOnesAre) {
  auto first = get("big", "/big", "big.bin");
  ASSERT_TRUE(first.ok());
  sink.clear();
  ASSERT_TRUE(get("big", "/big", "big.bin").ok());
  EXPECT_EQ(server.hits, 1);
  // A cache hit emits a single done event with the file's size but no total, and no progress
  // events.
  EXPECT_EQ(events(), std::vector<DownloadProgress>{DownloadProgress::done_ok("whisper", "big", 600 * 1024, std::nullopt)});

  ASSERT_TRUE(get("tiny", "/tiny", "tiny.bin").ok());  // an error page with a success status
  EXPECT_FALSE(is_cached(data(), "tiny.bin"));
  EXPECT_EQ(cached_size(data(), "tiny.bin"), 17u);
  ASSERT_TRUE(get("tiny", "/tiny", "tiny.bin").ok());
  // One request for /big plus two for /tiny. The 17-byte file exists, as cached_size shows, yet
  // is_cached rejects it.
  EXPECT_EQ(server.hits, 3);  // counted as absent, so downloaded again
}

TEST_F(Downloads, FailuresLeaveNothingBehind) {
  // An older partial file is truncated or removed, never kept.
  fsys::create_directories(data() / "models");
  // The temporary stream closes at the end of this statement, so the stale bytes are on disk
  // before the download starts.
  std::ofstream(data() / "models" / "gone.partial") << "stale";

  auto r = get("gone", "/missing", "gone.bin");
  ASSERT_FALSE(r.ok());
  const std::string msg = "download " + server.url("/missing") + " HTTP 404 Not Found";
  EXPECT_EQ(r.error().message(), msg);
  EXPECT_FALSE(fsys::exists(cache_path(data(), "gone.bin")));
  expect_clean("gone.bin");
  EXPECT_EQ(events(), std::vector<DownloadProgress>{DownloadProgress::done_err("whisper", "gone", msg)});
  EXPECT_TRUE(last_op().done);
  EXPECT_EQ(last_op().recv, std::nullopt);

  sink.clear();
  // Calls download directly because get() can only build URLs on the test server. Nothing is
  // expected to listen on port 1.
  auto refused = download(sink, meter, "whisper", "down", "http://127.0.0.1:1/x", "down.bin", data());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "download request failed");
  EXPECT_EQ(events().back().error, "download request failed");
  expect_clean("down.bin");

  EXPECT_EQ(get("bad", "/big", "../escape.bin").error().message(), "invalid model file name \"../escape.bin\"");
}

TEST_F(Downloads, OneDownloadPerKindAndIdAndCancelWorksOnAStalledBody) {
  // Registering by hand imitates a running download. The duplicate is then turned away before it
  // emits an event.
  ASSERT_TRUE(register_download("whisper", "busy", std::nullopt));
  auto dup = get("busy", "/big", "busy.bin");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().message(), "download already in progress for busy");
  EXPECT_TRUE(events().empty());
  ASSERT_TRUE(get("busy", "/big", "busy.bin", "llm").ok());  // another kind is another download
  // Still taken: the finished llm download removed its own entry, not the whisper one with the
  // same id.
  EXPECT_FALSE(register_download("whisper", "busy", std::nullopt));
  // Without this the later checks for one active entry, and then for none, would fail.
  unregister("whisper", "busy");

  std::optional<Result<fsys::path>> result;
  std::thread t([&] { result = get("stall", "/stall", "stall.bin"); });
  // Waits up to 5 seconds (500 × 10 ms) for the body to hang, so that cancel arrives in the middle
  // of a transfer.
  for (int i = 0; i < 500 && !server.stalled; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(server.stalled);
  auto active = list_active();
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].model_id, "stall");
  EXPECT_FALSE(active[0].done);
  cancel("whisper", "stall");
  cancel("whisper", "nothing-here");  // no entry: no effect
  t.join();
  ASSERT_TRUE(result && !result->ok());
  EXPECT_EQ(result->error().message(), "canceled");
  EXPECT_FALSE(fsys::exists(cache_path(data(), "stall.bin")));
  expect_clean("stall.bin");
  EXPECT_EQ(events().back(), DownloadProgress::done_err("whisper", "stall", "canceled"));
}

TEST_F(Downloads, CatalogueHostsPointAtTheServer) {
  setenv("TARNQUILL_MODEL_HOST", ("http://127.0.0.1:" + std::to_string(server.port())).c_str(), 1);
  auto opt = catalog::whisper_by_id("ggml-small.en");
  // The override is needed during the lookup alone, as opt already holds the URL. Unsetting it
  // before the assertion keeps a failure from leaking it into other tests.
  unsetenv("TARNQUILL_MODEL_HOST");
  ASSERT_TRUE(opt);
  auto r = download(sink, meter, "whisper", opt->id, opt->url, opt->file, data());
  ASSERT_TRUE(r.ok()) << r.error().chain();
  EXPECT_EQ(r->filename(), "ggml-small.en.bin");
  EXPECT_EQ(fsys::file_size(*r), 5000u);
}

TEST(ModelCache, PathsSizesAndDeletes) {
  TempDir dir;
  EXPECT_EQ(cache_path("/d", "ggml-small.en.bin"), fsys::path("/d/models/ggml-small.en.bin"));
  EXPECT_FALSE(cached_size(dir.path(), "none.bin"));
  EXPECT_TRUE(delete_cached(dir.path(), "none.bin").ok());
  fsys::create_directories(dir.path() / "models");
  std::ofstream(dir.path() / "models" / "edge.bin") << std::string(1024, 'x');
  EXPECT_FALSE(is_cached(dir.path(), "edge.bin"));  // 1,024 bytes is not enough
  // Appending brings the file to 1,025 bytes, the smallest size that counts as cached.
  std::ofstream(dir.path() / "models" / "edge.bin", std::ios::app) << "x";
  EXPECT_TRUE(is_cached(dir.path(), "edge.bin"));
  EXPECT_TRUE(delete_cached(dir.path(), "edge.bin").ok());
  EXPECT_FALSE(fsys::exists(dir.path() / "models" / "edge.bin"));
  // A directory with something in it makes the delete fail, unlike a missing file, which counts as
  // success.
  fsys::create_directories(dir.path() / "models" / "dir.bin" / "inner");
  auto r = delete_cached(dir.path(), "dir.bin");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "delete \"" + (dir.path() / "models" / "dir.bin").string() + "\"");
}

}  // namespace
}  // namespace tq::models
