#pragma once
// The loopback transport: the same dispatcher over HTTP on 127.0.0.1, for tests and
// machines without a display. Every request must carry the launch token (compared in
// constant time) and a Host naming this port, so neither another local user's page nor a
// rebound DNS name can drive it.
#include <memory>
#include <string>

#include "util/result.hpp"

namespace tq::app {

class App;

class LoopbackServer {
 public:
  explicit LoopbackServer(App& app);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Binds 127.0.0.1 (port 0: any free one) and serves on a thread of its own.
  Status start(int port);
  void stop();
  int port() const;
  const std::string& token() const;
  // "http://127.0.0.1:PORT/#token=TOKEN"
  std::string url() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Equal length and content, in time that does not depend on where they differ.
bool constant_time_equal(const std::string& a, const std::string& b);

}  // namespace tq::app
