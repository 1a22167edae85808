// Commands the dispatcher answers itself.
#include <unistd.h>

#include "app/commands.hpp"

namespace tq::commands {

// Multiplies page count by page size for physical memory in bytes; sysconf returns -1 on failure,
// so either query failing gives 0 bytes.
void register_system(Registry& r) {
  r.add({"system_ram_gb", Mode::sync, {}, [](Ctx&, const Args&) {
           long pages = sysconf(_SC_PHYS_PAGES);
           long page = sysconf(_SC_PAGE_SIZE);
           uint64_t bytes = pages > 0 && page > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page) : 0;
           return Outcome::resolve(ram_gb_from_bytes(bytes));
         }});
}

}  // namespace tq::commands
