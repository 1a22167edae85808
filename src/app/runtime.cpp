/*
 * Runs posted closures, either on worker threads that a Pool starts on demand or on the thread
 * that calls QueueMainThread::run. Both keep a deque under a mutex and release it while a closure
 * runs, so a closure can post more work. Pool::shutdown drains its queue before returning, whereas
 * QueueMainThread::quit leaves waiting closures unrun.
 */
#include "app/runtime.hpp"

#include "util/thread.hpp"

namespace tq::app {

Pool::Pool(std::string thread_name, size_t max_threads)
    : name_(std::move(thread_name)), max_(max_threads) {}

Pool::~Pool() { shutdown(); }

void Pool::shutdown() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopping_ = true;  // from here on threads_ does not change
  }
  cv_.notify_all();
  // Joined without mu_, which the workers need to drain the queue and exit.
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

void Pool::post(std::function<void()> job) {
  std::lock_guard<std::mutex> lk(mu_);
  // While stopping, the workers still running take the job; when none is left it is dropped.
  if (stopping_ && live_ == 0) return;
  jobs_.push_back(std::move(job));
  // A notified worker still counts as idle until it wakes, hence the comparison with the queue
  // length: one idle worker and two quick posts give 1 < 2, which starts another thread.
  if (!stopping_ && idle_ < jobs_.size() && threads_.size() < max_) {
    ++live_;
    threads_.push_back(spawn_named(name_, [this] { worker(); }));
  }
  cv_.notify_one();
}

void Pool::worker() {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lk, [&] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (jobs_.empty()) {  // stopping with nothing left
      --live_;
      return;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lk.unlock();
    job();
    lk.lock();
  }
}

Runtime::Runtime() : async_("tarnquill-rt", 256), blocking_("tarnquill-blocking", 64) {}

void QueueMainThread::post(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    q_.push_back(std::move(fn));
  }
  cv_.notify_one();
}

int QueueMainThread::run() {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return quit_ || !q_.empty(); });
    if (quit_) return code_;
    auto fn = std::move(q_.front());
    q_.pop_front();
    lk.unlock();
    fn();
    lk.lock();
  }
}

void QueueMainThread::quit(int code) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    quit_ = true;
    code_ = code;
  }
  cv_.notify_all();
}

}  // namespace tq::app
