#include "core/oauth_util.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "platform/child.hpp"
#include "support/temp_dir.hpp"
#include "util/fs.hpp"

using namespace tq;
using namespace tq::oauth_util;
using tq::testing::TempDir;

TEST(OauthUtil, B64urlRandomLengthsAndAlphabet) {
  const std::pair<size_t, size_t> cases[] = {{0, 0}, {1, 2}, {2, 3}, {3, 4}, {16, 22}, {32, 43}};
  for (auto [bytes, chars] : cases) {
    auto t = b64url_random(bytes).value();
    EXPECT_EQ(t.size(), chars) << bytes;
    for (char c : t) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << t;
  }
  EXPECT_NE(b64url_random(32).value(), b64url_random(32).value());
}

TEST(OauthUtil, ResponseBytesOverASocket) {
  platform::ignore_sigpipe();
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ASSERT_TRUE(write_response(sv[0], "400 Bad Request", "<b>no & \"code\" isn't</b>").ok());
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(sv[1], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  const std::string body =
      "<!doctype html><html><body style=\"font-family:system-ui;padding:3rem;text-align:center\">"
      "&lt;b&gt;no &amp; &quot;code&quot; isn&#39;t&lt;/b&gt;</body></html>";
  EXPECT_EQ(got, "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  ::close(sv[0]);
  ::close(sv[1]);
  // Ten ASCII characters add exactly ten bytes to the fixed page.
  EXPECT_EQ(response_body("0123456789").size(), response_body("").size() + 10);

  auto bad = write_response(-1, "200 OK", "x");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "write http response");
}

TEST(OauthUtil, OpenUrlPassesOneArgumentWithoutAShell) {
  TempDir d;
  const auto out = d / "args";
  const auto opener = d / "opener";
  ASSERT_TRUE(fs::write_file_atomic(opener, "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > '" + out.string() + ".tmp' && mv '" +
                                                out.string() + ".tmp' '" + out.string() + "'\n").ok());
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  const std::string url = "https://example.com/?a=1&b=$(touch " + (d / "pwned").string() + ");x";
  ASSERT_TRUE(open_url_with(opener.string(), url).ok());
  for (int i = 0; i < 300 && !std::filesystem::exists(out); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(fs::read_file(out).value(), "1|" + url + "|");
  EXPECT_FALSE(std::filesystem::exists(d / "pwned"));

  for (std::string bad : {"-e", "--help", ""}) {
    auto r = open_url_with(opener.string(), bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(), "open browser");
  }
  auto missing = open_url_with((d / "no-such-opener").string(), "https://x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open browser");
}
