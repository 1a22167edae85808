#include <cstdio>
#include <cstring>

#include "app/version.hpp"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("%s %s\n", tq::app::kAppName, tq::app::kVersion);
      return 0;
    }
  }
  std::fprintf(stderr, "[app] nothing to run yet; try --version\n");
  return 0;
}
