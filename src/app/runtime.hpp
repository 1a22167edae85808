#pragma once
// Where command bodies run: an async pool for command tasks and start-up tasks, a blocking
// pool for slow work, and the main thread's queue. Both pools grow on demand (up to a cap),
// so a task that waits for a slot lock holds only its own thread and never stalls the
// others.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace tq::app {

class Pool {
 public:
  Pool(std::string thread_name, size_t max_threads);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  void post(std::function<void()> job);
  // Runs what is queued, then joins the threads; later posts are dropped.
  void shutdown();

 private:
  void worker();

  std::string name_;
  size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  size_t live_ = 0;  // workers not yet ended
  bool stopping_ = false;
};

class Runtime {
 public:
  Runtime();
  // Lets the queued work of both pools finish (tasks first: they may wait on blocking jobs).
  void shutdown() {
    async_.shutdown();
    blocking_.shutdown();
  }
  // A task on the async runtime.
  void spawn(std::function<void()> task) { async_.post(std::move(task)); }
  // A job on the blocking pool, not waited for.
  void spawn_blocking(std::function<void()> job) { blocking_.post(std::move(job)); }
  // Runs f on the blocking pool and waits for its value.
  template <typename F>
  auto block_on(F f) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    auto p = std::make_shared<std::promise<R>>();
    auto fut = p->get_future();
    blocking_.post([p, f = std::move(f)]() mutable {
      if constexpr (std::is_void_v<R>) {
        f();
        p->set_value();
      } else {
        p->set_value(f());
      }
    });
    return fut.get();
  }

 private:
  Pool async_;
  Pool blocking_;
};

// The main thread's work queue where no GTK loop runs (the loopback transport): the
// synchronous commands and everything else that must run on the main thread.
class MainThread {
 public:
  virtual ~MainThread() = default;
  virtual void post(std::function<void()> fn) = 0;
};

class QueueMainThread final : public MainThread {
 public:
  void post(std::function<void()> fn) override;
  // Runs posted work on the calling thread until quit() (returns its exit code).
  int run();
  void quit(int code = 0);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  bool quit_ = false;
  int code_ = 0;
};

}  // namespace tq::app
