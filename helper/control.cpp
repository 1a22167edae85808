/*
 * Runs the process either as a real capture or as a dry run that only counts commands. In a
 * capture, run starts a stream that feeds the AudioWriter, then stays in readCommands until the
 * input ends, while its callback replaces the stream on each restart command. The writer lives
 * through all restarts, so the header, counters and expected time carry over from one stream to
 * the next.
 */
#include "control.hpp"

#include <cstring>

namespace tq::sonvesta {

namespace {

int64_t ms_since(const HostClock& clock, int64_t start_ns) { return (clock.wall_now_ns() - start_ns) / 1'000'000; }

}  // namespace

bool is_dry_run(const char* value) { return value != nullptr && std::strcmp(value, "1") == 0; }

void logErr(Output& out, std::string_view text) { out.write_stderr(text); }

StartResult makeStream(CaptureService& service, AudioWriter& writer) {
  StreamConfiguration config;
  config.sample_rate = 48000;
  config.channel_count = 2;
  config.excludes_current_process_audio = true;
  return service.start_capture(config, writer);
}

std::optional<CaptureError> run(Deps& deps) {
  const int64_t start = deps.clock.wall_now_ns();
  // Declared before the stream, so it is destroyed after it; the stream reports to this object.
  AudioWriter writer(start, deps.out, deps.clock, deps.exit_process);

  StartResult first = makeStream(deps.service, writer);
  if (auto* err = std::get_if<CaptureError>(&first)) return *err;
  std::unique_ptr<CaptureStream> current = std::move(std::get<std::unique_ptr<CaptureStream>>(first));
  logErr(deps.out, line::capturing(ms_since(deps.clock, start)));

  readCommands(deps.input, deps.out, [&] {
    logErr(deps.out, line::restart_requested(writer.framesEmitted()));
    const int64_t restart_start = deps.clock.wall_now_ns();
    // Must come before the stop: while the flag is set, a stop notice is logged but does not end
    // the process.
    writer.beginRestart();
    // A failed stop is only logged, because after two failed starts the old stream is already
    // stopped and must not block a new attempt.
    if (auto err = current->stop_capture()) logErr(deps.out, line::restart_old_stop_failed(err->full()));

    StartResult attempt = makeStream(deps.service, writer);
    if (auto* stream = std::get_if<std::unique_ptr<CaptureStream>>(&attempt)) {
      // The old stream object is destroyed here, once its successor is running.
      current = std::move(*stream);
      writer.endRestart(true);
      logErr(deps.out, line::restart_ok(ms_since(deps.clock, restart_start)));
      return;
    }
    writer.endRestart(false);
    logErr(deps.out, line::restart_failed(std::get<CaptureError>(attempt).full()));

    StartResult second = makeStream(deps.service, writer);
    if (auto* stream = std::get_if<std::unique_ptr<CaptureStream>>(&second)) {
      current = std::move(*stream);
      writer.endRestart(true);
      logErr(deps.out, line::restart_recovered());
    }
    // Both attempts failed: keep the stopped stream and run on without capture until the next
    // command or the end of input.
  });

  // If the last restart failed twice, this is still the stopped stream, so the stop reports an
  // error and the process ends with status 3.
  if (auto err = current->stop_capture()) return err;
  logErr(deps.out, line::stopped(writer.framesEmitted()));
  return std::nullopt;
}

int64_t dry_run(Deps& deps) {
  int64_t restarts = 0;
  readCommands(deps.input, deps.out, [&] {
    restarts += 1;
    logErr(deps.out, line::dryrun_restart(restarts));
  });
  logErr(deps.out, line::dryrun_done(restarts));
  return restarts;
}

int sonvesta_main(const char* dryrun_value, Deps& deps) {
  if (is_dry_run(dryrun_value)) {
    dry_run(deps);
    return 0;
  }
  if (auto err = run(deps)) {
    logErr(deps.out, line::error(err->full()));
    return 3;
  }
  return 0;
}

}  // namespace tq::sonvesta
