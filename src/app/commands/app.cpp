// App, window and system commands.
#include "app/commands.hpp"

namespace tq::commands {

void register_app_commands(Registry&) {}

}  // namespace tq::commands
