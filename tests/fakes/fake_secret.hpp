/*
 * Keeps secrets in a map behind one mutex, so a test and the code it drives may call it from
 * different threads. The overridden methods consult the chosen failure before they report success,
 * while get, put and size ignore it, so a test can seed or inspect the map even when the store is
 * set to fail.
 */
#pragma once
// An in-memory keyring, told to fail one kind of call when a test needs it.
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/secret.hpp"

namespace tq::fakes {

class FakeSecretStore final : public secret::SecretStore {
 public:
  // One failure holds at a time: fail() replaces the previous choice, which then lasts until
  // Fail::none is set.
  enum class Fail { none, entry, load, save, remove };
  void fail(Fail f) {
    std::lock_guard lk(mu_);
    fail_ = f;
  }
  std::optional<std::string> get(const std::string& account) const {
    std::lock_guard lk(mu_);
    auto it = items_.find(account);
    return it == items_.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  void put(const std::string& account, const std::string& secret) {
    std::lock_guard lk(mu_);
    items_[account] = secret;
  }
  size_t size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }

  Status entry(std::string_view account) override {
    std::lock_guard lk(mu_);
    // An empty account is refused here whatever fail_ says; load, save and remove make no such
    // check.
    if (fail_ == Fail::entry || account.empty()) return make_error("no keyring");
    return ok();
  }
  Result<std::string> load(std::string_view account) override {
    std::lock_guard lk(mu_);
    auto it = items_.find(std::string(account));
    // A scripted failure and a missing account give the same error, so a caller cannot tell them
    // apart.
    if (fail_ == Fail::load || it == items_.end()) return make_error("no item in the keyring");
    return it->second;
  }
  Status save(std::string_view account, std::string_view secret) override {
    std::lock_guard lk(mu_);
    if (fail_ == Fail::save) return make_error("keyring is locked");
    items_[std::string(account)] = std::string(secret);
    return ok();
  }
  Result<bool> remove(std::string_view account) override {
    std::lock_guard lk(mu_);
    if (fail_ == Fail::remove) return make_error("keyring is locked");
    // Removing an account that holds nothing succeeds with false.
    return items_.erase(std::string(account)) > 0;
  }

 private:
  mutable std::mutex mu_;
  Fail fail_ = Fail::none;
  std::map<std::string, std::string> items_;
};

}  // namespace tq::fakes
