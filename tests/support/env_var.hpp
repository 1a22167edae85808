#pragma once
// An environment variable set (or cleared, for null) for one test's scope.
#include <stdlib.h>

#include <string>
#include <utility>

namespace tq::testing {

// Unset again afterwards, whatever it was before.
struct EnvVar {
  std::string name;
  EnvVar(std::string n, const char* v) : name(std::move(n)) {
    if (v) setenv(name.c_str(), v, 1);
    else unsetenv(name.c_str());
  }
  ~EnvVar() { unsetenv(name.c_str()); }
};

}  // namespace tq::testing
