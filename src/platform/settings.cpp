/*
 * Loads the settings file as one JSON object and looks up single keys in it; text that doesn't
 * parse, or isn't an object, counts as empty.
 */
#include "platform/settings.hpp"

#include "platform/paths.hpp"
#include "util/fs.hpp"

namespace tq::settings {

Json read_all() {
  auto text = fs::read_file(paths::data_dir() / kFileName);
  if (!text) return Json::object();
  auto j = json::parse_strict(*text);
  if (!j || !j->is_object()) return Json::object();
  return std::move(j).value();
}

std::optional<Json> read(const std::string& key) {
  Json all = read_all();
  auto it = all.find(key);
  if (it == all.end()) return std::nullopt;
  return *it;
}

}  // namespace tq::settings
