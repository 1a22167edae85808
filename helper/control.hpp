// The life of a sonvesta process: capture until the end of input, restart on command, or count
// commands in the dry run.
#pragma once

#include "audio_writer.hpp"
#include "capture.hpp"
#include "commands.hpp"
#include "protocol.hpp"

#include <memory>
#include <optional>

namespace tq::sonvesta {

struct Deps {
  CaptureService& service;
  CommandInput& input;
  Output& out;
  const HostClock& clock;
  ExitFn exit_process;  // for a stream that fails outside a restart (status 2)
};

// True only for the exact value "1" of TARNQUILL_SIDECAR_DRYRUN (null when unset).
bool is_dry_run(const char* value);

// Builds and starts one capture stream for the process's writer.
StartResult makeStream(CaptureService& service, AudioWriter& writer);

// Normal capture: returns after a clean stop, or the error of the first setup or the final stop.
std::optional<CaptureError> run(Deps& deps);

// Counts "RESTART" lines until the end of input; returns the count.
int64_t dry_run(Deps& deps);

// Writes a diagnostic line as it is.
void logErr(Output& out, std::string_view text);

// Chooses the mode from the dry-run variable's value and answers the process's exit status.
int sonvesta_main(const char* dryrun_value, Deps& deps);

}  // namespace tq::sonvesta
