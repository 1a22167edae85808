// The state record's slots: their kinds and order, shared handles, and the one lock order.
#include "app/slots.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app_fixture.hpp"

namespace tq::app {
namespace {

// Checks the slots of the state record from three sides: the table of permitted nestings, the
// reports that real guards make, and how copies and other threads see one slot. Most tests build a
// full state on a database in a temporary home and then take guards on its slots. This helper
// collects the reported nestings: its constructor installs a handler that appends each message
// under its own mutex, and its destructor removes the handler. The handler captures this object,
// so it must not stay installed once the object is gone.
struct Violations {
  std::vector<std::string> seen;
  std::mutex mu;
  Violations() {
    lock_order::set_violation_handler([this](const std::string& s) {
      std::lock_guard<std::mutex> lk(mu);
      seen.push_back(s);
    });
  }
  ~Violations() { lock_order::set_violation_handler(nullptr); }
};

// Each row asks about one pair, with the outer lock already held. Several pairs appear in both
// directions, so that an order allowed one way is seen to be refused the other way. The last two
// rows hold a blocking lock outside and are refused whatever the kind of the inner one.
TEST(LockOrder, OnlyTheListedNestingsAndBlockingInnermost) {
  using S = SlotId;
  constexpr auto A = LockKind::async;
  constexpr auto B = LockKind::blocking;
  struct Case {
    S outer;
    LockKind ok_kind;
    S inner;
    LockKind ik;
    bool allowed;
  };
  const Case cases[] = {
      {S::audio, A, S::sonvesta, A, true},         {S::sonvesta, A, S::audio, A, false},
      {S::db, A, S::transcriber, A, true},         {S::transcriber, A, S::db, A, false},
      {S::incremental, A, S::transcriber, A, true}, {S::mute_guard, A, S::db, A, true},
      {S::mute_guard, A, S::diarizer, A, true},    {S::db, A, S::mute_guard, A, false},
      {S::calendar, A, S::db, A, true},            {S::db, A, S::calendar, A, false},
      {S::db, A, S::last_voiceprints, A, true},    {S::last_voiceprints, A, S::db, A, false},
      {S::db, A, S::audio, A, false},              {S::db, A, S::db, A, false},
      {S::roster_tap, A, S::roster_state, B, true}, {S::db, A, S::pending_name_hints, B, true},
      {S::db, A, S::pending_roster, B, true},      {S::db, A, S::roster_state, B, true},
      {S::retro, B, S::db, A, false},              {S::roster_state, B, S::pending_roster, B, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(lock_order::allowed(c.outer, c.ok_kind, c.inner, c.ik), c.allowed)
        << slot_name(c.outer) << " then " << slot_name(c.inner);
}

TEST(LockOrder, GuardsReportNestingsOffTheOrder) {
  test::TempHome home;
  Violations v;
  test::TempHome home_;
  AppState st = AppState::build(db::Db::open((home_.root / "q.sqlite").string()).value());
  {
    // This guard lasts for the whole block, so db and then diarizer are each judged against
    // mute_guard. The inner braces end the db guard first, which keeps the pair db and diarizer
    // out of this test.
    auto g1 = st.mute_guard.lock();
    { auto g2 = st.db.lock(); }
    auto g3 = st.diarizer.lock();  // after releasing db: allowed
  }
  {
    auto g1 = st.db.lock();
    auto g2 = st.pending_name_hints.lock();
  }
  {
    auto g2 = st.pending_name_hints.lock();
    auto g3 = st.pending_roster.lock();  // the hints were released first in real use
  }
  { auto g = st.transcriber.lock(); auto g2 = st.db.lock(); }
  // The first two blocks must add nothing, and the last two add one message each, in the order
  // they run. The assertion is fatal because the next lines index into the list.
  ASSERT_EQ(v.seen.size(), 2u);
  EXPECT_EQ(v.seen[0], "pending_roster taken while holding pending_name_hints");
  EXPECT_EQ(v.seen[1], "db taken while holding transcriber");
}

TEST(AppStateRecord, EverySlotInOrderWithItsKindAndSharedHandles) {
  test::TempHome home_;
  AppState st = AppState::build(db::Db::open((home_.root / "q.sqlite").string()).value());
  constexpr auto A = LockKind::async;
  constexpr auto B = LockKind::blocking;
  const std::pair<SlotId, LockKind> got[] = {
      {st.db.id(), st.db.kind()}, {st.audio.id(), st.audio.kind()}, {st.sonvesta.id(), st.sonvesta.kind()},
      {st.transcriber.id(), st.transcriber.kind()}, {st.diarizer.id(), st.diarizer.kind()},
      {st.vision.id(), st.vision.kind()}, {st.calendar.id(), st.calendar.kind()},
      {st.last_voiceprints.id(), st.last_voiceprints.kind()}, {st.streaming.id(), st.streaming.kind()},
      {st.incremental.id(), st.incremental.kind()}, {st.pipeline_timing.id(), st.pipeline_timing.kind()},
      {st.meeting_observations.id(), st.meeting_observations.kind()},
      {st.vision_worker.id(), st.vision_worker.kind()},
      {st.pending_suggestions.id(), st.pending_suggestions.kind()},
      {st.pending_name_hints.id(), st.pending_name_hints.kind()},
      {st.pending_roster.id(), st.pending_roster.kind()}, {st.watcher.id(), st.watcher.kind()},
      {SlotId::watcher_shared, A}, {st.mute_guard.id(), st.mute_guard.kind()},
      {st.roster_tap.id(), st.roster_tap.kind()}, {st.roster_state.id(), st.roster_state.kind()},
      {st.last_finalize.id(), st.last_finalize.kind()}, {st.dictionary_bias.id(), st.dictionary_bias.kind()},
      {st.retro.id(), st.retro.kind()}, {st.vision_summary.id(), st.vision_summary.kind()},
  };
  // Both tables are indexed by the numeric value of the slot id, so a new slot needs its entry at
  // the same position in each.
  const LockKind kinds[kSlotCount] = {A, A, A, A, A, A, A, A, A, A, B, B, A, B, B, B, A, A, A, A, B, B, B, B, B};
  for (int i = 0; i < kSlotCount; ++i) {
    // The row number must equal the enum value: calendar stands in row 6, so its id must convert
    // to 6.
    EXPECT_EQ(static_cast<int>(got[i].first), i);
    if (got[i].first != SlotId::watcher_shared) {
      EXPECT_EQ(got[i].second, kinds[i]) << slot_name(got[i].first);
    }
  }
  ASSERT_TRUE(st.watcher_shared);
  {
    auto inc = st.incremental.lock();
    // The slot guard covers the handle, while the state behind it has a mutex of its own that must
    // be held to read the value.
    std::lock_guard<std::mutex> lk(inc->state->mu);
    EXPECT_EQ(inc->state->value.reason, "no recording yet");
  }

  AppState copy = st;
  EXPECT_EQ(st.db.use_count(), 2);
  // The guard is a temporary that ends with this statement, so the next line can lock the same
  // slot again through the other record.
  copy.pending_roster.lock()->push_back("Ada");
  EXPECT_EQ(st.pending_roster.lock()->size(), 1u) << "copies share the slots";
}

TEST(AppStateRecord, ATaskWaitsForASlotThatBlockingWorkHolds) {
  test::TempHome home_;
  AppState st = AppState::build(db::Db::open((home_.root / "q.sqlite").string()).value());
  Runtime rt;
  std::atomic<bool> held{false};
  std::thread job([&] {
    auto g = st.transcriber.lock();
    held = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  });
  while (!held) std::this_thread::yield();
  // Timing starts once the other thread is known to hold the slot. Nearly 100 ms of its sleep
  // remain, and the 50 ms bound below leaves room for scheduling delays.
  auto t0 = std::chrono::steady_clock::now();
  std::promise<bool> got;
  rt.spawn([&] {
    auto g = st.transcriber.lock();
    got.set_value(true);
  });
  // Waiting here also keeps the locals that the task captured by reference alive until it has set
  // the result.
  EXPECT_TRUE(got.get_future().get());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));
  job.join();
}

}  // namespace
}  // namespace tq::app
