/*
 * Answers accessibility calls from a JSON tree with a flat index by node id kept beside it.
 * set_tree and set_attr change the tree and then rebuild the index, which holds copies of the
 * nodes; application, string_attr and children read from that index. The references they hand out
 * or take carry an id and no data, so each read looks the node up again and sees the latest tree.
 * One mutex guards both tree and index, and the counters are atomics that can be read without it.
 */
#include "fakes/fake_accessibility.hpp"

#include <functional>

namespace tq::fakes {

namespace {
struct FakeNode final : accessibility::Node {
  explicit FakeNode(std::string i) : id(std::move(i)) {}
  std::string id;
};

// An id that is missing or not a string falls back to the path. The indexer and children must both
// use this rule, or references would not be found again.
std::string node_id(const Json& node, const std::string& path) {
  auto it = node.find("id");
  return it != node.end() && it->is_string() ? it->get<std::string>() : path;
}
}  // namespace

void FakeAccessibility::set_tree(Json tree) {
  std::lock_guard lk(mu_);
  tree_ = std::move(tree);
  index_locked();
}

Json FakeAccessibility::tree() const {
  std::lock_guard lk(mu_);
  return tree_;
}

void FakeAccessibility::set_attr(const std::string& id, const std::string& key, Json value) {
  std::lock_guard lk(mu_);
  // Searches depth first and stops at the first node with the id. It is a std::function because
  // the lambda has to call itself.
  std::function<bool(Json&, const std::string&)> visit = [&](Json& node, const std::string& path) {
    if (node_id(node, path) == id) {
      if (value.is_null()) node.erase(key);
      else node[key] = value;
      return true;
    }
    if (auto it = node.find("children"); it != node.end() && it->is_array())
      for (size_t i = 0; i < it->size(); ++i)
        if (visit((*it)[i], node_id(node, path) + "/" + std::to_string(i))) return true;
    return false;
  };
  if (auto apps = tree_.find("apps"); apps != tree_.end())
    for (auto& [pid, app] : apps->items())
      if (visit(app, "app:" + pid)) break;
  // The index holds copies, so without a rebuild reads would still return the old value.
  index_locked();
}

void FakeAccessibility::set_trusted(bool t) {
  std::lock_guard lk(mu_);
  // No rebuild is needed, as the trusted flag is read from the tree and not from the index.
  tree_["trusted"] = t;
}

std::vector<processes::Process> FakeAccessibility::processes() const {
  std::lock_guard lk(mu_);
  std::vector<processes::Process> out;
  if (auto it = tree_.find("processes"); it != tree_.end())
    for (const auto& p : *it) out.push_back({p.at("pid").get<pid_t>(), p.at("name").get<std::string>()});
  return out;
}

// The caller must already hold mu_, which is not recursive.
void FakeAccessibility::index_locked() {
  by_id_.clear();
  if (auto apps = tree_.find("apps"); apps != tree_.end())
    for (const auto& [pid, app] : apps->items()) {
      bool hung = app.value("hung", false);
      by_id_["app:" + pid] = {app, hung};
      if (auto it = app.find("children"); it != app.end())
        for (size_t i = 0; i < it->size(); ++i) index_node((*it)[i], "app:" + pid + "/" + std::to_string(i), hung);
    }
}

// Paths build on the parent's id: the first child of app 10 is "app:10/0", but the first child of
// a node with id "mic" is "mic/0". The app's hung flag is passed down to every descendant.
void FakeAccessibility::index_node(const Json& node, const std::string& path, bool hung) {
  const std::string id = node_id(node, path);
  by_id_[id] = {node, hung};
  if (auto it = node.find("children"); it != node.end() && it->is_array())
    for (size_t i = 0; i < it->size(); ++i) index_node((*it)[i], id + "/" + std::to_string(i), hung);
}

bool FakeAccessibility::trusted() {
  ++trust_checks;
  std::lock_guard lk(mu_);
  return tree_.value("trusted", false);
}

bool FakeAccessibility::prompt() {
  ++prompts;
  {
    // The lock ends with this block because trusted() takes the same mutex again and would
    // deadlock. That call also adds one to trust_checks.
    std::lock_guard lk(mu_);
    if (tree_.value("prompt_grants", true)) tree_["trusted"] = true;
  }
  return trusted();
}

Status FakeAccessibility::open_settings() {
  std::lock_guard lk(mu_);
  // A scripted failure returns before the counter, so settings_opened counts successes.
  if (auto it = tree_.find("settings_error"); it != tree_.end()) return Error(it->get<std::string>());
  ++settings_opened;
  return ok();
}

accessibility::NodeRef FakeAccessibility::application(pid_t pid) {
  std::lock_guard lk(mu_);
  auto it = by_id_.find("app:" + std::to_string(pid));
  if (it == by_id_.end() || it->second.hung) return nullptr;
  return std::make_shared<FakeNode>(it->first);
}

std::optional<std::string> FakeAccessibility::string_attr(const accessibility::NodeRef& node, const std::string& name) {
  // Counted before any check, so reads of dead or hung nodes are included.
  ++reads;
  auto* n = dynamic_cast<const FakeNode*>(node.get());
  if (!n) return std::nullopt;
  std::lock_guard lk(mu_);
  auto it = by_id_.find(n->id);
  if (it == by_id_.end() || it->second.hung) return std::nullopt;
  static const std::map<std::string, std::string> kKeys = {
      {"AXRole", "role"}, {"AXDescription", "description"}, {"AXTitle", "title"}, {"AXValue", "value"}};
  auto k = kKeys.find(name);
  if (k == kKeys.end()) return std::nullopt;
  auto v = it->second.node.find(k->second);
  if (v == it->second.node.end() || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

accessibility::Children FakeAccessibility::children(const accessibility::NodeRef& node, size_t cap) {
  ++reads;
  accessibility::Children out;
  auto* n = dynamic_cast<const FakeNode*>(node.get());
  if (!n) return out;
  std::lock_guard lk(mu_);
  auto it = by_id_.find(n->id);
  if (it == by_id_.end() || it->second.hung) return out;
  auto c = it->second.node.find("children");
  if (c == it->second.node.end() || !c->is_array()) return out;
  // total is the full number of children even when cap cuts the list: five children with a cap of
  // 2 give total 5 and two items.
  out.total = c->size();
  for (size_t i = 0; i < c->size() && out.items.size() < cap; ++i)
    out.items.push_back(std::make_shared<FakeNode>(node_id((*c)[i], n->id + "/" + std::to_string(i))));
  return out;
}

}  // namespace tq::fakes
