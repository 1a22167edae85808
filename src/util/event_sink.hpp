#pragma once
// The back end's events to the front end. The application core fans them out to the
// desktop window and the loopback transport; tests record them.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "util/json.hpp"

namespace tq {

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(const std::string& name, const Json& payload) = 0;
};

// Drops everything: for callers that have nobody listening.
class NullEventSink final : public EventSink {
 public:
  void emit(const std::string&, const Json&) override {}
};

// Keeps every event, for tests.
class RecordingEventSink final : public EventSink {
 public:
  void emit(const std::string& name, const Json& payload) override {
    std::lock_guard<std::mutex> lk(mu_);
    events_.emplace_back(name, payload);
  }
  std::vector<std::pair<std::string, Json>> events() const {
    std::lock_guard<std::mutex> lk(mu_);
    return events_;
  }
  std::vector<Json> payloads(const std::string& name) const {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<Json> out;
    for (const auto& [n, p] : events_)
      if (n == name) out.push_back(p);
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> lk(mu_);
    events_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, Json>> events_;
};

}  // namespace tq
