#pragma once
// A client of `tarnquill --serve`'s command endpoint, as the page's service layer calls it.
#include <httplib.h>

#include <memory>
#include <string>

#include "app_fixture.hpp"
#include "util/json.hpp"

namespace tq::test {

struct IpcClient {
  std::unique_ptr<httplib::Client> client;
  std::string token;

  void connect(const ServingLine& line, int read_timeout_s = 0) {
    token = line.token;
    client = std::make_unique<httplib::Client>("127.0.0.1", line.port);
    if (read_timeout_s > 0) client->set_read_timeout(read_timeout_s, 0);
  }
  // {"ok":..., "value"|"error": ...}
  Json call(const std::string& cmd, const Json& args = Json::object()) {
    auto r = client->Post(("/ipc/" + cmd).c_str(), {{"X-IPC-Token", token}}, args.dump(), "application/json");
    // Neither this object nor the status one below has an "ok" key, so value() and error() both
    // fail their check on it.
    if (!r) return Json{{"transport", "failed"}};
    if (r->status != 200) return Json{{"status", r->status}};
    return Json::parse(r->body);
  }
  Json value(const std::string& cmd, const Json& args = Json::object()) {
    Json env = call(cmd, args);
    EXPECT_EQ(env.value("ok", false), true) << cmd << ": " << env.dump();
    return env.value("value", Json());
  }
  std::string error(const std::string& cmd, const Json& args = Json::object()) {
    Json env = call(cmd, args);
    EXPECT_EQ(env.value("ok", true), false) << cmd << ": " << env.dump();
    return env.value("error", "");
  }
};

}  // namespace tq::test
