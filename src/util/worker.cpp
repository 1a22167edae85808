#include "util/worker.hpp"

#include "util/thread.hpp"

namespace tq {

void WorkerSlot::start(std::string name, std::function<void(StopFlagPtr)> fn) {
  for (;;) {
    stop();
    std::lock_guard<std::mutex> lk(mu_);
    // Another caller started its worker between our stop and this lock: stop that one too,
    // rather than overwrite a running thread's handle.
    if (handle_) continue;
    StopFlagPtr f = flag_;
    handle_.emplace(spawn_named(std::move(name), [f, fn = std::move(fn)]() { fn(f); }));
    return;
  }
}

void WorkerSlot::stop() {
  std::optional<std::thread> h;
  {
    std::lock_guard<std::mutex> lk(mu_);
    flag_->request_stop();
    h.swap(handle_);
    flag_ = std::make_shared<StopFlag>();
  }
  // Joined outside the lock: the worker may itself ask whether it is running.
  if (h && h->joinable()) {
    if (h->get_id() == std::this_thread::get_id()) h->detach();
    else h->join();
  }
}

bool WorkerSlot::running() const {
  std::lock_guard<std::mutex> lk(mu_);
  return handle_.has_value();
}

StopFlagPtr WorkerSlot::flag() const {
  std::lock_guard<std::mutex> lk(mu_);
  return flag_;
}

}  // namespace tq
