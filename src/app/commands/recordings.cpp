#include "app/commands.hpp"

namespace tq::commands {

void register_recordings(Registry&) {}

}  // namespace tq::commands
