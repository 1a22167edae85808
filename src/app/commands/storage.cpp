#include "app/commands.hpp"

namespace tq::commands {

void register_storage(Registry&) {}

}  // namespace tq::commands
