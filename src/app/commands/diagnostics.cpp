#include "app/commands.hpp"

namespace tq::commands {

void register_diagnostics(Registry&) {}

}  // namespace tq::commands
