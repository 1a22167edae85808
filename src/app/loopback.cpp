#include "app/loopback.hpp"

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "app/assets.hpp"
#include "app/lib.hpp"
#include "app/wire.hpp"
#include "util/log.hpp"
#include "util/random.hpp"
#include "util/thread.hpp"

namespace tq::app {

namespace {
constexpr int kKeepAliveMs = 15'000;

// One event-stream client: a queue the emitter fills and the stream drains.
struct Client {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> q;
  bool closed = false;
};

void send_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  // Not a type the server compresses: on loopback compression only costs time.
  res.set_content(wire::dump(body), "application/json; charset=utf-8");
}
}  // namespace

bool constant_time_equal(const std::string& a, const std::string& b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

struct LoopbackServer::Impl {
  App& app;
  httplib::Server svr;
  std::thread thread;
  std::string token;
  int port = 0;
  int hub_sub = 0;
  std::mutex clients_mu;
  std::vector<std::shared_ptr<Client>> clients;

  explicit Impl(App& a) : app(a) {}

  bool host_ok(const httplib::Request& req) const {
    std::string host = req.get_header_value("Host");
    return host == fmt::format("127.0.0.1:{}", port) || host == fmt::format("localhost:{}", port);
  }

  void broadcast(const std::string& name, const Json& payload) {
    Json ev = Json::object();
    ev["event"] = name;
    ev["payload"] = payload;
    std::string frame = "data: " + wire::dump(ev) + "\n\n";
    std::lock_guard<std::mutex> lk(clients_mu);
    for (auto& c : clients) {
      {
        std::lock_guard<std::mutex> cl(c->mu);
        c->q.push_back(frame);
      }
      c->cv.notify_one();
    }
  }

  void routes() {
    svr.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (host_ok(req)) return httplib::Server::HandlerResponse::Unhandled;
      send_json(res, 403, Json{{"ok", false}, {"error", "forbidden host"}});
      return httplib::Server::HandlerResponse::Handled;
    });

    svr.Post(R"(/ipc/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      if (!constant_time_equal(req.get_header_value("X-IPC-Token"), token))
        return send_json(res, 401, Json{{"ok", false}, {"error", "unauthorized"}});
      Json args = Json::object();
      if (!req.body.empty()) {
        auto parsed = json::parse_strict(req.body);
        if (!parsed.ok())
          return send_json(res, 400, Json{{"ok", false}, {"error", "invalid JSON body: " + parsed.error().message()}});
        args = std::move(parsed).value();
      }
      std::string name = req.matches[1];
      auto done = std::make_shared<std::promise<std::optional<commands::Outcome>>>();
      auto fut = done->get_future();
      // Synchronous commands run on the main thread, as in the window.
      app.main_thread().post([this, name, args = std::move(args), done]() mutable {
        auto once = std::make_shared<std::once_flag>();
        bool handled = commands::dispatch_command(
            app.registry(), app, name, std::move(args), [done, once](commands::Outcome o) {
              std::call_once(*once, [&] { done->set_value(std::move(o)); });
            });
        if (!handled) done->set_value(std::nullopt);
      });
      auto out = fut.get();
      if (!out) return send_json(res, 404, Json{{"ok", false}, {"error", fmt::format("unknown command `{}`", name)}});
      Json env = Json::object();
      env["ok"] = out->ok;
      env[out->ok ? "value" : "error"] = std::move(out->value);
      send_json(res, 200, env);
    });

    svr.Post(R"(/emit/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      if (!constant_time_equal(req.get_header_value("X-IPC-Token"), token))
        return send_json(res, 401, Json{{"ok", false}, {"error", "unauthorized"}});
      Json payload;
      if (!req.body.empty()) {
        auto parsed = json::parse_strict(req.body);
        if (!parsed.ok())
          return send_json(res, 400, Json{{"ok", false}, {"error", "invalid JSON body: " + parsed.error().message()}});
        payload = std::move(parsed).value();
      }
      app.emit_frontend_event(req.matches[1], payload);
      send_json(res, 200, Json{{"ok", true}, {"value", nullptr}});
    });

    svr.Get("/events", [this](const httplib::Request& req, httplib::Response& res) {
      if (!constant_time_equal(req.get_param_value("token"), token))
        return send_json(res, 401, Json{{"ok", false}, {"error", "unauthorized"}});
      auto c = std::make_shared<Client>();
      {
        std::lock_guard<std::mutex> lk(clients_mu);
        clients.push_back(c);
      }
      res.set_header("Cache-Control", "no-store");
      // A first comment tells the client the stream is open before any event exists.
      {
        std::lock_guard<std::mutex> cl(c->mu);
        c->q.push_back(": open\n\n");
      }
      res.set_chunked_content_provider(
          "text/event-stream",
          [c](size_t, httplib::DataSink& sink) {
            std::unique_lock<std::mutex> lk(c->mu);
            c->cv.wait_for(lk, std::chrono::milliseconds(kKeepAliveMs), [&] { return c->closed || !c->q.empty(); });
            if (c->closed) return false;
            if (c->q.empty()) c->q.push_back(": keep-alive\n\n");
            while (!c->q.empty()) {
              std::string f = std::move(c->q.front());
              c->q.pop_front();
              lk.unlock();
              if (!sink.is_writable() || !sink.write(f.data(), f.size())) return false;
              lk.lock();
            }
            return true;
          },
          [this, c](bool) {
            std::lock_guard<std::mutex> lk(clients_mu);
            std::erase(clients, c);
          });
    });

    svr.Get(R"(/.*)", [](const httplib::Request& req, httplib::Response& res) {
      const assets::Asset* a = assets::find(req.path);
      if (!a) {
        res.status = 404;
        res.set_content("not found", "text/plain");
        return;
      }
      auto body = assets::decode(*a);
      if (!body.ok()) {
        res.status = 500;
        res.set_content(body.error().message(), "text/plain");
        return;
      }
      res.set_header("Content-Security-Policy", std::string(assets::content_security_policy()));
      res.set_header("X-Content-Type-Options", "nosniff");
      res.set_header("Cache-Control", "no-cache");
      res.set_content(std::move(body).value(), a->mime);
    });
  }
};

LoopbackServer::LoopbackServer(App& app) : impl_(std::make_unique<Impl>(app)) {
  impl_->token = base64::encode_url(random::bytes(32));
}

LoopbackServer::~LoopbackServer() { stop(); }

Status LoopbackServer::start(int port) {
  Impl& m = *impl_;
  m.routes();
  if (port > 0) {
    if (!m.svr.bind_to_port("127.0.0.1", port)) return make_error("bind 127.0.0.1:{}", port);
    m.port = port;
  } else {
    m.port = m.svr.bind_to_any_port("127.0.0.1");
    if (m.port <= 0) return make_error("bind 127.0.0.1 on a free port");
  }
  m.hub_sub = m.app.events().subscribe([&m](const std::string& n, const Json& p) { m.broadcast(n, p); });
  m.thread = spawn_named("tarnquill-loopback", [&m] { m.svr.listen_after_bind(); });
  // A stop() before the accept loop runs would be lost: wait until it does.
  while (!m.svr.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return ok();
}

void LoopbackServer::stop() {
  Impl& m = *impl_;
  if (!m.thread.joinable()) return;
  m.app.events().unsubscribe(m.hub_sub);
  {
    std::lock_guard<std::mutex> lk(m.clients_mu);
    for (auto& c : m.clients) {
      std::lock_guard<std::mutex> cl(c->mu);
      c->closed = true;
      c->cv.notify_all();
    }
  }
  m.svr.stop();
  m.thread.join();
}

int LoopbackServer::port() const { return impl_->port; }
const std::string& LoopbackServer::token() const { return impl_->token; }
std::string LoopbackServer::url() const {
  return fmt::format("http://127.0.0.1:{}/#token={}", impl_->port, impl_->token);
}

}  // namespace tq::app
