// Stand-in meeting-window helper. Reads command lines until end of input and answers each
// from a script.
//   QUORVANE_SCRIPT  file of lines "KIND<TAB>answer", KIND one of CAPTURE, CAPTURE_FRAME,
//                    CAPTURE_SLIDE or "*". A request takes the next unused line of its kind;
//                    when they are used up, the last one again. Answers are sent as written,
//                    except the directives:
//                      @exit            exit without answering
//                      @hang            never answer
//                      @partial TEXT    write TEXT without a line feed, then exit
//                      @big N           a line of N bytes that is not JSON
//                      @then-exit TEXT  answer TEXT, then exit
//   QUORVANE_LOG     file that receives every command line read, "\r" written as "\\r"
//   QUORVANE_STDERR  written to stderr at start
//   QUORVANE_LINGER  when set, the end of input is ignored: the helper runs until killed
#include <fstream>
#include <map>
#include <vector>

#include "common.hpp"

using namespace standin;

namespace {

struct Entry {
  std::string kind, answer;
};

std::vector<Entry> load_script() {
  std::vector<Entry> out;
  auto path = env("QUORVANE_SCRIPT");
  if (!path) return out;
  std::ifstream in(*path);
  std::string line;
  while (std::getline(in, line)) {
    auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    out.push_back({line.substr(0, tab), line.substr(tab + 1)});
  }
  return out;
}

std::string kind_of(const std::string& line) {
  if (!line.empty() && line.back() == '\r') violation("quorvane", "carriage return in a command");
  for (char c : line)
    if (c == '\r') violation("quorvane", "carriage return in a command");
  std::string kind = line.substr(0, line.find(' '));
  if (kind != "CAPTURE" && kind != "CAPTURE_FRAME" && kind != "CAPTURE_SLIDE")
    violation("quorvane", "unknown command " + kind);
  if (kind.size() < line.size() && kind.size() + 1 == line.size()) violation("quorvane", "blank without a query");
  return kind;
}

std::string escaped(const std::string& s) {
  std::string out;
  for (char c : s) out += c == '\r' ? std::string("\\r") : std::string(1, c);
  return out;
}

}  // namespace

int main() {
  if (auto err = env("QUORVANE_STDERR")) write_fd(2, *err);
  const auto script = load_script();
  std::map<std::string, size_t> next;
  std::map<std::string, size_t> last;
  std::string buffered;
  for (;;) {
    size_t nl;
    while ((nl = buffered.find('\n')) == std::string::npos) {
      char buf[4096];
      ssize_t n = ::read(0, buf, sizeof buf);
      if (n <= 0) {
        if (!buffered.empty()) violation("quorvane", "command without a line feed");
        if (env("QUORVANE_LINGER"))
          for (;;) sleep_ms(1000);
        return 0;
      }
      buffered.append(buf, static_cast<size_t>(n));
    }
    std::string line = buffered.substr(0, nl);
    buffered.erase(0, nl + 1);
    append_log("QUORVANE_LOG", escaped(line));
    const std::string kind = kind_of(line);

    std::optional<size_t> pick;
    for (size_t i = next[kind]; i < script.size(); ++i)
      if (script[i].kind == kind || script[i].kind == "*") {
        pick = i;
        break;
      }
    if (pick) {
      next[kind] = *pick + 1;
      last[kind] = *pick;
    } else if (last.count(kind)) {
      pick = last[kind];
    }
    std::string answer = pick ? script[*pick].answer : R"({"ok":false,"error":"standin: no answer scripted"})";

    if (answer == "@exit") return 0;
    if (answer == "@hang") {
      for (;;) sleep_ms(1000);
    }
    if (answer.rfind("@partial ", 0) == 0) {
      write_fd(1, answer.substr(9));
      return 0;
    }
    if (answer.rfind("@big ", 0) == 0) {
      write_fd(1, std::string(std::stoul(answer.substr(5)), 'x') + "\n");
      continue;
    }
    if (answer.rfind("@then-exit ", 0) == 0) {
      write_fd(1, answer.substr(11) + "\n");
      return 0;
    }
    write_fd(1, answer + "\n");
  }
}
