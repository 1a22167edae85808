#pragma once
// The watcher's window onto other applications' accessibility trees: an owning element
// wrapper, typed attribute reads, two bounded breadth-first searches, and trust.
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/accessibility.hpp"
#include "util/result.hpp"

namespace tq::meeting_watcher::ax {

inline constexpr size_t kChildCap = 4096;

class AxElement {
 public:
  AxElement(std::shared_ptr<accessibility::Backend> backend, accessibility::NodeRef node)
      : backend_(std::move(backend)), node_(std::move(node)) {}
  // The application element of a process; none when it is not on the bus.
  static std::optional<AxElement> application(const std::shared_ptr<accessibility::Backend>& backend, pid_t pid);

  std::optional<std::string> attr_string(const std::string& name) const;
  // The first 4,096 children; the first truncation in the process is reported once.
  std::vector<AxElement> attr_elements(const std::string& name) const;
  // The first non-empty of "AXDescription", "AXTitle", "AXValue".
  std::optional<std::string> label() const;
  // The tree is complete on this desktop without asking for it.
  void enable_enhanced_ui() const {}
  const accessibility::NodeRef& node() const { return node_; }

 private:
  std::shared_ptr<accessibility::Backend> backend_;
  accessibility::NodeRef node_;
};

using Predicate = std::function<bool(const std::string& role, const std::string& label)>;

std::optional<AxElement> find_first(const AxElement& root, size_t max_nodes, size_t max_depth, const Predicate& pred);
std::vector<std::string> collect_labels(const AxElement& root, size_t max_nodes, size_t max_depth,
                                        const std::set<std::string>& roles);

bool is_process_trusted(accessibility::Backend& backend);
bool prompt_process_trust(accessibility::Backend& backend);

// Tests only: lets the once-per-process truncation message be seen again.
void reset_truncation_flag_for_tests();

}  // namespace tq::meeting_watcher::ax

namespace tq::meeting_watcher {
// Opens the desktop's accessibility settings; the error text when nothing can be started.
Status watcher_open_accessibility_settings(accessibility::Backend& backend);
}  // namespace tq::meeting_watcher
