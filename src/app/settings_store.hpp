#pragma once
// The shell's key-value stores: JSON files of key to value in the app data folder, held in
// memory while open and named by a resource id. The front end keeps its settings in
// "settings.json" here; the back end reads the same file (platform/settings.hpp) for the
// keys it needs, so a save is atomic: readers see the old file or the new one.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tq::settings_store {

class StoreSet {
 public:
  using Folder = std::function<std::filesystem::path()>;
  // The folder is asked at every open (tests move the data folder between cases).
  explicit StoreSet(Folder folder);

  // Opens the store of a bare file name, reading the file when it exists; a store already
  // open answers its own id.
  Result<int64_t> load(const std::string& name);
  std::optional<int64_t> get_store(const std::string& name);

  // [value, exists]
  Result<Json> get(int64_t rid, const std::string& key);
  Status set(int64_t rid, const std::string& key, Json value);
  Result<bool> has(int64_t rid, const std::string& key);
  Result<bool> remove(int64_t rid, const std::string& key);
  Status clear(int64_t rid);
  // Back to the defaults, which are empty here: the front end holds its own.
  Status reset(int64_t rid);
  Result<Json> keys(int64_t rid);
  Result<Json> values(int64_t rid);
  Result<Json> entries(int64_t rid);
  Result<int64_t> length(int64_t rid);
  // Reads the file again; a missing file is an empty store.
  Status reload(int64_t rid);
  Status save(int64_t rid);
  // Forgets the id; the store's contents are not saved.
  Status close(int64_t rid);

 private:
  struct Store {
    std::filesystem::path path;
    Json data = Json::object();
  };
  Result<std::shared_ptr<Store>> find(int64_t rid);

  Folder folder_;
  std::mutex mu_;
  int64_t next_ = 1;
  std::map<int64_t, std::shared_ptr<Store>> by_rid_;
};

// The stores of this process: the data folder of the moment.
StoreSet& shared();

// Reads a store file: an empty object when it is missing.
Result<Json> read_store_file(const std::filesystem::path& path);

}  // namespace tq::settings_store
