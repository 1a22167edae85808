#include "protocol.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace tq::sonvesta {
namespace {

// The reader closing its end must end the helper (status 1, no message), not kill it by signal
// or leave it writing into nothing.
TEST(FdOutput, FailedWriteEndsTheProcessWithStatus1) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int fd : {1, 2}) {
    EXPECT_EXIT(
        {
          signal(SIGPIPE, SIG_IGN);
          int p[2];
          if (pipe(p) != 0) _exit(9);
          close(p[0]);
          dup2(p[1], fd);
          FdOutput out;
          if (fd == 1) {
            const float samples[4] = {};
            out.write_stdout(samples, sizeof samples);
          } else {
            out.write_stderr("[sonvesta] lost\n");
          }
          _exit(0);
        },
        testing::ExitedWithCode(1), "")
        << "fd " << fd;
  }
}

}  // namespace
}  // namespace tq::sonvesta
