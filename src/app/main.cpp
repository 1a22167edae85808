/*
 * Turns the command line into RunOptions and passes them to run, whose result becomes the exit
 * code; a bad argument returns 2 before run is called.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/lib.hpp"
#include "app/version.hpp"

int main(int argc, char** argv) {
  tq::app::RunOptions opts;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("%s %s\n", tq::app::kAppName, tq::app::kVersion);
      return 0;
    }
    if (std::strcmp(argv[i], "--serve") == 0) {
      opts.serve = true;
    } else if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      char* end = nullptr;
      long p = std::strtol(argv[++i], &end, 10);
      // Text after the number leaves end short of the terminator, so "80x" is refused; an empty
      // argument parses as 0 and fails the range check.
      if (!end || *end != '\0' || p < 1 || p > 65535) {
        std::fprintf(stderr, "[app] --port needs a number from 1 to 65535\n");
        return 2;
      }
      opts.port = static_cast<int>(p);
    } else {
      std::fprintf(stderr, "[app] unknown argument %s (use --version, --serve, --port N)\n", argv[i]);
      return 2;
    }
  }
  return tq::app::run(opts);
}
