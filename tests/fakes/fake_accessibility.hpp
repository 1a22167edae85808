#pragma once
// An accessibility tree held as JSON, which a test may replace while a loop reads it.
//
//   {"trusted": true, "processes": [{"pid": 10, "name": "MSTeams"}],
//    "apps": {"10": {"children": [{"id": "mic", "role": "AXButton", "title": "Mute mic"}]}}}
//
// A node's keys: "role", "description", "title", "value" (the AX attributes; a missing key
// reads as absent), "children", and "id". A reference names its node by id (its path when
// it has none), so a node that keeps its id across a replacement stays the same element and
// one that is gone reads as absent, as a dead element does. "hung": true on an app makes
// every read under it absent.
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/accessibility.hpp"
#include "platform/processes.hpp"
#include "util/json.hpp"

namespace tq::fakes {

class FakeAccessibility final : public accessibility::Backend {
 public:
  explicit FakeAccessibility(Json tree = Json::object()) { set_tree(std::move(tree)); }
  void set_tree(Json tree);
  Json tree() const;
  // Changes one key of the node with that id (null removes the key).
  void set_attr(const std::string& id, const std::string& key, Json value);
  void set_trusted(bool t);
  std::vector<processes::Process> processes() const;

  bool trusted() override;
  bool prompt() override;
  Status open_settings() override;
  accessibility::NodeRef application(pid_t pid) override;
  std::optional<std::string> string_attr(const accessibility::NodeRef& node, const std::string& name) override;
  accessibility::Children children(const accessibility::NodeRef& node, size_t cap) override;

  std::atomic<int> prompts{0}, settings_opened{0}, trust_checks{0}, reads{0};

 private:
  struct Entry {
    Json node;
    bool hung = false;
  };
  void index_locked();
  void index_node(const Json& node, const std::string& path, bool hung);

  mutable std::mutex mu_;
  Json tree_;
  std::map<std::string, Entry> by_id_;
};

}  // namespace tq::fakes
