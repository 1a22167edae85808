#include "util/thread.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>

#include <exception>

#include "util/log.hpp"

namespace tq {

namespace {
thread_local std::string t_name;

// Room for the crash writer and the unwinder it calls.
constexpr size_t kAltStackBytes = 128 * 1024;

struct AltStack {
  void* base = nullptr;
  AltStack() {
    stack_t cur{};
    // A stack someone already installed for this thread (the crash handler's own) stays.
    if (::sigaltstack(nullptr, &cur) == 0 && !(cur.ss_flags & SS_DISABLE)) return;
    void* p = ::mmap(nullptr, kAltStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (p == MAP_FAILED) return;
    stack_t ss{};
    ss.ss_sp = p;
    ss.ss_size = kAltStackBytes;
    if (::sigaltstack(&ss, nullptr) != 0) {
      ::munmap(p, kAltStackBytes);
      return;
    }
    base = p;
  }
  ~AltStack() {
    if (!base) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
    ::munmap(base, kAltStackBytes);
  }
};

std::string exception_text(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "";
  } catch (...) {
  }
  return "<non-string panic payload>";
}
}  // namespace

void set_thread_name(const std::string& name) {
  t_name = name;
  std::string cut = name.substr(0, 15);
  pthread_setname_np(pthread_self(), cut.c_str());
}

const std::string& current_thread_name() { return t_name; }

void name_main_thread() {
  if (t_name.empty()) t_name = "main";
}

void ensure_alt_signal_stack() { thread_local AltStack stack; }

std::thread spawn_named(std::string name, std::function<void()> fn) {
  return std::thread([name = std::move(name), fn = std::move(fn)]() {
    set_thread_name(name);
    ensure_alt_signal_stack();
    try {
      fn();
    } catch (...) {
      log("[thread] ", "{} ended by an uncaught exception: {}", name, exception_text(std::current_exception()));
      // Still inside the handler, so the terminate handler sees the exception and reports it.
      std::terminate();
    }
  });
}

}  // namespace tq
