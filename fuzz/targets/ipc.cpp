// Every registered command through the dispatcher, as a page in the web view can call it:
// a command picked from the registry (so commands added later are fuzzed too), then either
// arguments built to the command's own argument list or any JSON value, plus the answer the
// language model gives. The application around it has every port stubbed: a fake audio
// host, keyring, shell and accessibility layer, a scratch home, and the process can neither
// start a child nor reach another machine (both are refused below, as a sandbox would).
#include <dlfcn.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fuzzer/FuzzedDataProvider.h>
#include <memory>
#include <mutex>
#include <thread>

#include "app/commands.hpp"
#include "app/lib.hpp"
#include "app/wire.hpp"
#include "common.hpp"
#include "fakes/fake_accessibility.hpp"
#include "fakes/fake_audio_input.hpp"
#include "fakes/fake_secret.hpp"
#include "fakes/fake_shell_ports.hpp"
#include "fakes/fake_speech_engine.hpp"
#include "platform/paths.hpp"
#include "util/json.hpp"

using namespace tq;

// ---- the sandbox: no child process, no connection off this machine, no name lookup ----

extern "C" int posix_spawn(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                           char* const[], char* const[]) {
  return EPERM;
}
extern "C" int posix_spawnp(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                            char* const[], char* const[]) {
  return EPERM;
}
extern "C" pid_t fork() {
  errno = EPERM;
  return -1;
}
extern "C" pid_t vfork() {
  errno = EPERM;
  return -1;
}
extern "C" int execve(const char*, char* const[], char* const[]) {
  errno = EPERM;
  return -1;
}
extern "C" int execv(const char*, char* const[]) {
  errno = EPERM;
  return -1;
}
extern "C" int execvp(const char*, char* const[]) {
  errno = EPERM;
  return -1;
}

namespace {
bool on_this_machine(const sockaddr* a) {
  if (a->sa_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr) >> 24) == 127;
  if (a->sa_family == AF_INET6) {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
  }
  return true;  // local sockets
}
}  // namespace

extern "C" int connect(int fd, const sockaddr* addr, socklen_t len) {
  using Fn = int (*)(int, const sockaddr*, socklen_t);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "connect"));
  if (addr && !on_this_machine(addr)) {
    errno = ENETUNREACH;
    return -1;
  }
  return real(fd, addr, len);
}

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
  using Fn = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "getaddrinfo"));
  addrinfo h = hints ? *hints : addrinfo{};
  if (node && std::strcmp(node, "localhost") != 0) h.ai_flags |= AI_NUMERICHOST;
  return real(node, service, &h, res);
}

namespace {

// What the language model answers during the current input.
std::mutex g_reply_mu;
std::string g_llm_reply;

struct World {
  app::QueueMainThread main;
  std::unique_ptr<app::App> app;
  std::thread loop;
  std::vector<std::string> names;  // sorted: the same input picks the same command
  std::vector<std::string> dumped;  // keeps the event listener's work from being optimised out
};

World& world() {
  static World* w = [] {
    const auto& home = fuzz::scratch();
    ::setenv("HOME", (home / "home").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tq-fuzz-bus", 1);
    ::setenv("PULSE_SERVER", "unix:/nonexistent/tq-fuzz-pulse", 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    for (const char* d : {"home", "run"}) std::filesystem::create_directories(home / d);

    auto* w = new World;
    w->app = std::make_unique<app::App>(w->main, commands::build_registry());
    w->app->set_accessibility(std::make_shared<fakes::FakeAccessibility>());
    w->app->events().subscribe([w](const std::string& name, const Json& payload) {
      // Both transports send every event as JSON text.
      w->dumped.assign(1, app::wire::dump(Json{{"event", name}, {"payload", payload}}));
    });

    app::Services s;
    s.speech_engine = std::make_shared<testing::FakeSpeechEngine>();
    s.llm = [](const app::LlmRequest&) -> Result<std::string> {
      std::lock_guard lk(g_reply_mu);
      return g_llm_reply;
    };
    s.speaker_names_timeout_ms = 200;
    s.capture.host = std::make_shared<fakes::FakeAudioHost>();
    s.capture.start_wait_ms = 20;
    s.sonvesta.build_path = (home / "no-such-helper").string();
    s.sonvesta.stop_wait_ms = 20;
    s.shortcuts = std::make_shared<fakes::FakeShortcuts>();
    s.notifier = std::make_shared<fakes::FakeNotifier>();
    s.tray = std::make_shared<fakes::FakeTray>();
    s.window = std::make_shared<fakes::FakeMainWindow>();
    s.retro_ready_wait_ms = 50;
    s.secrets = std::make_shared<fakes::FakeSecretStore>();
    // A closed port on this machine: every request fails at once.
    s.google = {"http://127.0.0.1:9", "http://127.0.0.1:9", "http://127.0.0.1:9", "http://127.0.0.1:9"};
    s.open_url = [](std::string_view) { return ok(); };
    s.sign_in_timeout_ms = 50;
    s.followup_draft_timeout_ms = 200;
    s.save_dialog = std::make_shared<fakes::FakeSaveDialog>();

    std::filesystem::create_directories(paths::data_dir());
    auto db = db::Db::open((paths::data_dir() / "quennet.sqlite").string());
    if (!db.ok()) {
      std::fprintf(stderr, "[fuzz] open the database: %s\n", db.error().message().c_str());
      std::abort();
    }
    w->app->manage(app::AppState::build(std::move(db).value(), std::move(s), w->app.get()));
    w->loop = std::thread([w] { w->main.run(); });
    w->names = w->app->registry().names();
    std::sort(w->names.begin(), w->names.end());
    return w;
  }();
  return *w;
}

int64_t some_integer(FuzzedDataProvider& fdp) {
  switch (fdp.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: return fdp.ConsumeIntegralInRange<int64_t>(-2, 10);
    case 1: return fdp.ConsumeIntegralInRange<int64_t>(0, 100'000'000'000);
    default: return fdp.ConsumeIntegral<int64_t>();
  }
}

Json some_json(FuzzedDataProvider& fdp) {
  auto parsed = json::parse_strict(fdp.ConsumeRandomLengthString(512));
  return parsed.ok() ? std::move(parsed).value() : Json();
}

Json value_for(const commands::ArgSpec& spec, FuzzedDataProvider& fdp) {
  using commands::ArgType;
  switch (spec.type) {
    case ArgType::text: return fdp.ConsumeRandomLengthString(128);
    case ArgType::integer: return some_integer(fdp);
    case ArgType::unsigned_int: return static_cast<uint64_t>(some_integer(fdp));
    case ArgType::u32: return fdp.ConsumeIntegral<uint32_t>() >> fdp.ConsumeIntegralInRange<int>(0, 31);
    case ArgType::boolean: return fdp.ConsumeBool();
    case ArgType::object: {
      Json v = some_json(fdp);
      return v.is_object() ? v : Json::object();
    }
    case ArgType::any: return some_json(fdp);
  }
  return nullptr;
}

// Arguments the command's own list accepts, mostly: now and then a key is left out.
Json args_for(const commands::Command& cmd, FuzzedDataProvider& fdp) {
  Json args = Json::object();
  for (const auto& spec : cmd.args) {
    if (fdp.ConsumeIntegralInRange<int>(0, 7) == 0) continue;
    if (spec.array) {
      Json arr = Json::array();
      for (int n = fdp.ConsumeIntegralInRange<int>(0, 4); n > 0; --n) arr.push_back(value_for(spec, fdp));
      args[spec.key] = std::move(arr);
    } else {
      args[spec.key] = value_for(spec, fdp);
    }
  }
  // What reaches the dispatcher came through JSON text: strings are valid UTF-8.
  return Json::parse(args.dump(-1, ' ', false, Json::error_handler_t::replace));
}

struct Answer {
  std::mutex mu;
  std::condition_variable cv;
  int replies = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = world();
  FuzzedDataProvider fdp(data, size);
  const std::string& name = w.names[fdp.ConsumeIntegral<uint16_t>() % w.names.size()];
  const commands::Command* cmd = w.app->registry().find(name);
  {
    std::lock_guard lk(g_reply_mu);
    g_llm_reply = fdp.ConsumeRandomLengthString(2048);
  }
  Json args;
  if (fdp.ConsumeBool()) {
    args = args_for(*cmd, fdp);
  } else {
    auto parsed = json::parse_strict(fdp.ConsumeRemainingBytesAsString());
    if (!parsed.ok()) return -1;  // no transport delivers it
    args = std::move(parsed).value();
  }

  // Quitting from the menu bar's first-run notice ends the process, as it should.
  if (name == "menu_bar_education_ack" && args.is_object() && args.value("quit", Json()) == Json(true)) return -1;

  auto answer = std::make_shared<Answer>();
  w.main.post([&w, name, args = std::move(args), answer]() mutable {
    bool handled = commands::dispatch_command(w.app->registry(), *w.app, name, std::move(args),
                                              [answer](commands::Outcome o) {
                                                // The transports send the answer as JSON text.
                                                std::string text = app::wire::dump(app::wire::envelope(o.ok, std::move(o.value)));
                                                (void)text;
                                                std::lock_guard lk(answer->mu);
                                                if (++answer->replies > 1) {
                                                  std::fprintf(stderr, "[fuzz] a call was answered twice\n");
                                                  std::abort();
                                                }
                                                answer->cv.notify_all();
                                              });
    if (!handled) {
      std::fprintf(stderr, "[fuzz] a registered command was not handled\n");
      std::abort();
    }
  });
  std::unique_lock lk(answer->mu);
  if (!answer->cv.wait_for(lk, std::chrono::seconds(60), [&] { return answer->replies > 0; })) {
    std::fprintf(stderr, "[fuzz] `%s` never answered\n", name.c_str());
    std::abort();
  }
  return 0;
}
