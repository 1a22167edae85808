#pragma once
// A value that several threads share behind one lock, and the view of such a service that
// modules below the application take: they never see the application's slots, only a way to
// run a step with the service while its lock is held. The application hands out a SharedRef
// over its own slot lock; tests and small owners build one over a Locked value.
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace tq {

template <typename T>
struct Locked {
  template <typename... A>
  explicit Locked(A&&... a) : value(std::forward<A>(a)...) {}
  std::mutex mu;
  T value;
};

template <typename T>
struct SharedRef {
  using Step = std::function<void(T&)>;
  // Runs the step with the service, waiting for its lock.
  std::function<void(const Step&)> with;
  // Runs the step only when the lock is free at once; false (step not run) when it is busy.
  std::function<bool(const Step&)> try_with;

  static SharedRef over(std::shared_ptr<Locked<T>> cell) {
    SharedRef r;
    r.with = [cell](const Step& step) {
      std::lock_guard<std::mutex> lk(cell->mu);
      step(cell->value);
    };
    r.try_with = [cell](const Step& step) {
      std::unique_lock<std::mutex> lk(cell->mu, std::try_to_lock);
      if (!lk.owns_lock()) return false;
      step(cell->value);
      return true;
    };
    return r;
  }
};

}  // namespace tq
