#pragma once
// A worker slot: a shared stop flag plus an optional thread. Stopping sets the flag and
// joins; the next start gets a fresh flag, so a late reader of the old one still sees stop.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "util/clock.hpp"

namespace tq {

class WorkerSlot {
 public:
  WorkerSlot() : flag_(std::make_shared<StopFlag>()) {}
  ~WorkerSlot() { stop(); }
  WorkerSlot(const WorkerSlot&) = delete;
  WorkerSlot& operator=(const WorkerSlot&) = delete;

  // Starts a named thread running fn(flag). A running worker is stopped first; of two
  // concurrent callers the later one's worker is the one left running.
  void start(std::string name, std::function<void(StopFlagPtr)> fn);
  // Sets the flag, joins the thread, installs a fresh flag. Safe to call when idle.
  void stop();
  bool running() const;
  StopFlagPtr flag() const;

 private:
  mutable std::mutex mu_;
  StopFlagPtr flag_;
  std::optional<std::thread> handle_;
};

}  // namespace tq
