#pragma once
// Named threads. The kernel keeps at most 15 bytes of a name; the full name lives in a
// thread-local for crash reports and logs.
#include <functional>
#include <string>
#include <thread>

namespace tq {

void set_thread_name(const std::string& name);
const std::string& current_thread_name();
std::thread spawn_named(std::string name, std::function<void()> fn);

}  // namespace tq
