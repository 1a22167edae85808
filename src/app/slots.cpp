#include "app/slots.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "util/log.hpp"

namespace tq::app {

namespace {
constexpr const char* kNames[kSlotCount] = {
    "db",          "audio",          "sonvesta",           "transcriber",     "diarizer",
    "vision",      "calendar",       "last_voiceprints",   "streaming",       "incremental",
    "pipeline_timing", "meeting_observations", "vision_worker", "pending_suggestions",
    "pending_name_hints", "pending_roster", "watcher", "watcher_shared", "mute_guard",
    "roster_tap",  "roster_state",   "last_finalize",      "dictionary_bias", "retro",
    "vision_summary"};

struct Held {
  SlotId id;
  LockKind kind;
};
thread_local std::vector<Held> t_held;

std::mutex g_handler_mu;
std::function<void(const std::string&)> g_handler;

void report(const std::string& what) {
  std::function<void(const std::string&)> h;
  {
    std::lock_guard<std::mutex> lk(g_handler_mu);
    h = g_handler;
  }
  if (h) h(what);
  else log("[state] ", "lock order violation: {}", what);
}
}  // namespace

const char* slot_name(SlotId id) {
  auto i = static_cast<size_t>(id);
  return i < static_cast<size_t>(kSlotCount) ? kNames[i] : "?";
}

namespace lock_order {

bool allowed(SlotId outer, LockKind outer_kind, SlotId inner, LockKind inner_kind) {
  if (outer == inner) return false;
  // A blocking lock is innermost: nothing is taken while one is held.
  if (outer_kind == LockKind::blocking) return false;
  // A blocking lock may sit under any async one, for its short copy.
  if (inner_kind == LockKind::blocking) return true;
  using S = SlotId;
  static constexpr std::pair<S, S> kNestings[] = {
      {S::audio, S::sonvesta},      {S::db, S::transcriber},   {S::incremental, S::transcriber},
      {S::mute_guard, S::db},       {S::mute_guard, S::diarizer}, {S::calendar, S::db},
      {S::db, S::last_voiceprints},
      // Record start's live partials: starting the worker reads the transcriber's model.
      {S::streaming, S::transcriber},
      // The finalisation's owner check: one embedding at a time inside the transcription.
      {S::transcriber, S::diarizer},
  };
  return std::find(std::begin(kNestings), std::end(kNestings), std::make_pair(outer, inner)) !=
         std::end(kNestings);
}

void on_acquire(SlotId id, LockKind kind) {
  for (const Held& h : t_held) {
    if (!allowed(h.id, h.kind, id, kind)) {
      report(fmt::format("{} taken while holding {}", slot_name(id), slot_name(h.id)));
      break;
    }
  }
  t_held.push_back({id, kind});
}

void on_release(SlotId id) {
  for (auto it = t_held.rbegin(); it != t_held.rend(); ++it) {
    if (it->id == id) {
      t_held.erase(std::next(it).base());
      return;
    }
  }
}

void set_violation_handler(std::function<void(const std::string&)> handler) {
  std::lock_guard<std::mutex> lk(g_handler_mu);
  g_handler = std::move(handler);
}

}  // namespace lock_order
}  // namespace tq::app
