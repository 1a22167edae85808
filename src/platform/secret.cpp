/*
 * Stores, reads and deletes passwords through libsecret's blocking calls. Each operation checks
 * the account with entry(), starts a Deadline and passes its cancellable to libsecret, so a call
 * stuck on a prompt is broken off when the time is up. take_error() then turns the outcome into an
 * Error. Items are found by their service and account attributes, which have to be the same in all
 * three operations.
 */
#include "platform/secret.hpp"

#include <libsecret/secret.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "util/text.hpp"

namespace tq::secret {
namespace {

const SecretSchema* schema() {
  // Matched by attributes only, so an item written under another schema name by an older
  // build would still be found.
  static const SecretSchema s = {
      kOAuthService,
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Cancels the call's GCancellable when the time is up; joined when the call returns.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds timeout) : cancel_(g_cancellable_new()) {
    // Started in the constructor body, when the mutex, condition and flag it uses already exist.
    watcher_ = std::thread([this, timeout] {
      std::unique_lock lk(mu_);
      // The predicate covers a call that ends before the watcher begins to wait: done_ is already
      // true and nothing is canceled.
      if (!cv_.wait_for(lk, timeout, [this] { return done_; })) g_cancellable_cancel(cancel_);
    });
  }
  ~Deadline() {
    {
      // Setting done_ under the lock keeps the wake-up from slipping in between the watcher's
      // check and its wait.
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    // The watcher may still be using cancel_, so it must have ended before the reference is
    // dropped.
    watcher_.join();
    g_object_unref(cancel_);
  }
  GCancellable* get() { return cancel_; }
  bool expired() { return g_cancellable_is_cancelled(cancel_); }

 private:
  GCancellable* cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread watcher_;
};

// Takes ownership of err, which may be null. Expiry is checked first, because libsecret would only
// report a cancelled operation.
Error take_error(GError* err, Deadline& d, std::string_view what) {
  std::string m = d.expired() ? "timed out" : err && err->message ? err->message : "unknown error";
  if (err) g_error_free(err);
  return Error(m).context(std::string(what));
}

class LibsecretStore final : public SecretStore {
 public:
  LibsecretStore(std::string service, std::chrono::milliseconds timeout)
      : service_(std::move(service)), timeout_(timeout) {}

  Status entry(std::string_view account) override {
    if (account.empty()) return make_error("empty account name");
    // The name is later passed as a C string, so a NUL inside it would cut it short and address
    // another account.
    if (!text::is_valid_utf8(account) || account.find('\0') != std::string_view::npos)
      return make_error("account name is not valid text");
    return ok();
  }

  Result<std::string> load(std::string_view account) override {
    TQ_TRY(entry(account));
    // A string_view need not end in NUL, so the C call gets a copy.
    const std::string acct(account);
    Deadline d(timeout_);
    GError* err = nullptr;
    gchar* pw = secret_password_lookup_sync(schema(), d.get(), &err, "service", service_.c_str(),
                                            "account", acct.c_str(), nullptr);
    // A password that arrives just as the time runs out is freed and reported as a time-out.
    if (err || d.expired()) {
      if (pw) secret_password_free(pw);
      return take_error(err, d, "keyring lookup");
    }
    // No error and no password means that nothing matched.
    if (!pw) return make_error("no item in the keyring");
    std::string out(pw);
    secret_password_free(pw);
    return out;
  }

  Status save(std::string_view account, std::string_view secret) override {
    TQ_TRY(entry(account));
    const std::string acct(account), pw(secret);
    const std::string label = "Tarnquill: " + acct;
    Deadline d(timeout_);
    GError* err = nullptr;
    gboolean stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), pw.c_str(),
                                                 d.get(), &err, "service", service_.c_str(), "account",
                                                 acct.c_str(), nullptr);
    // Here the result decides, not the clock: a store that succeeded at the last moment still
    // counts as saved.
    if (err || !stored) return take_error(err, d, "keyring store");
    return ok();
  }

  Result<bool> remove(std::string_view account) override {
    TQ_TRY(entry(account));
    const std::string acct(account);
    Deadline d(timeout_);
    GError* err = nullptr;
    gboolean removed = secret_password_clear_sync(schema(), d.get(), &err, "service", service_.c_str(),
                                                  "account", acct.c_str(), nullptr);
    if (err) return take_error(err, d, "keyring delete");
    // Without an error, FALSE only means there was no such item.
    return removed == TRUE;
  }

 private:
  std::string service_;
  std::chrono::milliseconds timeout_;
};

}  // namespace

std::shared_ptr<SecretStore> libsecret_store(std::string service, std::chrono::milliseconds timeout) {
  return std::make_shared<LibsecretStore>(std::move(service), timeout);
}

}  // namespace tq::secret
