/*
 * Keeps JSON key-value stores in memory, each under a numeric id, and writes one to disk only when
 * asked. load turns a bare file name into a path, reads the file through read_store_file and hands
 * out the id that the other calls take; find turns that id back into the store. Edits touch memory
 * alone, so a close or reload before save drops them. One mutex guards the id map and the data of
 * every store, and it stays held through file reads and writes.
 */
#include "app/settings_store.hpp"

#include <system_error>

#include "platform/paths.hpp"
#include "util/fs.hpp"

namespace tq::settings_store {

Result<Json> read_store_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return Json::object();
  TQ_TRY_ASSIGN(std::string text, fs::read_file(path).context("read store {}", path.string()));
  TQ_TRY_ASSIGN(Json j, json::parse_strict(text).context("parse store {}", path.string()));
  // Valid JSON such as [1, 2] still fails here, because the stores look keys up on an object.
  if (!j.is_object()) return make_error("parse store {}: not a JSON object", path.string());
  return j;
}

StoreSet::StoreSet(Folder folder) : folder_(std::move(folder)) {}

// Callers already hold mu_; the mutex is not recursive, so find must not lock it itself.
Result<std::shared_ptr<StoreSet::Store>> StoreSet::find(int64_t rid) {
  auto it = by_rid_.find(rid);
  if (it == by_rid_.end()) return make_error("no open store with id {}", rid);
  return it->second;
}

Result<int64_t> StoreSet::load(const std::string& name) {
  if (!fs::is_plain_file_name(name)) return make_error("store path `{}` is not a plain file name", name);
  std::filesystem::path path = folder_() / name;
  std::lock_guard<std::mutex> lk(mu_);
  // One path has at most one store: a second load gets the first id, and with no count of users a
  // single close ends it for both.
  for (const auto& [rid, s] : by_rid_)
    if (s->path == path) return rid;
  auto s = std::make_shared<Store>();
  s->path = path;
  TQ_TRY_ASSIGN(s->data, read_store_file(path));
  // Taken only after the read succeeded, so a failed load leaves no entry. Ids count up from 1 and
  // are not reused after a close.
  int64_t rid = next_++;
  by_rid_[rid] = std::move(s);
  return rid;
}

std::optional<int64_t> StoreSet::get_store(const std::string& name) {
  if (!fs::is_plain_file_name(name)) return std::nullopt;
  std::filesystem::path path = folder_() / name;
  std::lock_guard<std::mutex> lk(mu_);
  for (const auto& [rid, s] : by_rid_)
    if (s->path == path) return rid;
  return std::nullopt;
}

Result<Json> StoreSet::get(int64_t rid, const std::string& key) {
  std::lock_guard<std::mutex> lk(mu_);
  TQ_TRY_ASSIGN(auto s, find(rid));
  auto it = s->data.find(key);
  // The flag tells a missing key, [null, false], from a key stored as null, [null, true].
  if (it == s->data.end()) return Json::array({nullptr, false});
  return Json::array({*it, true});
}

Status StoreSet::set(int64_t rid, const std::string& key, Json value) {
  std::lock_guard<std::mutex> lk(mu_);
  TQ_TRY_ASSIGN(auto s, find(rid));
  s->data[key] = std::move(value);
  return ok();
}

Result<bool> StoreSet::has(int64_t rid, const std::string& key) {
  std::lock_guard<std::mutex> lk(mu_);
  TQ_TRY_ASSIGN(auto s, find(rid));
  return s->data.contains(key);
}

Result<bool> StoreSet::remove(int64_t rid, const std::string& key) {
  std::lock_guard<std::mutex> lk(mu_);
  TQ_TRY_ASSIGN(auto s, find(rid));
  return s->data.erase(key) > 0;
}

Status StoreSet::clear(int64_t rid) {
  std::lock_guard<std::mutex> lk(mu_);
  TQ_TRY_ASSIGN(auto s, find(rid));
  s->data = Json::object();
  return ok();
}

// clear takes the lock; taking it here as well would deadlock.
Status StoreSet::reset(int64_t rid) { return clear(rid); }

Result<Json> StoreSet::keys(int64_t rid) {
  std::lock_guard<std::mutex> lk(mu_);
  TQ_TRY_ASSIGN(auto s, find(rid));
  Json out = Json::array();
  for (const auto& [k, v] : s->data.items()) out.push_back(k);
  return out;
}

Result<Json> StoreSet::values(int64_t rid) {
  std::lock_guard<std::mutex> lk(mu_);
  TQ_TRY_ASSIGN(auto s, find(rid));
  Json out = Json::array();
  for (const auto& [k, v] : s->data.items()) out.push_back(v);
  return out;
}

Result<Json> StoreSet::entries(int64_t rid) {
  std::lock_guard<std::mutex> lk(mu_);
  TQ_TRY_ASSIGN(auto s, find(rid));
  Json out = Json::array();
  for (const auto& [k, v] : s->data.items()) out.push_back(Json::array({k, v}));
  return out;
}

Result<int64_t> StoreSet::length(int64_t rid) {
  std::lock_guard<std::mutex> lk(mu_);
  TQ_TRY_ASSIGN(auto s, find(rid));
  return static_cast<int64_t>(s->data.size());
}

Status StoreSet::reload(int64_t rid) {
  std::lock_guard<std::mutex> lk(mu_);
  TQ_TRY_ASSIGN(auto s, find(rid));
  TQ_TRY_ASSIGN(s->data, read_store_file(s->path));
  return ok();
}

Status StoreSet::save(int64_t rid) {
  std::lock_guard<std::mutex> lk(mu_);
  TQ_TRY_ASSIGN(auto s, find(rid));
  // A store loaded without a file may have no folder yet, so the first save makes it.
  TQ_TRY(paths::ensure_dir(s->path.parent_path()));
  return fs::write_file_atomic(s->path, json::dump(s->data, 2)).context("save store {}", s->path.string());
}

Status StoreSet::close(int64_t rid) {
  std::lock_guard<std::mutex> lk(mu_);
  if (by_rid_.erase(rid) == 0) return make_error("no open store with id {}", rid);
  return ok();
}

StoreSet& shared() {
  static StoreSet set([] { return paths::data_dir(); });
  return set;
}

}  // namespace tq::settings_store
