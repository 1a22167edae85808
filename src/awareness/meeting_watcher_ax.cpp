/*
 * Wraps accessibility nodes in elements that share ownership of their backend, and searches below
 * them breadth first within node and depth limits. Both searches run through walk(), which reads
 * role and label and hands them to a visitor; children come from attr_elements(), so its cap
 * bounds the searches too. One process-wide flag keeps the truncation report from repeating.
 */
#include "awareness/meeting_watcher_ax.hpp"

#include <atomic>
#include <deque>

#include "core/diagnostics.hpp"
#include "util/log.hpp"

namespace tq::meeting_watcher::ax {

namespace {
std::atomic<bool> g_truncation_reported{false};

struct Queued {
  AxElement el;
  size_t depth;
};

// The breadth-first walk both searches share: visit returns true to stop.
template <typename Visit>
void walk(const AxElement& root, size_t max_nodes, size_t max_depth, Visit visit) {
  // The root itself is not visited, and its children start at depth 1. A node at max_depth is
  // visited but not expanded, so max_depth 1 covers direct children alone.
  std::deque<Queued> queue;
  for (auto& c : root.attr_elements("AXChildren")) queue.push_back({std::move(c), 1});
  size_t visits = 0;
  while (!queue.empty()) {
    Queued q = std::move(queue.front());
    queue.pop_front();
    // Counts before visiting: with max_nodes 3 the fourth node ends the walk unseen, and 0 visits
    // nothing.
    if (++visits > max_nodes) return;
    std::string role = q.el.attr_string("AXRole").value_or("");
    std::string label = q.el.label().value_or("");
    if (visit(q.el, role, label)) return;
    if (q.depth < max_depth)
      for (auto& c : q.el.attr_elements("AXChildren")) queue.push_back({std::move(c), q.depth + 1});
  }
}
}  // namespace

std::optional<AxElement> AxElement::application(const std::shared_ptr<accessibility::Backend>& backend, pid_t pid) {
  auto node = backend->application(pid);
  if (!node) return std::nullopt;
  return AxElement(backend, std::move(node));
}

std::optional<std::string> AxElement::attr_string(const std::string& name) const {
  return backend_->string_attr(node_, name);
}

std::vector<AxElement> AxElement::attr_elements(const std::string& name) const {
  std::vector<AxElement> out;
  // Other attribute names yield an empty list, not an error.
  if (name != "AXChildren") return out;
  auto kids = backend_->children(node_, kChildCap);
  // The exchange lets one thread win the report even when several hit the cap together.
  if (kids.total > kChildCap && !g_truncation_reported.exchange(true)) {
    std::string msg = fmt::format(
        "AX child array truncated: {} had {} elements (cap {}); siblings past the cap are invisible to the watcher",
        name, kids.total, kChildCap);
    log("[watcher] ", "{}", msg);
    diagnostics::record_app_error("ax-watcher", msg);
  }
  out.reserve(kids.items.size());
  // Null nodes are dropped, so the result can be shorter than the list the backend returned.
  for (auto& n : kids.items)
    if (n) out.emplace_back(backend_, std::move(n));
  return out;
}

std::optional<std::string> AxElement::label() const {
  for (const char* a : {"AXDescription", "AXTitle", "AXValue"}) {
    auto v = attr_string(a);
    // An empty string counts as absent, so an empty description still falls through to the title.
    if (v && !v->empty()) return v;
  }
  return std::nullopt;
}

std::optional<AxElement> find_first(const AxElement& root, size_t max_nodes, size_t max_depth, const Predicate& pred) {
  std::optional<AxElement> found;
  walk(root, max_nodes, max_depth, [&](const AxElement& el, const std::string& role, const std::string& label) {
    if (!pred(role, label)) return false;
    // Copied because the queued element dies when its loop step in walk() ends.
    found = el;
    return true;
  });
  return found;
}

std::vector<std::string> collect_labels(const AxElement& root, size_t max_nodes, size_t max_depth,
                                        const std::set<std::string>& roles) {
  std::vector<std::string> out;
  walk(root, max_nodes, max_depth, [&](const AxElement&, const std::string& role, const std::string& label) {
    if (roles.count(role) && !label.empty()) out.push_back(label);
    // Returning false keeps the walk going to its limits; labels come out in breadth-first order
    // with duplicates kept.
    return false;
  });
  return out;
}

bool is_process_trusted(accessibility::Backend& backend) { return backend.trusted(); }
bool prompt_process_trust(accessibility::Backend& backend) { return backend.prompt(); }

void reset_truncation_flag_for_tests() { g_truncation_reported.store(false); }

}  // namespace tq::meeting_watcher::ax

namespace tq::meeting_watcher {
Status watcher_open_accessibility_settings(accessibility::Backend& backend) { return backend.open_settings(); }
}  // namespace tq::meeting_watcher
