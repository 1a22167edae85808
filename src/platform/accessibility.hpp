#pragma once
// Reading other applications' accessibility trees. On Linux that is AT-SPI on its own
// D-Bus bus; the backend hands out opaque node references and speaks in the attribute and
// role names the watcher's adapters use ("AXRole", "AXButton", ...). Every call is bounded
// by a short time-out, so a hung application reads as absent. Tests use a fake tree.
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace tq::accessibility {

// A backend's reference to one element; dropping the last copy releases it.
struct Node {
  virtual ~Node() = default;
};
using NodeRef = std::shared_ptr<const Node>;

struct Children {
  std::vector<NodeRef> items;  // at most the cap asked for
  size_t total = 0;            // how many the element has
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Whether assistive technologies are switched on and their bus answers.
  virtual bool trusted() = 0;
  // Switches them on (the user has agreed in the app) and answers trusted().
  virtual bool prompt() = 0;
  // Opens the desktop's accessibility settings without waiting; the error text otherwise.
  virtual Status open_settings() = 0;
  // The application element of the process, when it is on the bus.
  virtual NodeRef application(pid_t pid) = 0;
  // "AXRole", "AXDescription", "AXTitle", "AXValue"; none when absent or unreadable.
  virtual std::optional<std::string> string_attr(const NodeRef& node, const std::string& name) = 0;
  // "AXChildren": the first `cap` children in order, and the full count.
  virtual Children children(const NodeRef& node, size_t cap) = 0;
};

// AT-SPI role names mapped to the names the adapters compare; other roles keep their
// AT-SPI name, which never equals one of these.
std::string ax_role_name(const std::string& atspi_role);

// The AT-SPI backend over the session's accessibility bus, one per process.
std::shared_ptr<Backend> atspi_backend();
// One over the session bus at that address (the environment's when none).
std::shared_ptr<Backend> make_atspi_backend(std::optional<std::string> session_bus_address);

// Per-call time-out of the AT-SPI backend.
inline constexpr int kCallTimeoutMs = 500;

}  // namespace tq::accessibility
