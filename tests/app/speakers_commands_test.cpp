// The speakers family on a real application state: stand-in speaker models, the in-process
// microphone host, a loopback calendar and a real database file.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>

#include <functional>
#include <future>
#include <thread>

#include "app/commands/finalize.hpp"
#include "app/commands/speakers.hpp"
#include "app/lib.hpp"
#include "app_fixture.hpp"
#include "audio/catalog.hpp"
#include "audio/models.hpp"
#include "core/diagnostics.hpp"
#include "fakes/fake_audio_input.hpp"
#include "fakes/fake_secret.hpp"
#include "fakes/fake_speech_engine.hpp"
#include "speakers/speaker_match.hpp"
#include "support/diarizer_fakes.hpp"
#include "support/fake_google.hpp"
#include "support/growing_tracks.hpp"
#include "util/fs.hpp"
#include "util/random.hpp"

namespace tq {
namespace {

namespace stdfs = std::filesystem;
using commands::Outcome;

// Exercises the speaker routines directly and by command name, on a full application state whose
// speech, microphone, clock and calendar parts are replaced by fakes. A test usually builds a rig,
// seeds the database and the in-memory slots, makes one call, and then compares the outcome, the
// text captured from stderr and the rows left behind. Guards on slots are kept short, because the
// rig turns a reported lock nesting into a test failure. Two fixtures add a played microphone and
// a calendar account, and the last test repeats the naming flow against a separate server process
// over HTTP.
bool has(const std::string& log, const std::string& what) { return log.find(what) != std::string::npos; }

// Lists file names, not paths, that contain the given part. The error code overload makes a
// directory that cannot be opened look empty instead of throwing, so an empty result also covers a
// missing folder.
std::vector<std::string> files_with(const stdfs::path& dir, const std::string& part) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : stdfs::directory_iterator(dir, ec))
    if (e.path().filename().string().find(part) != std::string::npos) out.push_back(e.path().filename().string());
  return out;
}

// Later expectations depend on the fixed values set here: a meeting count of 3 becomes 4 after one
// more enrolment, and the times 100 and 200 show up in listed profiles and in checks that a
// profile was left alone.
db::SpeakerProfile profile(const std::string& id, const std::string& name, std::vector<float> emb,
                           const std::string& tag = diarizer::kEmbedderTag) {
  db::SpeakerProfile p;
  p.id = id;
  p.name = name;
  p.embedding = std::move(emb);
  p.embedder_tag = tag;
  p.meeting_count = 3;
  p.created_at = 100;
  p.updated_at = 200;
  return p;
}

// The row belongs to meeting "m1", so it must be stored under that id. Label, name, the automatic
// flag and the profile id are what the tests vary; the rest is filler.
db::StoredSuggestion suggestion(const std::string& speaker, const std::string& name, bool auto_applied,
                                std::optional<std::string> profile_id = std::nullopt) {
  return {"m1", speaker, name, 3, 1, 0.9f, "vlm", auto_applied, std::move(profile_id)};
}

// Members are destroyed in reverse order, so the application goes first, while the fake host, the
// clock, the models and the temporary home it was given still exist.
struct Rig {
  test::TempHome home;
  testing::FakeModels speaker_models;
  std::shared_ptr<fakes::FakeAudioHost> host = std::make_shared<fakes::FakeAudioHost>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::unique_ptr<test::TestApp> t;

  // The optional callback receives the services after the defaults are filled in and before the
  // state is built from them, so it can replace a default or add a service such as the speech
  // engine.
  explicit Rig(std::function<void(app::Services&)> more = {}) {
    stdfs::create_directories(home.logs());
    // The log folder is process-wide, so it is pointed into this rig's home before the application
    // is created and set back in the destructor.
    diagnostics::reset_logs_dir_for_testing(home.logs());
    host->set_config({16000, 1, audio_input::SampleFormat::I16});
    t = std::make_unique<test::TestApp>(commands::build_registry(), false);
    app::Services s;
    s.session_loader = speaker_models.loader();
    s.capture.host = host;
    s.capture.clock = clock;
    s.capture.start_wait_ms = 100;
    s.secrets = std::make_shared<fakes::FakeSecretStore>();
    if (more) more(s);
    t->app->manage(app::AppState::build(db::Db::open((home.data() / "quennet.sqlite").string()).value(), s));
    // These paths name no real files; the session loader installed above comes from the fake
    // models. One test later swaps in other names to make the diarizer fail.
    st().diarizer.lock()->set_paths("seg.onnx", "emb.onnx");
    // From here on, a lock taken out of order fails the running test even when the test itself
    // looks at something else.
    app::lock_order::set_violation_handler([](const std::string& what) { ADD_FAILURE() << what; });
  }
  // The body runs before the members are destroyed, so both process-wide settings are restored
  // while the application and its home still exist.
  ~Rig() {
    app::lock_order::set_violation_handler({});
    diagnostics::reset_logs_dir_for_testing(std::nullopt);
  }

  app::AppState& st() { return *t->app->state(); }
  Outcome call(const std::string& name, Json args = Json::object()) { return t->call(name, std::move(args)); }
  // The fatal assertion returns from this helper, not from the calling test, which goes on after
  // the failure is recorded. The same holds for the two helpers below that store rows.
  void sql(const std::string& statement) {
    auto db = st().db.lock();
    ASSERT_EQ(sqlite3_exec(db->raw(), statement.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << statement;
  }
  // The one notes argument fills both notes fields. The fixed times are in seconds and one hour
  // apart, and the meeting has no linked event unless an id is passed.
  void save_meeting(const std::string& id, const std::string& transcript, const std::string& notes = "",
                    std::optional<std::string> event = std::nullopt) {
    db::Meeting m{id, "Sync", 1'700'000'000, 1'700'003'600, transcript, notes, notes, std::move(event)};
    ASSERT_TRUE(st().db.lock()->upsert(m).ok());
  }
  void add(const db::SpeakerProfile& p) { ASSERT_TRUE(st().db.lock()->upsert_speaker_profile(p).ok()); }
  // Locks the database slot itself, so a caller that still holds a database guard must read
  // through that guard instead. The list is returned by value and stays usable after the lock is
  // released.
  std::vector<db::SpeakerProfile> profiles() { return st().db.lock()->list_speaker_profiles().value(); }
  stdfs::path recordings() const { return home.data() / "recordings"; }
};

// ---- small routines --------------------------------------------------------------------

TEST(NameSlug, WorksOnCharacters) {
  // The slug lowercases ASCII letters and turns other characters into underscores, one for each
  // character: the two bytes of an accented letter give a single underscore. Underscores at both
  // ends are dropped, which leaves "___" empty, while inner runs stay, as in "dr__who". The last
  // row cuts 40 letters to 24.
  const std::pair<const char*, const char*> cases[] = {
      {"Ana Lopez", "ana_lopez"},
      {"Dr. Who", "dr__who"},
      {"Mary-Jane O'Neil", "mary_jane_o_neil"},
      {"Jos\xC3\xA9 P\xC3\xA9rez", "jos__p_rez"},
      {"  (Ana)  ", "ana"},
      {"___", ""},
      {"Bob2", "bob2"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn", "abcdefghijklmnopqrstuvwx"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(commands::name_slug(in), want) << in;
}

TEST(OwnerStatusFrom, OnlyACurrentNonEmptyOwnerCounts) {
  auto current = profile("sp_owner", "__owner__", {0.6f, 0.8f});
  // A profile from another embedder, one with an empty embedding and a missing one must all give
  // this same status, so stale counts and times do not leak out.
  const commands::OwnerVoiceStatus no{false, 0, std::nullopt};
  const std::pair<std::optional<db::SpeakerProfile>, commands::OwnerVoiceStatus> cases[] = {
      {current, {true, 3, 200}},
      {profile("sp_owner", "__owner__", {0.6f, 0.8f}, "ecapa-old"), no},
      {profile("sp_owner", "__owner__", {}), no},
      {std::nullopt, no},
  };
  for (const auto& [p, want] : cases) EXPECT_EQ(commands::owner_status_from(p, diarizer::kEmbedderTag), want);
  EXPECT_EQ(commands::OwnerVoiceStatus{}.to_json().dump(), R"({"enrolled":false,"meeting_count":0,"updated_at":null})");
}

// The name counts as confirmed elsewhere when a confirmation has the same name under a different
// label. Labels are compared whole: "Speaker 10" differs from "Speaker 1", and so does a label
// with a trailing space.
TEST(NameConfirmedElsewhere, ComparesNamesAndLabelsIgnoringAsciiCase) {
  const std::vector<db::SpeakerConfirmation> confirmed = {{"m1", "Speaker 1", "Ana", 1}};
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"ana", "speaker 1", false}, {"ana", "Speaker 2", true}, {"ANA", "Speaker 10", true},
      {"Bo", "Speaker 2", false},  {"ana", "Speaker 1 ", true},
  };
  for (const auto& [name, label, want] : cases)
    EXPECT_EQ(commands::name_confirmed_elsewhere(confirmed, name, label), want) << name << " / " << label;
}

TEST(FindAutoRow, OnlyAutoAppliedRowsByLabelOrName) {
  Rig r;
  ASSERT_TRUE(r.st().db.lock()->set_speaker_suggestions("m1", {suggestion("Speaker 1", "Lee", false),
                                                               suggestion("Speaker 2", "Anna", true),
                                                               suggestion("Speaker 3", "Lee", true)}).ok());
  // The key may be a label or a name, matched whole and without regard to case. "lee" fits two
  // rows, but the one for "Speaker 1" was not applied automatically, so the answer is "Speaker 3";
  // "Ann" does not match "Anna".
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"Speaker 2", "Speaker 2"}, {"aNNA", "Speaker 2"}, {"Speaker 1", std::nullopt},
      {"lee", "Speaker 3"},       {"Ann", std::nullopt},
  };
  // The guard spans the loop because the routine takes the open database, not the slot, and leaves
  // locking to its caller.
  auto db = r.st().db.lock();
  for (const auto& [key, want] : cases) {
    auto got = commands::find_auto_row(*db, "m1", key);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->has_value() ? std::optional((*got)->speaker) : std::nullopt, want) << key;
  }
}

TEST(BriefAttendance, StaysOfAtMostFifteenSeconds) {
  const int64_t start = 1'700'000'000;
  // Rows carry absolute milliseconds while the meeting start is in seconds. The windows come back
  // relative to the start: joining at t0 + 1000 and leaving at t0 + 16,000 gives 1000 to 16,000.
  const int64_t t0 = start * 1000;
  const std::vector<db::AttendanceEntry> rows = {
      {"m", 0, "Ana", "teams", t0 + 1000, t0 + 16'000, 0},   // 15,000 ms
      {"m", 1, "Bo", "teams", t0 + 1000, t0 + 16'001, 0},    // 15,001 ms
      {"m", 2, "Cy", "teams", t0 + 5000, std::nullopt, 0},   // still there
      {"m", 3, "Di", "teams", t0 + 9000, t0 + 8000, 0},      // left before joining
      {"m", 4, "Ed", "teams", INT64_MIN, INT64_MAX, 0},      // saturates past the limit
  };
  // The limit is inclusive, so 15,000 ms stays and 15,001 ms does not. A stay that ends before it
  // begins has a negative length and passes too, with its ends kept in the order they were stored.
  const std::vector<std::pair<int64_t, int64_t>> want = {{1000, 16'000}, {9000, 8000}};
  EXPECT_EQ(commands::brief_attendance_windows(rows, start), want);
}

// ---- owner enrolment -------------------------------------------------------------------

TEST(OwnerEnroll, CutsRangesToTheTrackAndConvertsByTruncation) {
  // At 16 samples per millisecond these 1600 samples last 100 ms. The range 50 to 500 is therefore
  // cut to 50 ms, or 800 samples, and -40 to 10 to its first 10 ms, or 160 samples.
  const std::vector<float> x(1600, 0.5f);  // 100 ms
  const std::tuple<const char*, commands::MsRanges, size_t> cases[] = {
      {"inside", {{10, 20}}, 160},
      {"past the end", {{50, 500}}, 800},
      {"all past the end", {{200, 300}, {101, 900}}, 0},
      {"negative start", {{-40, 10}}, 160},
      {"reversed", {{30, 20}}, 0},
      {"too large to compute", {{0, INT64_MAX}}, 1600},
  };
  for (const auto& [what, ranges, n] : cases) EXPECT_EQ(commands::cut_ranges(x, ranges).size(), n) << what;
  // Samples are limited to the range -1 to 1, scaled by 32,767 and truncated toward zero: 0.5
  // gives 16,383.5 and so 16,383, and the negative value mirrors it.
  EXPECT_EQ(commands::to_i16({1.5f, -1.5f, 0.5f, -0.5f, 0.0f}), (std::vector<int16_t>{32767, -32767, 16383, -16383, 0}));
}

TEST(OwnerEnroll, TheSpawnWantsTwentySecondsOfCleanSpeech) {
  Rig r;
  const stdfs::path mic = r.home.root / "rec-owner.wav";
  // The voice lasts 24 seconds in a 25 second track, so the ranges below, which end at 20 seconds
  // at the latest, lie wholly inside speech.
  testing::write_track(mic, testing::synth({{0, 0.0, 24.0}}, 25.0));
  for (int64_t clean : {19'999, 20'000}) {
    // The two segments touch at 12,000 ms and the second ends at the value under test, so their
    // lengths add up to exactly that value.
    std::vector<transcriber::Segment> segs = {{0, 12'000, "first part", "You"}, {12'000, 12'000 + (clean - 12'000), "rest", "You"}};
    ::testing::internal::CaptureStderr();
    commands::spawn_owner_voiceprint_enroll(*r.t->app, r.st(), mic.string(), segs);
    const std::string log = ::testing::internal::GetCapturedStderr();
    if (clean < 20'000) {
      // 19,999 ms prints as 20.0s with one decimal and is still refused, which shows that the
      // limit is applied to the milliseconds and not to the rounded figure.
      EXPECT_TRUE(has(log, "[voiceprint] owner enroll skipped (clean mic speech 20.0s < 20s)")) << log;
    } else {
      EXPECT_TRUE(has(log, "[voiceprint] owner enroll from 20.0s of clean mic speech (2 range(s))")) << log;
      bool stored = false;
      // Enrolment goes on in the background after the call returns, so the profile is polled for,
      // up to 2000 times with 10 ms between tries.
      for (int i = 0; i < 2000 && !stored; ++i) {
        stored = commands::owner_profile(r.profiles()).has_value();
        if (!stored) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_TRUE(stored) << "the background task stores the owner profile";
    }
  }
  EXPECT_TRUE(files_with(r.home.root, "owner-enroll-").empty());
}

TEST(OwnerEnroll, TheClipIsGoneOnEveryPath) {
  Rig r;
  const stdfs::path mic = r.home.root / "rec-owner.wav";
  testing::write_track(mic, testing::synth({{0, 0.0, 9.0}}, 10.0));
  // The track is 10 seconds long. The first range starts before it and the second ends far after
  // it, and both must be trimmed instead of rejected.
  auto out = commands::owner_enroll_embed(mic, {{-100, 4000}, {4000, 60'000}}, r.st().diarizer);
  ASSERT_TRUE(out.ok()) << out.error().chain();
  EXPECT_FALSE(out->voiceprints.empty());
  EXPECT_TRUE(files_with(r.home.root, "owner-enroll-").empty());

  // A range wholly beyond the end leaves no samples, which is an error and not an empty success.
  auto outside = commands::owner_enroll_embed(mic, {{20'000, 30'000}}, r.st().diarizer);
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error().message(), "clean-slice wav: clean ranges fall outside the recorded mic audio");
  auto unreadable = commands::owner_enroll_embed(r.home.root / "gone.wav", {{0, 1000}}, r.st().diarizer);
  ASSERT_FALSE(unreadable.ok());
  // Searching backwards from position 0 can match just at the start, so this is a prefix test; the
  // rest of the message is left open.
  EXPECT_EQ(unreadable.error().message().rfind("clean-slice wav: ", 0), 0u);

  // A clip the diarizer cannot read: written, then removed all the same.
  r.st().diarizer.lock()->set_paths("missing-seg.onnx", "missing-emb.onnx");
  auto failed = commands::owner_enroll_embed(mic, {{0, 5000}}, r.st().diarizer);
  EXPECT_FALSE(failed.ok());
  EXPECT_TRUE(files_with(r.home.root, "owner-enroll-").empty());
}

// The store step takes the embedding result as a value, so failures and odd cluster sets can be
// handed in without audio. With no expected embedding, a row demands that the owner profile be the
// same as before the call.
TEST(OwnerEnroll, StoresTheLargestClusterIntoTheOwnerProfile) {
  using Diar = diarizer::Diarization;
  struct Case {
    const char* name;
    Result<Diar> embedded;
    std::optional<db::SpeakerProfile> before;
    std::string log;
    std::optional<std::vector<float>> stored;  // the owner's embedding afterwards
    int64_t meetings = 0;
  };
  // The two voices are at right angles, so an average of them would equal neither, and the exact
  // comparison below shows which one was stored.
  const std::vector<float> a = {1.0f, 0.0f}, b = {0.0f, 1.0f};
  Case cases[] = {
      {"failed embedding", Error("clean-slice wav: clean ranges fall outside the recorded mic audio"), std::nullopt,
       "[voiceprint] owner enrollment skipped: clean-slice wav: clean ranges fall outside the recorded mic audio",
       std::nullopt},
      {"no clusters", Diar{}, std::nullopt, "owner enrollment skipped: no speech on the mic track", std::nullopt},
      {"one window", Diar{{}, {{"Speaker 1", a, 1}}}, std::nullopt,
       "owner enrollment skipped: too little mic speech (1 embedding window(s))", std::nullopt},
      {"ties go to the later", Diar{{}, {{"Speaker 1", a, 5}, {"Speaker 2", b, 5}}}, std::nullopt,
       "[voiceprint] owner enrolled (meetings=1)", b, 1},
      {"an older tag is replaced", Diar{{}, {{"Speaker 1", a, 4}}}, profile("sp_old", "__owner__", b, "ecapa-old"),
       "[voiceprint] owner enrolled (meetings=1)", a, 1},
  };
  for (auto& c : cases) {
    // A fresh rig for each row keeps an owner stored by one case from being folded into the next.
    Rig r;
    if (c.before) r.add(*c.before);
    ::testing::internal::CaptureStderr();
    commands::owner_enroll_store(c.embedded, r.st().db, 1'700'000'000'000);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(has(log, c.log)) << c.name << ": " << log;
    auto owner = commands::owner_profile(r.profiles());
    if (!c.stored) {
      EXPECT_EQ(owner, c.before) << c.name;
      continue;
    }
    ASSERT_TRUE(owner) << c.name;
    EXPECT_EQ(owner->embedding, *c.stored) << c.name;
    // For the profile with the older tag the count is 1, not 3 + 1: voices from different
    // embedders are not combined, so counting starts again.
    EXPECT_EQ(owner->meeting_count, c.meetings) << c.name;
    EXPECT_EQ(owner->embedder_tag, diarizer::kEmbedderTag);
    // Replacing the voice keeps the row's identity: the id and creation time of the earlier
    // profile survive.
    if (c.before) {
      EXPECT_EQ(owner->id, c.before->id) << c.name;
      EXPECT_EQ(owner->created_at, c.before->created_at) << c.name;
    }
  }
}

TEST(OwnerEnroll, ADiarizedFinalisationRefreshesTheOwnerVoice) {
  auto engine = std::make_shared<testing::FakeSpeechEngine>();
  // The scripted engine finds one long segment in input of at least 8 seconds, which is 128,000
  // samples at 16 kHz, and nothing in shorter input.
  engine->script->on_full = [](std::span<const float> x) -> Result<std::vector<transcriber::EngineSegment>> {
    if (x.size() < 8 * 16000) return std::vector<transcriber::EngineSegment>{};
    return std::vector<transcriber::EngineSegment>{{0, 2100, "this is me walking through the plan for the quarter"}};
  };
  Rig r([engine](app::Services& s) { s.speech_engine = engine; });
  const auto model = models::cache_path(r.home.data(), "ggml-small.bin");
  stdfs::create_directories(model.parent_path());
  // A model file has to stand at the path for the requested id. Its content is filler, since the
  // scripted engine supplies the text.
  ASSERT_TRUE(fs::write_file_atomic(model, std::string(4096, 'm')).ok());
  const stdfs::path mic = r.home.root / "rec-owner.wav";
  testing::write_track(mic, testing::synth({{0, 0.0, 22.0}}, 23.0));
  commands::FinalizeRequest req;
  req.whisper_model_id = "ggml-small";
  req.mic_path = mic.string();
  req.language = "en";
  req.diarize = true;
  auto text = commands::finalize_recording(*r.t->app, r.st(), req);
  ASSERT_TRUE(text.ok()) << text.error().chain();
  bool stored = false;
  // The text is returned first and the owner's voice is stored by later background work, hence the
  // polling.
  for (int i = 0; i < 2000 && !stored; ++i) {
    stored = commands::owner_profile(r.profiles()).has_value();
    if (!stored) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(stored) << *text;
}

TEST(Enrolment, NamedAndAutomatic) {
  Rig r;
  const diarizer::ClusterVoiceprint voice{"Speaker 2", {0.0f, 1.0f}, 7};
  {
    // The block ends this guard before the profiles are read below through the rig, which locks
    // the same slot again.
    auto db = r.st().db.lock();
    auto info = commands::enroll_profile_with_voiceprint(*db, voice, "Jos\xC3\xA9 P\xC3\xA9rez", 1'700'000'000'000);
    ASSERT_TRUE(info.ok());
    // The id is built from the time in milliseconds and the slug of the name. It stays fixed
    // afterwards, even when a later enrolment changes the spelling.
    EXPECT_EQ(info->id, "sp_1700000000000_jos__p_rez");
    EXPECT_EQ(info->meeting_count, 1);
    // Another spelling of the same name: the voice replaces the old one, nothing averaged.
    auto again = commands::enroll_profile_with_voiceprint(*db, {"Speaker 1", {1.0f, 0.0f}, 2}, "JOS\xC3\xA9 p\xC3\xA9rez", 1'700'000'000'500);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->id, "sp_1700000000000_jos__p_rez");
    EXPECT_EQ(again->name, "JOS\xC3\xA9 p\xC3\xA9rez");
    EXPECT_EQ(again->meeting_count, 2);
    // The segment count comes from the new voice, which had 2, and is not added to the 7 of the
    // voice it replaces; the meeting count does go up by one.
    EXPECT_EQ(again->segment_count, 2);
    EXPECT_EQ(again->created_at, 1'700'000'000'000);
  }
  EXPECT_EQ(r.profiles().at(0).embedding, (std::vector<float>{1.0f, 0.0f}));

  r.add(profile("p_lee", "Lee", {0.5f, 0.5f}));
  // Just the second row meets every condition: applied, from the vlm source, with a cached voice
  // and a name that no profile has yet. Each other row breaks one of them.
  std::vector<speaker_id::SpeakerSuggestion> s = {
      {"Speaker 1", "lee", std::nullopt, 2, 0.9f, speaker_id::SuggestionSource::Vlm, true},          // has a profile
      {"Speaker 2", "Mia", std::nullopt, 2, 0.9f, speaker_id::SuggestionSource::Vlm, true},          // enrolled
      {"Speaker 3", "Noor", std::nullopt, 2, 0.9f, speaker_id::SuggestionSource::Vlm, true},         // no voice
      {"Speaker 2", "Ola", std::nullopt, 2, 0.9f, speaker_id::SuggestionSource::Vlm, false},         // not applied
      {"Speaker 2", "Pia", std::nullopt, 2, 0.9f, speaker_id::SuggestionSource::Voiceprint, true},   // voiceprint
  };
  ::testing::internal::CaptureStderr();
  auto db = r.st().db.lock();
  commands::auto_enroll_vlm_bindings(*db, s, {{"Speaker 1", {1.0f, 0.0f}, 3}, voice}, 42);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(has(log, "no auto-enroll for lee (profile with that name exists; never merging)")) << log;
  EXPECT_TRUE(has(log, "no auto-enroll for Speaker 3 -> Noor (no cached voiceprint)")) << log;
  EXPECT_TRUE(has(log, "auto-enrolled NEW profile sp_auto_42_mia for Mia")) << log;
  // The routine writes the new profile id back into the caller's suggestion, so a later save of
  // these rows can link to the profile.
  EXPECT_EQ(s[1].profile_id, "sp_auto_42_mia");
  for (size_t i : {0u, 2u, 3u, 4u}) EXPECT_FALSE(s[i].profile_id) << i;
  // The database guard taken above is still held, so the profiles are read through it and not
  // through the rig's helper.
  auto all = db->list_speaker_profiles().value();
  EXPECT_EQ(all.size(), 3u);
  EXPECT_EQ(commands::find_profile_by_name(all, "lee")->embedding, (std::vector<float>{0.5f, 0.5f}));
}

// ---- confirmation ----------------------------------------------------------------------

const char* kTranscript =
    "[00:01] Speaker 1: good morning everyone\n"
    "[00:05] Anna: the budget review moves to next week\n"
    "[00:09] Bob: fine by me\n";

// Each row sets up one situation in meeting "m1" and confirms a name through the command. The
// checks cover the places a name can live: transcript, confirmations, suggestions and profiles,
// together with the log that tells which path was taken.
TEST(ConfirmSpeakerName, Cases) {
  struct Case {
    const char* name;
    Json args;
    std::function<void(Rig&)> setup;
    std::function<void(Rig&, const Outcome&, const std::string& log)> check;
  };
  auto args = [](const char* speaker, const char* name) {
    return Json{{"meetingId", "m1"}, {"speaker", speaker}, {"name", name}};
  };
  // This helper and the two after it lock the database for one expression and return copies, so
  // checks can mix them freely without nesting locks.
  auto confirmations = [](Rig& r) { return r.st().db.lock()->speaker_confirmations_for("m1").value(); };
  auto suggestions = [](Rig& r) { return r.st().db.lock()->speaker_suggestions_for("m1").value(); };
  auto transcript = [](Rig& r) { return r.st().db.lock()->get("m1").value()->transcript; };
  const std::vector<float> voice = {0.0f, 1.0f};
  // Returns a setup step that binds "Speaker 2" to "Anna" automatically, leaves an unapplied
  // suggestion on "Speaker 3" and caches two voices. A profile id marks the binding as one that
  // also created a profile. The returned function copies its values, since it runs after this call
  // has ended.
  auto auto_bound_anna = [voice](std::optional<std::string> pid) {
    return [voice, pid](Rig& r) {
      ASSERT_TRUE(r.st().db.lock()->set_speaker_suggestions("m1", {suggestion("Speaker 2", "Anna", true, pid),
                                                                   suggestion("Speaker 3", "Lee", false)}).ok());
      *r.st().last_voiceprints.lock() = {{"Speaker 1", {1.0f, 0.0f}, 4}, {"Speaker 2", voice, 6}};
    };
  };

  const Case cases[] = {
      {"blank name", args("Speaker 1", "   "), {},
       [](Rig&, const Outcome& o, const std::string&) { EXPECT_EQ(o.value, "name must not be empty"); }},
      {"reserved name", args("Speaker 1", "  __owner__"), {},
       [](Rig&, const Outcome& o, const std::string&) { EXPECT_EQ(o.value, "names starting with \"__\" are reserved"); }},
      {"unknown meeting", Json{{"meetingId", "nope"}, {"speaker", "Speaker 1"}, {"name", "Ana"}}, {},
       [](Rig&, const Outcome& o, const std::string&) { EXPECT_EQ(o.value, "meeting nope not found"); }},
      {"Speaker 2 over an auto-bound Anna", args("Speaker 2", " Ana "), auto_bound_anna(std::nullopt),
       [&](Rig& r, const Outcome& o, const std::string& log) {
         ASSERT_TRUE(o.ok) << o.value.dump();
         EXPECT_EQ(o.value["enrolled"], true);
         EXPECT_EQ(o.value["profile"]["name"], "Ana");
         EXPECT_EQ(o.value["profile"]["dims"], 2);
         // The request names "Speaker 2", yet the transcript line says "Anna", because the
         // automatic binding had already put that name there. The line must be found through the
         // binding.
         EXPECT_TRUE(has(transcript(r), "] Ana: the budget review")) << transcript(r);
         EXPECT_EQ(confirmations(r).size(), 1u);
         EXPECT_EQ(confirmations(r).at(0).speaker, "Speaker 2");
         EXPECT_EQ(confirmations(r).at(0).name, "Ana");
         // Confirming settles the suggestion for that speaker and leaves the one for "Speaker 3"
         // waiting.
         ASSERT_EQ(suggestions(r).size(), 1u);
         EXPECT_EQ(suggestions(r)[0].speaker, "Speaker 3");
         EXPECT_EQ(commands::find_profile_by_name(r.profiles(), "Ana")->embedding, voice);
         EXPECT_TRUE(has(log, "[confirm] Speaker 2 -> Ana for meeting m1 (voiceprint enrolled)")) << log;
       }},
      {"from the label Anna", args("Anna", "Ana"),
       [&](Rig& r) {
         auto_bound_anna(std::nullopt)(r);
         auto s = suggestions(r);
         // A second suggestion filed under the shown name itself. Confirming must remove it
         // together with the one filed under "Speaker 2".
         s.push_back(suggestion("Anna", "Other", false));
         ASSERT_TRUE(r.st().db.lock()->set_speaker_suggestions("m1", s).ok());
       },
       [&](Rig& r, const Outcome& o, const std::string&) {
         ASSERT_TRUE(o.ok) << o.value.dump();
         EXPECT_EQ(o.value["enrolled"], true);
         // The request used the shown name, but the confirmation is filed under the cluster label,
         // which the automatic row supplies.
         EXPECT_EQ(confirmations(r).at(0).speaker, "Speaker 2");
         ASSERT_EQ(suggestions(r).size(), 1u);
         EXPECT_EQ(suggestions(r)[0].speaker, "Speaker 3");
         EXPECT_TRUE(has(transcript(r), "] Ana: the budget")) << transcript(r);
       }},
      {"poison guard", args("Anna", "ana"),
       [&](Rig& r) {
         auto_bound_anna(std::nullopt)(r);
         r.add(profile("p_ana", "Ana", {1.0f, 0.0f}));
         // The name already belongs to "Speaker 1" in this meeting, while the request resolves to
         // "Speaker 2". Enrolling would overwrite that person's voice with another cluster's.
         ASSERT_TRUE(r.st().db.lock()->set_speaker_confirmation({"m1", "Speaker 1", "Ana", 5}).ok());
       },
       [&](Rig& r, const Outcome& o, const std::string& log) {
         ASSERT_TRUE(o.ok) << o.value.dump();
         EXPECT_EQ(o.value, Json::parse(R"({"enrolled":false,"profile":null})"));
         EXPECT_TRUE(has(log, "POISON GUARD: ana is already confirmed for another cluster in meeting m1")) << log;
         EXPECT_TRUE(has(transcript(r), "] ana: the budget")) << transcript(r);
         ASSERT_EQ(r.profiles().size(), 1u);
         // Comparing the whole profile also covers its counts and times, so a rewrite with the
         // same embedding would be noticed.
         EXPECT_EQ(r.profiles()[0], profile("p_ana", "Ana", {1.0f, 0.0f}));
         // The refusal concerns the voice alone: the name is still recorded for the second
         // cluster, beside the earlier confirmation.
         EXPECT_EQ(confirmations(r).size(), 2u);
       }},
      {"no cached voiceprint after a restart", args("Speaker 1", "Ana"), {},
       [&](Rig& r, const Outcome& o, const std::string& log) {
         ASSERT_TRUE(o.ok) << o.value.dump();
         EXPECT_EQ(o.value, Json::parse(R"({"enrolled":false,"profile":null})"));
         EXPECT_TRUE(has(log, "no cached voiceprint for Speaker 1; applying name to meeting m1 without enrolling")) << log;
         EXPECT_TRUE(has(log, "(voiceprint not cached, skipped)")) << log;
         EXPECT_TRUE(has(transcript(r), "] Ana: good morning")) << transcript(r);
         // The voice cache lives in memory and this rig starts with none, so the transcript is
         // renamed without a profile being made.
         EXPECT_TRUE(r.profiles().empty());
       }},
      {"an auto-enrolled profile renamed", args("Speaker 2", "Ana"),
       [&](Rig& r) {
         auto_bound_anna("sp_auto_1_anna")(r);
         r.add(profile("sp_auto_1_anna", "Anna", {0.3f, 0.4f}));
       },
       [&](Rig& r, const Outcome& o, const std::string& log) {
         ASSERT_TRUE(o.ok) << o.value.dump();
         EXPECT_EQ(o.value["enrolled"], true);
         EXPECT_EQ(o.value["profile"]["id"], "sp_auto_1_anna");
         EXPECT_EQ(o.value["profile"]["name"], "Ana");
         ASSERT_EQ(r.profiles().size(), 1u);
         EXPECT_EQ(r.profiles()[0].embedding, (std::vector<float>{0.3f, 0.4f})) << "renamed, not re-enrolled";
         EXPECT_TRUE(has(log, "renamed auto-enrolled profile sp_auto_1_anna: Anna -> Ana (renamed=true)")) << log;
       }},
      {"an auto-enrolled profile deleted for an existing person", args("Speaker 2", "ana"),
       [&](Rig& r) {
         auto_bound_anna("sp_auto_1_anna")(r);
         r.add(profile("sp_auto_1_anna", "Anna", {0.3f, 0.4f}));
         // With a profile for the chosen name already present, renaming the automatic one would
         // leave two for one person, so it is deleted instead.
         r.add(profile("p_ana", "Ana", {1.0f, 0.0f}));
       },
       [&](Rig& r, const Outcome& o, const std::string& log) {
         ASSERT_TRUE(o.ok) << o.value.dump();
         EXPECT_EQ(o.value["profile"]["id"], "p_ana");
         ASSERT_EQ(r.profiles().size(), 1u);
         EXPECT_EQ(r.profiles()[0].embedding, voice) << "the cached voice goes to the existing person";
         // The helper's starting count of 3 goes up by one when the cached voice is enrolled.
         EXPECT_EQ(r.profiles()[0].meeting_count, 4);
         EXPECT_TRUE(has(log, "deleted auto-enrolled profile sp_auto_1_anna (Anna) — user picked existing profile ana")) << log;
       }},
      {"a name renamed carries into profiles and confirmations", args("Bob", "Robert"),
       [&](Rig& r) {
         r.add(profile("p_bob", "Bob", {1.0f, 0.0f}));
         // "Bob" has no automatic row, so this is a rename of a shown name. The lower case
         // spelling here checks that the earlier confirmation is found regardless of case.
         ASSERT_TRUE(r.st().db.lock()->set_speaker_confirmation({"m1", "Speaker 3", "bob", 5}).ok());
       },
       [&](Rig& r, const Outcome& o, const std::string& log) {
         ASSERT_TRUE(o.ok) << o.value.dump();
         EXPECT_EQ(r.profiles().at(0).name, "Robert");
         EXPECT_TRUE(has(log, "[rename] profile p_bob: Bob -> Robert (renamed=true)")) << log;
         for (const auto& c : confirmations(r)) EXPECT_EQ(c.name, "Robert") << c.speaker;
         EXPECT_TRUE(has(transcript(r), "] Robert: fine by me")) << transcript(r);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    // The meeting is saved before the setup step runs, so that step can add suggestions and
    // confirmations to it.
    r.save_meeting("m1", kTranscript);
    if (c.setup) c.setup(r);
    ::testing::internal::CaptureStderr();
    Outcome o = r.call("confirm_speaker_name", c.args);
    // Capturing ends before the checks, so they see what the command wrote and their own output
    // stays out of the text.
    const std::string log = ::testing::internal::GetCapturedStderr();
    c.check(r, o, log);
  }
}

TEST(SpeakerCommands, ProfilesSuggestionsAndNames) {
  Rig r;
  r.add(profile("sp_owner", "__owner__", {1.0f, 0.0f}));
  // The owner's voice equals the one cached for "Speaker 1" below, which makes it a perfect match
  // that must still be withheld.
  r.add(profile("p_ana", "Ana", {0.0f, 1.0f}));
  EXPECT_EQ(r.call("match_speaker_profiles").value, Json::array()) << "nothing diarized since start-up";
  Json listed = r.call("list_speaker_profiles").value;
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].dump(),
            R"({"id":"p_ana","name":"Ana","dims":2,"segment_count":0,"meeting_count":3,"created_at":100,"updated_at":200})");

  *r.st().last_voiceprints.lock() = {{"Speaker 1", {1.0f, 0.0f}, 3}, {"Speaker 2", {0.0f, 1.0f}, 3}};
  Json matched = r.call("match_speaker_profiles").value;
  ASSERT_EQ(matched.size(), 2u) << matched.dump();
  EXPECT_EQ(matched[0]["name"], nullptr) << "the owner is never matched";
  EXPECT_EQ(matched[1]["speaker"], "Speaker 2");
  EXPECT_EQ(matched[1]["profile_id"], "p_ana");

  EXPECT_EQ(r.call("enroll_speaker_profile", {{"speaker", "Speaker 9"}, {"name", "Mo"}}).value,
            "no cached voiceprint for Speaker 9; diarize a recording first");
  // Surrounding blanks are removed before the reserved prefix is looked for, so a leading space
  // does not get round the rule.
  EXPECT_EQ(r.call("enroll_speaker_profile", {{"speaker", "Speaker 1"}, {"name", " __x"}}).value,
            "names starting with \"__\" are reserved");
  Outcome enrolled = r.call("enroll_speaker_profile", {{"speaker", "Speaker 1"}, {"name", " Mo "}});
  ASSERT_TRUE(enrolled.ok) << enrolled.value.dump();
  EXPECT_EQ(enrolled.value["name"], "Mo");

  EXPECT_EQ(r.call("owner_voice_status").value["enrolled"], true);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(r.call("delete_owner_voice").ok);
  // Deleting a voice that is already gone succeeds as well, but without a second log line.
  EXPECT_TRUE(r.call("delete_owner_voice").ok);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(has(log, "[owner-gate] owner voiceprint deleted by user")) << log;
  // The first and last positions agree when the text occurs once. The assertion before this one
  // rules out the case where both searches find nothing.
  EXPECT_EQ(log.find("owner voiceprint deleted by user"), log.rfind("owner voiceprint deleted by user")) << log;
  EXPECT_EQ(r.call("owner_voice_status").value, commands::OwnerVoiceStatus{}.to_json());

  const Json mappings = Json::parse(R"([{"speaker":"Speaker 1","name":"Ana","confidence":0.9,"basis":"x"}])");
  EXPECT_EQ(r.call("apply_speaker_names", {{"transcript", "[00:01] Speaker 1: hi"}, {"mappings", mappings}}).value,
            "[00:01] Ana: hi");
  EXPECT_EQ(r.call("apply_speaker_names", {{"transcript", "[00:01] Speaker 1: hi"}, {"mappings", Json::array()}}).value,
            "[00:01] Speaker 1: hi");

  EXPECT_EQ(r.call("save_meeting_segments", {{"meetingId", "m1"}}).value, 0);
  EXPECT_EQ(r.call("save_speaker_suggestions", {{"meetingId", "m1"}}).value, Json::array());
  ASSERT_TRUE(r.st().db.lock()->set_speaker_suggestions("m1", {suggestion("Speaker 2", "Anna", true)}).ok());
  EXPECT_EQ(r.call("get_speaker_suggestions", {{"meetingId", "m1"}}).value.size(), 1u);
  EXPECT_TRUE(r.call("dismiss_speaker_suggestion", {{"meetingId", "m1"}, {"speaker", "Speaker 2"}}).ok);
  // Dismissing a speaker without a suggestion is accepted as success.
  EXPECT_TRUE(r.call("dismiss_speaker_suggestion", {{"meetingId", "m1"}, {"speaker", "Speaker 7"}}).ok);
  EXPECT_EQ(r.call("get_speaker_suggestions", {{"meetingId", "m1"}}).value, Json::array());

  EXPECT_EQ(r.call("resolve_speakers", {{"transcript", ""}, {"attendees", Json::array()}}).value, Json::array());
  EXPECT_EQ(r.call("get_speaker_resolve_data", {{"meetingId", "nope"}}).value, "meeting nope not found");
  r.save_meeting("m2", "");
  // A meeting that exists but has an empty transcript gives an empty list, unlike the unknown id
  // above, which gives an error.
  EXPECT_EQ(r.call("get_speaker_resolve_data", {{"meetingId", "m2"}}).value, Json::array());
}

// Saving writes suggestions first and then the hints, the roster and the attendance. A failed
// suggestion write rejects the command, while a failed hint write is logged and the remaining
// parts are still stored.
TEST(SaveSpeakerSuggestions, OnlyTheSuggestionWriteRejects) {
  struct Case {
    const char* name;
    const char* table;  // whose inserts fail
    bool ok;
    const char* log;
  };
  const Case cases[] = {
      {"all written", nullptr, true, "[roster-tap] persisted 1 attendance window(s) for meeting m1"},
      {"suggestions fail", "speaker_suggestions", false, "[suggest] DB write FAILED for meeting m1: disk on fire (2 row(s) lost)"},
      {"hints fail", "speaker_name_hints", true, "[suggest] hint DB write FAILED for meeting m1: disk on fire (1 row(s) lost)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    *r.st().pending_suggestions.lock() = {
        {"Speaker 1", "Ana", std::nullopt, 4, 0.8f, speaker_id::SuggestionSource::Voiceprint, false},
        {"Speaker 2", "Bo", "sp_auto_1_bo", 2, 0.7f, speaker_id::SuggestionSource::Vlm, true}};
    *r.st().pending_name_hints.lock() = {{"Speaker 2", "Bo", 2, speaker_id::HintSource::DirectAddress}};
    *r.st().pending_roster.lock() = {"Ana", "Bo"};
    // The pending slots are filled one statement at a time, so each lock is released before the
    // next is taken.
    r.st().roster_state.lock()->rows = {{"Bo", meeting_watcher::MeetingApp::MeetChrome, 1000, 9000}};
    // The trigger aborts inserts into the chosen table with a fixed message, which then appears in
    // the log and, for suggestions, as the command's error.
    if (c.table)
      r.sql(fmt::format("CREATE TRIGGER fail BEFORE INSERT ON {} BEGIN SELECT RAISE(ABORT, 'disk on fire'); END;", c.table));
    ::testing::internal::CaptureStderr();
    Outcome o = r.call("save_speaker_suggestions", {{"meetingId", "m1"}});
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(o.ok, c.ok) << o.value.dump();
    EXPECT_TRUE(has(log, c.log)) << log;
    auto db = r.st().db.lock();
    const auto roster = db->meeting_roster_for("m1").value();
    const auto attendance = db->meeting_attendance_for("m1").value();
    // With the suggestions lost, nothing that follows them may be written, so the meeting is not
    // left with hints, a roster or attendance alone.
    if (!c.ok) {
      EXPECT_EQ(o.value, "disk on fire");
      EXPECT_TRUE(db->speaker_name_hints_for("m1").value().empty());
      EXPECT_TRUE(roster.empty());
      EXPECT_TRUE(attendance.empty());
      continue;
    }
    ASSERT_EQ(o.value.size(), 2u);
    EXPECT_EQ(o.value[0]["source"], "voiceprint");
    EXPECT_EQ(o.value[1]["profile_id"], "sp_auto_1_bo");
    ASSERT_EQ(roster.size(), 2u);
    // Ordinals count from 0 in the order of the pending list, so the second name has 1.
    EXPECT_EQ(roster[1].ordinal, 1);
    ASSERT_EQ(attendance.size(), 1u);
    EXPECT_EQ(attendance[0].app, "meet_chrome");
    EXPECT_EQ(attendance[0].left_ms, 9000);
    if (!c.table) {
      EXPECT_EQ(db->speaker_name_hints_for("m1").value().at(0).source, "direct-address");
    }
  }
}

// ---- the owner's voice from the microphone -----------------------------------------------

struct OwnerVoice : ::testing::Test {
  Rig r;
  // Runs the command while the test plays `seconds` of voice into the microphone.
  Outcome enroll(double voiced_s) {
    // The clock is gated before the command starts, so its recording time cannot run out before
    // the test has played the voice.
    r.clock->gate();
    // The command blocks for the length of the recording, so it runs on its own thread while this
    // one supplies the audio.
    auto answer = std::async(std::launch::async, [this] { return r.call("enroll_owner_voice"); });
    // If no capture starts within five seconds, the command's own answer is returned and no audio
    // is pushed.
    if (!r.host->wait_playing(5000)) return answer.get();
    // One second of silence follows the voice, so the track is longer than the speech in it and
    // the command has to measure the voiced part.
    const auto voice = testing::synth({{0, 0.0, voiced_s}}, voiced_s + 1.0);
    // Audio goes in as pieces of 1600 samples, 100 ms each, and the inner bound shortens the last
    // piece when the length is not a multiple.
    for (size_t i = 0; i < voice.size(); i += 1600) {
      std::vector<int16_t> chunk;
      for (size_t k = i; k < std::min(voice.size(), i + 1600); ++k) chunk.push_back(testing::to_i16(voice[k]));
      r.host->push_i16(chunk);
    }
    // The ten seconds pass; the clock lets the command on.
    r.clock->run_for(10'000, 100);
    return answer.get();
  }
};

TEST_F(OwnerVoice, NeedsSixSecondsOfVoiceAndFoldsRecordings) {
  ::testing::internal::CaptureStderr();
  // The limit of six seconds is inclusive: 5.9 is refused and 6.0 passes. The refused take leaves
  // no trace in the count, which is 1 after the first good one.
  Outcome short_take = enroll(5.9);
  Outcome first = enroll(6.0);
  Outcome second = enroll(8.0);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(short_take.ok);
  EXPECT_EQ(short_take.value,
            "We heard only 5.9s of clear speech (need 6s). Move closer to the mic and read the sentence out loud, then "
            "try again.");
  ASSERT_TRUE(first.ok) << first.value.dump();
  EXPECT_EQ(first.value["meeting_count"], 1);
  ASSERT_TRUE(second.ok) << second.value.dump();
  EXPECT_EQ(second.value["enrolled"], true);
  EXPECT_EQ(second.value["meeting_count"], 2);
  EXPECT_TRUE(has(log, "[owner-gate] mic check seeded the owner voiceprint (meetings=1)")) << log;
  EXPECT_TRUE(has(log, "[owner-gate] mic check updated the owner voiceprint (meetings=2)")) << log;
  auto owner = commands::owner_profile(r.profiles());
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->id, "sp_owner");
  EXPECT_TRUE(files_with(r.recordings(), "rec-").empty()) << "every capture file is gone";
}

TEST_F(OwnerVoice, RefusedDuringARecording) {
  // The recording is started through the audio slot directly, so the command meets a capture it
  // did not start and must leave running.
  auto started = r.st().audio.lock()->start(r.recordings(), 0, std::nullopt);
  ASSERT_TRUE(started.ok());
  Outcome o = r.call("enroll_owner_voice");
  EXPECT_EQ(o.value, "A recording is already in progress — finish it before setting up your voice.");
  EXPECT_EQ(files_with(r.recordings(), "rec-").size(), 1u) << "no second capture";
  EXPECT_TRUE(r.st().audio.lock()->running());
  (void)r.st().audio.lock()->stop();
}

// ---- invitees --------------------------------------------------------------------------

struct Invitees : ::testing::Test {
  testing::FakeGoogle g;
  std::unique_ptr<Rig> r;
  void SetUp() override {
    // The client id is set in the environment before the rig is built, and the account is added
    // after that, once the calendar slot exists.
    setenv("QUENNET_GOOGLE_CLIENT_ID", "cid.apps", 1);
    r = std::make_unique<Rig>([this](app::Services& s) { s.google = g.endpoints(); });
    auto cal = r->st().calendar.lock();
    // The mixed case of this address matters: the invitations below spell it differently, and the
    // account holder must be recognised all the same.
    ASSERT_TRUE(cal->add_account({"google", "Ada@Olvik.com", {{"primary", "Ada", true}}}, "at-1", "rt-1").ok());
  }
  void TearDown() override {
    // The application is torn down while the fake service and the environment variable it used are
    // still in place.
    r.reset();
    unsetenv("QUENNET_GOOGLE_CLIENT_ID");
  }
  void invite(const std::string& attendees) {
    auto lk = g.lock();
    // The attendee list is pasted in as raw JSON, so the caller must pass a complete array.
    // Calling again replaces the earlier answer.
    g.single["primary"] = {200, R"({"id":"ev1","summary":"Sync","start":{"dateTime":"2025-03-05T10:00:00Z"},
      "end":{"dateTime":"2025-03-05T11:00:00Z"},"attendees":)" + attendees + "}"};
  }
  // Counts the requests that reached the fake service for this one event, which is how the tests
  // tell a stored answer from a fetched one.
  size_t event_reads() {
    size_t n = 0;
    for (const auto& t : g.targets()) n += t.find("/events/ev1") != std::string::npos;
    return n;
  }
};

TEST_F(Invitees, PicksOtherParticipantsAndStoresThem) {
  r->save_meeting("m1", "", "", "ev1");
  // The names left out are the account's own address in another case, the entry marked as self,
  // the declined one, the blank one and the one without a name. A tentative reply or no reply at
  // all still counts as taking part.
  invite(R"([{"email":"ada@olvik.COM","displayName":"Ada"},{"email":"me@x.com","self":true,"displayName":"Me"},
    {"email":"d@x.com","displayName":"  Dana  ","responseStatus":"accepted"},{"displayName":"Lee","responseStatus":"declined"},
    {"displayName":"Kim","responseStatus":"tentative"},{"displayName":"   "},{"email":"n@x.com"},{"displayName":"Noor"}])");
  ::testing::internal::CaptureStderr();
  Json first = r->call("meeting_invitee_names", {{"meetingId", "m1"}}).value;
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(first, Json::parse(R"(["Dana","Kim","Noor"])"));
  EXPECT_TRUE(has(log, "[resolve] invitee snapshot for m1: 3 name(s) from the linked invite")) << log;
  const size_t reads = event_reads();
  EXPECT_EQ(reads, 1u);
  EXPECT_EQ(r->call("meeting_invitee_names", {{"meetingId", "m1"}}).value, first);
  EXPECT_EQ(event_reads(), reads) << "stored names need no request";
  EXPECT_EQ(r->call("meeting_invitee_names", {{"meetingId", "nope"}}).value, "meeting nope not found");
  // Without a linked event there is nothing to ask for, and the answer is an empty list instead of
  // an error.
  r->save_meeting("lone", "");
  EXPECT_EQ(r->call("meeting_invitee_names", {{"meetingId", "lone"}}).value, Json::array());
}

// An empty list is not stored, so it cannot be told from a list not yet fetched and the next call
// asks again. Two calls make two requests; after the invitation changes, a third finds a name and
// stores it, and the fourth call needs none.
TEST_F(Invitees, AnEmptySnapshotIsAskedForAgain) {
  r->save_meeting("m1", "[00:01] Speaker 1: hello there everyone", "", "ev1");
  invite(R"([{"email":"me@x.com","self":true,"displayName":"Me"},{"email":"ADA@olvik.com","displayName":"Ada"}])");
  EXPECT_EQ(r->call("meeting_invitee_names", {{"meetingId", "m1"}}).value, Json::array());
  EXPECT_TRUE(r->st().db.lock()->meeting_invitees_for("m1").value().empty());
  EXPECT_TRUE(r->call("get_speaker_resolve_data", {{"meetingId", "m1"}}).ok);
  EXPECT_EQ(event_reads(), 2u);
  invite(R"([{"displayName":"Dana"}])");
  EXPECT_TRUE(r->call("get_speaker_resolve_data", {{"meetingId", "m1"}}).ok);
  EXPECT_EQ(r->call("meeting_invitee_names", {{"meetingId", "m1"}}).value, Json::parse(R"(["Dana"])"));
  EXPECT_EQ(event_reads(), 3u);
}

// ---- through the loopback transport ----------------------------------------------------

TEST(SpeakersServe, NamingAfterARealTranscription) {
  test::TempHome home;
  const char* src = std::getenv("TQ_SOURCE_DIR");
  ASSERT_TRUE(src) << "TQ_SOURCE_DIR unset";
  // One catalog entry supplies both the file name for the generated model and the id sent with the
  // request, so the two cannot drift apart.
  const auto entry = catalog::whisper_options().front();
  const auto model = models::cache_path(home.data(), entry.file);
  stdfs::create_directories(model.parent_path());
  ASSERT_EQ(std::system(fmt::format("/usr/bin/python3 '{}/tests/fixtures/make_tiny_whisper.py' '{}' >/dev/null", src,
                                    model.string())
                            .c_str()),
            0);
  const stdfs::path mic = home.data() / "recordings" / ("rec-" + random::uuid_v4() + ".wav");
  stdfs::create_directories(mic.parent_path());
  // A quiet track: the transcription runs whole without decoding the tiny model's noise.
  testing::write_track(mic, std::vector<float>(2 * 16000, 0.0f));

  test::Process proc;
  ASSERT_TRUE(proc.start({"--serve"}, (home.root / "serve.log").string()));
  // The server reports its port and token in one line of output. Reading it with a limit of 20
  // seconds also waits until the process is ready to be called.
  auto line = test::parse_serving(proc.read_line(20'000));
  ASSERT_TRUE(line);
  httplib::Client client("127.0.0.1", line->port);
  client.set_read_timeout(300, 0);
  // Posts the arguments with the token and unwraps the reply's value. When no reply arrives, the
  // result is an object with a "transport" key, which the comparisons below do not accept.
  auto call = [&](const std::string& cmd, const Json& args) {
    auto r = client.Post(("/ipc/" + cmd).c_str(), {{"X-IPC-Token", line->token}}, args.dump(), "application/json");
    if (!r) return Json{{"transport", "failed"}};
    Json env = Json::parse(r->body);
    EXPECT_EQ(env.value("ok", false), true) << cmd << ": " << env.dump();
    return env.value("value", Json());
  };

  // With diarization off no cluster voices are cached, which is why the confirmation below names
  // the speaker without enrolling.
  Json text = call("transcribe_recording", {{"micPath", mic.string()}, {"modelId", entry.id}, {"diarize", false}, {"language", "en"}});
  ASSERT_TRUE(text.is_string()) << text.dump();
  const Json meeting = {{"id", "m-serve"}, {"title", "Sync"}, {"started_at", 1'700'000'000}, {"ended_at", 1'700'000'100},
                        {"transcript", "[00:01] Speaker 1: the quarterly budget review starts on monday"},
                        {"raw_notes", "Speaker 1 owns the budget"}, {"enhanced_notes", ""}, {"linked_event_id", nullptr}};
  call("save_meeting", {{"meeting", meeting}});
  // Nothing is pending after this run, so the save succeeds with an empty list.
  EXPECT_EQ(call("save_speaker_suggestions", {{"meetingId", "m-serve"}}), Json::array());
  EXPECT_TRUE(call("save_meeting_segments", {{"meetingId", "m-serve"}}).is_number_integer());
  Json cards = call("get_speaker_resolve_data", {{"meetingId", "m-serve"}});
  ASSERT_EQ(cards.size(), 1u) << cards.dump();
  EXPECT_EQ(cards[0]["speaker"], "Speaker 1");
  EXPECT_EQ(call("confirm_speaker_name", {{"meetingId", "m-serve"}, {"speaker", "Speaker 1"}, {"name", "Ana"}}),
            Json::parse(R"({"enrolled":false,"profile":null})"));
  Json saved = call("get_meeting", {{"id", "m-serve"}});
  // The new name must reach the stored transcript and also the raw notes, where the label stands
  // inside a sentence.
  EXPECT_EQ(saved["transcript"], "[00:01] Ana: the quarterly budget review starts on monday");
  EXPECT_EQ(saved["raw_notes"], "Ana owns the budget");
  EXPECT_EQ(call("meeting_invitee_names", {{"meetingId", "m-serve"}}), Json::array());
  EXPECT_EQ(call("owner_voice_status", Json::object())["enrolled"], false);
  EXPECT_EQ(call("list_speaker_profiles", Json::object()), Json::array());
}

}  // namespace
}  // namespace tq
