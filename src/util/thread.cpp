#include "util/thread.hpp"

#include <pthread.h>

namespace tq {

namespace {
thread_local std::string t_name;
}

void set_thread_name(const std::string& name) {
  t_name = name;
  std::string cut = name.substr(0, 15);
  pthread_setname_np(pthread_self(), cut.c_str());
}

const std::string& current_thread_name() { return t_name; }

std::thread spawn_named(std::string name, std::function<void()> fn) {
  return std::thread([name = std::move(name), fn = std::move(fn)]() {
    set_thread_name(name);
    fn();
  });
}

}  // namespace tq
