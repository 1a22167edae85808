/*
 * Sends requests through fetch and stream to an HTTP server running inside the test process, so no
 * outside network is needed. Server binds a free loopback port, serves from its own thread and
 * offers routes that echo, redirect, loop or stay silent. The tests check headers, redirects, size
 * limits and cancellation against those routes. Each test makes its own Server, whose destructor
 * must release a silent response before it joins the thread.
 */
#include "platform/http.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <thread>

namespace tq::http {
namespace {

class Server {
 public:
  Server() {
    svr_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("X-Seen-Agent", req.get_header_value("User-Agent"));
      res.set_content(req.get_header_value("X-Token") + ":" + req.body, "text/plain");
    });
    svr_.Get("/hop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/teapot"); });
    svr_.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
    svr_.Get("/teapot", [](const httplib::Request&, httplib::Response& res) {
      res.status = 418;
      res.set_content("short and stout", "text/plain");
    });
    // Starts a chunked response and then writes no data, so a client gets no body to wake it up.
    // The loop ends on release or when the client has gone; returning false ends the response.
    svr_.Get("/silent", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
        while (!release_ && sink.is_writable()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return false;
      });
    });
    // Binding before the thread starts means port_ is known, and no longer changes, by the time
    // url uses it.
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    while (!svr_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Server() {
    // Set before stop and join, since a handler still looping in /silent would hold up the
    // server's shutdown.
    release_ = true;
    svr_.stop();
    thread_.join();
  }
  std::string url(const std::string& p) const { return "http://127.0.0.1:" + std::to_string(port_) + p; }

 private:
  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
  // Atomic because the destructor writes it while a server thread reads it.
  std::atomic<bool> release_{false};
};

TEST(Http, FetchSendsHeadersAndBodyAndFollowsRedirects) {
  Server s;
  Request post;
  post.method = "POST";
  post.url = s.url("/echo");
  post.headers = {{"X-Token", "t1"}};
  post.body = "hello";
  auto r = fetch(post);
  ASSERT_TRUE(r.ok()) << r.error().chain();
  EXPECT_EQ(r->head.status, 200);
  EXPECT_EQ(r->body, "t1:hello");
  // The server sent "X-Seen-Agent", so header lookup ignores case.
  EXPECT_EQ(r->head.header("x-seen-agent"), "tarnquill/0.1");
  // "t1:hello" is 8 bytes.
  EXPECT_EQ(r->head.content_length, 8u);

  Request get;
  get.url = s.url("/hop");
  r = fetch(get);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->head.status_text(), "418 I'm a teapot");  // a status is the caller's to judge
  EXPECT_EQ(r->head.url, s.url("/teapot"));
  EXPECT_EQ(r->body, "short and stout");

  ResponseHead h2;  // no phrase on the status line
  h2.status = 404;
  // The phrase is filled in from the code; a code without a known phrase, such as 599, gives the
  // bare number.
  EXPECT_EQ(h2.status_text(), "404 Not Found");
  h2.status = 599;
  EXPECT_EQ(h2.status_text(), "599");

  // The body "short and stout" has 15 bytes, over the limit of 4, and the result is an error
  // rather than a cut body.
  auto capped = fetch(get, 4);
  ASSERT_FALSE(capped.ok());
  EXPECT_EQ(capped.error().message(), "response larger than 4 bytes");

  // This route redirects to itself, so only the redirect limit ends the request.
  get.url = s.url("/loop");
  get.max_redirects = 3;
  EXPECT_FALSE(fetch(get).ok());
  get.url = "file:///etc/hostname";  // only http and https
  EXPECT_FALSE(fetch(get).ok());
}

TEST(Http, CancelStopsARequestThatReceivesNothing) {
  Server s;
  std::atomic<bool> cancel{false};
  Request req;
  req.url = s.url("/silent");
  req.cancel = &cancel;
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel = true;
  });
  Failure f;
  const auto start = std::chrono::steady_clock::now();
  auto r = stream(req, {}, {}, {}, &f);
  // The thread writes to cancel, a local variable, so it must finish before the test returns.
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "canceled");
  EXPECT_TRUE(f.canceled);
}

}  // namespace
}  // namespace tq::http
