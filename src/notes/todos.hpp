#pragma once
// To-dos are read out of the polished notes: the items of their action-items section that
// name an owner.
#include <string>
#include <string_view>
#include <vector>

namespace tq::todos {

struct ActionItem {
  std::string assignee;
  std::string text;

  bool operator==(const ActionItem&) const = default;
};

// The owned items of the first action-items section, in line order.
std::vector<ActionItem> extract_action_items(std::string_view notes);

// Whether the assignee means the user: an owner word ("you", "yourself", "me") or one of
// the user's aliases, in any of the names an assignee joins with "," "/" "&" or " and ".
bool is_owner_assignee(std::string_view assignee, const std::vector<std::string>& aliases);

}  // namespace tq::todos
