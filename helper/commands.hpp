// The command loop on standard input: UTF-8 text lines, of which "RESTART" is the one command.
#pragma once

#include "protocol.hpp"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tq::sonvesta {

// Where commands come from; read_some blocks until it has at least one byte, and 0 is the end.
class CommandInput {
 public:
  virtual ~CommandInput() = default;
  virtual std::size_t read_some(char* buf, std::size_t size) = 0;
};

// Standard input. A read error other than an interruption counts as the end of input: the
// reader that owns the pipe is gone, so stopping is all that is left.
class FdCommandInput : public CommandInput {
 public:
  std::size_t read_some(char* buf, std::size_t size) override;
};

inline constexpr std::size_t kMaxPendingChars = 4096;

// Trims spaces, tabs and the other space separators at both ends (not line breaks or carriage
// returns) and upper-cases the rest. `line` must be valid UTF-8.
std::string normalize_command(std::string_view line);

// Whole-chunk strict UTF-8 check (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Reads commands until the end of input; each "RESTART" line calls on_restart, which finishes
// before the next line is looked at. Other non-empty lines are logged as unknown.
void readCommands(CommandInput& input, Output& out, const std::function<void()>& on_restart);

}  // namespace tq::sonvesta
