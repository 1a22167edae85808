#pragma once
// Named threads. The kernel keeps at most 15 bytes of a name; the full name lives in a
// thread-local for crash reports and logs.
#include <functional>
#include <string>
#include <thread>

namespace tq {

void set_thread_name(const std::string& name);
const std::string& current_thread_name();
// Names the process's first thread for reports and logs only: renaming it in the kernel
// would rename the process as tools show it.
void name_main_thread();
// Gives the calling thread its own alternate signal stack (once; freed when the thread
// ends), so a fault handler still runs after a stack overflow on it.
void ensure_alt_signal_stack();
// Runs fn on a named thread with its own alternate signal stack. An exception that escapes
// fn is logged with the thread's name before it ends the process like any uncaught one.
std::thread spawn_named(std::string name, std::function<void()> fn);

}  // namespace tq
