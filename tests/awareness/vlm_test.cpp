/*
 * Checks how people's names are read from images by a child process: parsing of its answers, the
 * rule for when a ringed tile is read again, staging of the PNG as a temp file, and whole runs
 * with their failures. The parsing and tracking tests need no files or processes. The fixture
 * tests point TMPDIR at a directory of their own, steer the child through environment variables,
 * and then look at what it left: lines in a log, files in the temp directory, children not yet
 * reaped. The environment belongs to the whole process, so these tests must not run on parallel
 * threads.
 */
#include "awareness/vlm.hpp"

#include <gtest/gtest.h>
#include "support/temp_dir.hpp"
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <fstream>

#include "platform/child.hpp"
#include "util/random.hpp"

namespace tq::vlm {
namespace {

namespace stdfs = std::filesystem;

TEST(VlmParse, RosterAnswers) {
  struct Case {
    const char* answer;
    std::vector<std::string> names;
  };
  // Newlines, commas and semicolons all split names, and NONE is dropped even beside real names. A
  // list marker and a trailing "(Host)" are cut off. Repeats are matched without regard to case
  // and the first spelling stays.
  const Case cases[] = {
      {"Ana Lima\nBo Chen, Cy Diaz; NONE", {"Ana Lima", "Bo Chen", "Cy Diaz"}},
      {"1. Ana Lima\n2) Bo Chen\n- Cy Diaz\n* Dee Dee (Host)\n\xe2\x80\xa2 Eve\n\xe2\x80\xa2\tFay", {"Ana Lima", "Bo Chen", "Cy Diaz", "Dee Dee", "Eve", "Fay"}},
      {"1.Ana", {}},  // no blank after the number: not a marker, and not a name as it stands
      {"ana lima\nAna Lima", {"ana lima"}},
      {"none", {}},
      {"  \n ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_roster_answer(c.answer), c.names) << c.answer;
}

TEST(VlmParse, OverlapAndRingTracker) {
  // With rects as x, y, width, height, the shared area over the union is 0.5 here and 0.5 / 1.5,
  // about 0.33, in the next pair. Touching is therefore not enough, and two empty rects never
  // overlap.
  EXPECT_TRUE(rects_overlap({0, 0, 1, 1}, {0, 0, 1, 0.5f}));
  EXPECT_FALSE(rects_overlap({0, 0, 1, 1}, {0.5f, 0, 1, 1}));
  EXPECT_FALSE(rects_overlap({0, 0, 0, 0}, {0, 0, 0, 0}));

  const vision::Rect ring{0.1f, 0.1f, 0.2f, 0.2f}, moved{0.6f, 0.6f, 0.2f, 0.2f};
  RingTracker t;
  EXPECT_TRUE(t.should_read(ring, 0));
  t.record(ring, "Ana", 1000);
  EXPECT_TRUE(t.should_read(ring, 1500)) << "one read is not settled";
  t.record(ring, "ANA", 2000);
  // Two reads agreeing without regard to case settle the name. The last was at 2000, so 61'999 is
  // 59,999 ms later and still quiet, while 62'000 reaches the full 60,000.
  EXPECT_FALSE(t.should_read(ring, 61'999));
  EXPECT_TRUE(t.should_read(ring, 62'000));
  EXPECT_TRUE(t.should_read(moved, 3000)) << "the ring moved to another tile";
  t.record(ring, std::nullopt, 3000);
  EXPECT_TRUE(t.should_read(ring, 3100)) << "a read without a name";
  t.record(moved, "Bo", 4000);
  t.record(moved, "Bo", 5000);
  EXPECT_FALSE(t.should_read(moved, 6000)) << "a move clears the old reads";
}

class Pexorin : public ::testing::Test {
 protected:
  void SetUp() override {
    // Writing to a pipe whose reader has exited raises SIGPIPE, which by default would end the
    // whole test program.
    platform::ignore_sigpipe();
    for (const char* v : {"PEXORIN_ROSTER", "PEXORIN_TILE", "PEXORIN_STDERR", "PEXORIN_SLEEP_MS", "PEXORIN_EXIT"})
      ::unsetenv(v);
    // This creates root as well, which the log and the two model files need.
    stdfs::create_directories(tmp);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    ::setenv("PEXORIN_LOG", (root / "log").c_str(), 1);
    std::ofstream(model) << "m";
    std::ofstream(projector) << "p";
  }
  void TearDown() override {
    ::unsetenv("TMPDIR");
    std::error_code ec;
    stdfs::remove_all(root, ec);
  }
  bool tmp_empty() { return stdfs::is_empty(tmp); }
  // A log that does not exist yet yields no lines, so the count is 0.
  size_t runs() {
    std::ifstream in(root / "log");
    size_t n = 0;
    for (std::string l; std::getline(in, l);) ++n;
    return n;
  }

  // Members are initialised in declaration order, so root must stay above the paths built from it.
  const stdfs::path root = stdfs::path(::testing::TempDir()) / ("pexorin-" + random::uuid_v4());
  const stdfs::path tmp = root / "tmp";
  const stdfs::path model = root / "Qwen2-VL-2B-Instruct-Q4_K_M.gguf";
  const stdfs::path projector = root / "mmproj-Qwen2-VL-2B-Instruct-f16.gguf";
  const std::vector<uint8_t> png{0x89, 'P', 'N', 'G'};
};

TEST_F(Pexorin, StagedImagesArePrivateAndUnique) {
  auto a = stage_temp_image(png);
  auto b = stage_temp_image(png);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->path(), b->path());
  const std::string name = a->path().filename().string();
  ASSERT_EQ(name.size(), std::string("tarnquill-vlm-0123456789abcdef.png").size());
  EXPECT_EQ(name.rfind("tarnquill-vlm-", 0), 0u);
  // The prefix takes 14 characters and 16 lowercase hex digits follow, so the first other
  // character is the dot at 30.
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 14), 30u);
  struct stat st {};
  ASSERT_EQ(::stat(a->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 4);
  { TempImage gone = std::move(a).value(); }
  { TempImage gone = std::move(b).value(); }
  // Each TempImage removed its file when its scope closed.
  EXPECT_TRUE(tmp_empty());

  ::setenv("TMPDIR", (root / "missing").c_str(), 1);
  auto bad = read_tile_name(png, model, projector);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "stage VLM crop to temp file");
  EXPECT_EQ(bad.error().phrases()[1].rfind("create temp crop \"" + (root / "missing").string() + "/tarnquill-vlm-", 0), 0u);
}

TEST_F(Pexorin, ReadsAndFailures) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> env;
    bool roster;
    std::string want;  // names joined by "|", the tile name, or "!" and the error chain
    int64_t timeout_ms = kRunTimeoutMs;
  };
  const Case cases[] = {
      {"roster", {{"PEXORIN_ROSTER", "Ana Lima\n2) Bo Chen\nNONE\n"}}, true, "Ana Lima|Bo Chen"},
      {"tile", {{"PEXORIN_TILE", "  Ana Lima \n"}}, false, "Ana Lima"},
      {"tile None", {{"PEXORIN_TILE", "None"}}, false, ""},
      {"failure quotes the first non-blank stderr line",
       {{"PEXORIN_EXIT", "2"}, {"PEXORIN_STDERR", " \r\nmodel load failed\r\nmore\n"}}, false,
       "!pexorin sidecar failed (exit status: 2): model load failed"},
      {"failure without stderr", {{"PEXORIN_EXIT", "1"}}, true, "!pexorin sidecar failed (exit status: 1): "},
      {"a run that never ends", {{"PEXORIN_SLEEP_MS", "30000"}}, false, "!pexorin sidecar timed out", 200},
  };
  for (const auto& c : cases) {
    // A case sets only its own variables, so those of the case before must go first.
    for (const char* v : {"PEXORIN_ROSTER", "PEXORIN_TILE", "PEXORIN_STDERR", "PEXORIN_SLEEP_MS", "PEXORIN_EXIT"})
      ::unsetenv(v);
    for (const auto& [k, v] : c.env) ::setenv(k, v, 1);
    const size_t before = runs();
    std::string got;
    if (c.roster) {
      auto r = read_roster_names(png, model, projector, c.timeout_ms);
      if (!r.ok()) got = "!" + r.error().chain();
      else
        for (const auto& n : *r) got += (got.empty() ? "" : "|") + n;
    } else {
      auto r = read_tile_name(png, model, projector, c.timeout_ms);
      // An answer without a name becomes an empty string, while errors start with "!", so the two
      // cannot be confused.
      got = r.ok() ? r->value_or("") : "!" + r.error().chain();
    }
    EXPECT_EQ(got, c.want) << c.what;
    EXPECT_EQ(runs(), before + 1) << c.what << ": the stand-in accepted its command line and image";
    EXPECT_TRUE(tmp_empty()) << c.what << ": no staged image stays";
    // A child still running would give 0 and an unreaped one its pid. Only -1 with ECHILD shows
    // that no child is left, even after the timeout.
    EXPECT_TRUE(::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD) << c.what;
  }
}

TEST_F(Pexorin, MissingModelFilesStopBeforeAnyRun) {
  auto no_model = read_roster_names(png, root / "nope.gguf", projector);
  ASSERT_FALSE(no_model.ok());
  EXPECT_EQ(no_model.error().chain(), "VLM model not found at \"" + (root / "nope.gguf").string() + "\" (not downloaded yet?)");
  auto no_proj = read_tile_name(png, model, root / "nope.gguf");
  ASSERT_FALSE(no_proj.ok());
  EXPECT_EQ(no_proj.error().chain(), "VLM mmproj not found at \"" + (root / "nope.gguf").string() + "\" (not downloaded yet?)");
  // The paths are checked before a child is started, so the log stays empty.
  EXPECT_EQ(runs(), 0u);
}

}  // namespace
}  // namespace tq::vlm
