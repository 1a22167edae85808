// A receipt's clip cut from a long two-track recording must cost the same whatever the
// recording's length: it reads only the clip's stretch of each track. Prints, for a 30-minute
// and a 2-hour recording, the time and the peak memory added by a 60 s clip, beside reading
// both tracks whole (what a clip cost before), measured in the same run.
//
// Target: under 20 MB added, flat in the recording's length.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "tracks/transcriber_wav.hpp"
#include "notes/receipts.hpp"

namespace {

namespace stdfs = std::filesystem;

// A canonical 16 kHz mono 16-bit track of `minutes`, written in 1 s blocks. The system track
// keeps an unfinished header, like one whose writer died.
void write_track(const stdfs::path& p, int minutes, bool finished, int seed) {
  std::ofstream o(p, std::ios::binary | std::ios::trunc);
  const uint64_t samples = static_cast<uint64_t>(minutes) * 60 * 16000;
  const uint32_t data = finished ? static_cast<uint32_t>(samples * 2) : 0;
  auto put32 = [&](uint32_t v) { o.write(reinterpret_cast<const char*>(&v), 4); };
  auto put16 = [&](uint16_t v) { o.write(reinterpret_cast<const char*>(&v), 2); };
  o.write("RIFF", 4);
  put32(finished ? 36 + data : 0);
  o.write("WAVEfmt ", 8);
  put32(16);
  put16(1);
  put16(1);
  put32(16000);
  put32(32000);
  put16(2);
  put16(16);
  o.write("data", 4);
  put32(data);
  std::vector<int16_t> block(16000);
  for (int s = 0; s < minutes * 60; ++s) {
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<int16_t>(((i * 7 + s + seed) % 2001) - 1000);
    o.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 2));
  }
}

long status_kb(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(key);
  while (std::getline(f, line))
    if (line.compare(0, n, key) == 0) return std::stol(line.substr(n + 1));
  return -1;
}

struct Figure {
  double ms = 0;
  double added_mb = 0;
  bool ok = false;
};

// Runs the step in a child process so each figure starts from the same memory: the peak is
// reset there (clear_refs 5) and read after the step.
Figure measure(const std::function<bool()>& step) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    {
      std::ofstream clear("/proc/self/clear_refs");
      clear << "5";
    }
    const long base = status_kb("VmRSS:");
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = step();
    const auto t1 = std::chrono::steady_clock::now();
    Figure f;
    f.ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
    f.added_mb = static_cast<double>(status_kb("VmHWM:") - base) / 1024.0;
    f.ok = ok;
    ssize_t w = write(fds[1], &f, sizeof f);
    _exit(w == static_cast<ssize_t>(sizeof f) ? 0 : 1);
  }
  close(fds[1]);
  Figure f;
  ssize_t r = read(fds[0], &f, sizeof f);
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  if (r != static_cast<ssize_t>(sizeof f)) return {};
  return f;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/tq-bench-clip-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const stdfs::path dir = tmpl;
  bool met = true;
  double first_clip_mb = -1;
  for (int minutes : {30, 120}) {
    const auto mic = dir / "rec-a.wav", sys = dir / "sys-a.wav";
    write_track(mic, minutes, true, 1);
    write_track(sys, minutes, false, 2);
    tq::db::MeetingAudio audio{"m", mic.string(), sys.string(), 0};
    const int64_t mid = static_cast<int64_t>(minutes) * 30'000;

    const Figure clip = measure([&] {
      auto c = tq::receipts::build_clip_wav(audio, mid, mid + 60'000);
      return c.ok() && c->wav.size() == 1'920'044u;
    });
    const Figure whole = measure([&] {
      auto a = tq::transcriber::read_wav_as_f32(mic);
      auto b = tq::transcriber::read_wav_as_f32(sys);
      return a.ok() && b.ok();
    });
    std::printf(
        "%3d-min recording: 60 s clip %8.1f ms, peak +%7.1f MB | both tracks whole %8.1f ms, peak +%7.1f MB | "
        "ratio time %.4f, memory %.4f\n",
        minutes, clip.ms, clip.added_mb, whole.ms, whole.added_mb, whole.ms > 0 ? clip.ms / whole.ms : 0.0,
        whole.added_mb > 0 ? clip.added_mb / whole.added_mb : 0.0);
    if (!clip.ok || !whole.ok) {
      std::printf("a read failed\n");
      met = false;
    }
    if (clip.added_mb >= 20.0) met = false;
    if (first_clip_mb < 0) first_clip_mb = clip.added_mb;
    else if (clip.added_mb > first_clip_mb + 2.0) met = false;  // flat: the length adds nothing
  }
  std::error_code ec;
  stdfs::remove_all(dir, ec);
  std::printf("target (under 20 MB added, flat in the recording's length): %s\n", met ? "met" : "not met");
  return 0;
}
