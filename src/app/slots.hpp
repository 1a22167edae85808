#pragma once
// The lock-protected, reference-counted cells of the application state, and the one lock
// order every holder keeps. Async slots are taken by command tasks and, in blocking mode,
// by blocking-pool jobs; blocking slots only for short copies and always innermost.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "util/locked.hpp"

namespace tq::app {

// In the order of the state record.
enum class SlotId : uint8_t {
  db,
  audio,
  sonvesta,
  transcriber,
  diarizer,
  vision,
  calendar,
  last_voiceprints,
  streaming,
  incremental,
  pipeline_timing,
  meeting_observations,
  vision_worker,
  pending_suggestions,
  pending_name_hints,
  pending_roster,
  watcher,
  watcher_shared,
  mute_guard,
  roster_tap,
  roster_state,
  last_finalize,
  dictionary_bias,
  retro,
  vision_summary,
};
inline constexpr int kSlotCount = 25;

enum class LockKind { async, blocking };

const char* slot_name(SlotId id);

namespace lock_order {
// Whether `inner` may be taken while `outer` (of kind `outer_kind`) is held.
bool allowed(SlotId outer, LockKind outer_kind, SlotId inner, LockKind inner_kind);
// Called by every slot guard; a nesting off the order is reported to the handler.
void on_acquire(SlotId id, LockKind kind);
void on_release(SlotId id);
// The default handler logs the violation. Tests install their own.
void set_violation_handler(std::function<void(const std::string&)> handler);
}  // namespace lock_order

template <typename T>
class Slot {
  struct Cell {
    template <typename... A>
    Cell(SlotId i, LockKind k, A&&... a) : id(i), kind(k), value(std::forward<A>(a)...) {}
    SlotId id;
    LockKind kind;
    std::mutex mu;
    T value;
  };

 public:
  class Guard {
   public:
    explicit Guard(std::shared_ptr<Cell> c) : c_(std::move(c)), lk_(c_->mu) {}
    Guard(std::shared_ptr<Cell> c, std::unique_lock<std::mutex> held) : c_(std::move(c)), lk_(std::move(held)) {}
    ~Guard() {
      if (c_) lock_order::on_release(c_->id);
    }
    Guard(Guard&& o) noexcept : c_(std::move(o.c_)), lk_(std::move(o.lk_)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    T& operator*() { return c_->value; }
    T* operator->() { return &c_->value; }

   private:
    std::shared_ptr<Cell> c_;
    std::unique_lock<std::mutex> lk_;
  };

  template <typename... A>
  static Slot make(SlotId id, LockKind kind, A&&... a) {
    Slot s;
    s.c_ = std::make_shared<Cell>(id, kind, std::forward<A>(a)...);
    return s;
  }

  // The same call from a command task and from a blocking-pool job: each runs on a thread
  // of its own, so waiting here holds up nobody else.
  Guard lock() const {
    lock_order::on_acquire(c_->id, c_->kind);
    return Guard(c_);
  }
  // The guard when the lock is free at once; nothing when it is busy.
  std::optional<Guard> try_lock() const {
    std::unique_lock<std::mutex> lk(c_->mu, std::try_to_lock);
    if (!lk.owns_lock()) return std::nullopt;
    lock_order::on_acquire(c_->id, c_->kind);
    return std::optional<Guard>(std::in_place, c_, std::move(lk));
  }
  // The view modules below the application take of this service: steps run under this lock.
  SharedRef<T> shared_ref() const {
    SharedRef<T> r;
    r.with = [s = *this](const typename SharedRef<T>::Step& step) {
      auto g = s.lock();
      step(*g);
    };
    r.try_with = [s = *this](const typename SharedRef<T>::Step& step) {
      auto g = s.try_lock();
      if (!g) return false;
      step(**g);
      return true;
    };
    return r;
  }
  SlotId id() const { return c_->id; }
  LockKind kind() const { return c_->kind; }
  long use_count() const { return c_.use_count(); }

 private:
  std::shared_ptr<Cell> c_;
};

// The view of a slot that modules below the application take: each step runs under the
// slot's lock, taken like any other guard (so the lock order is checked).
template <typename T>
SharedRef<T> shared_ref(const Slot<T>& slot) {
  return slot.shared_ref();
}

template <typename T>
using AsyncSlot = Slot<T>;
template <typename T>
using BlockingSlot = Slot<T>;

}  // namespace tq::app
