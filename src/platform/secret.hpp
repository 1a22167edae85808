#pragma once
// The desktop keyring: small secrets (OAuth refresh tokens) kept by the Secret Service
// (GNOME Keyring, KWallet) through libsecret, one item per account under one service name.
// There is no plain-file fallback: without a secret service the calls fail.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tq::secret {

// The one service name under which the application's OAuth tokens are kept; it never
// changes, so tokens stored by an earlier version stay readable.
inline constexpr const char* kOAuthService = "com.tarnquill.app.oauth";

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // Whether an item for the account can be addressed at all (the account text must be
  // non-empty, valid UTF-8).
  virtual Status entry(std::string_view account) = 0;
  // The stored secret; an error when there is none or the keyring can't be read.
  virtual Result<std::string> load(std::string_view account) = 0;
  // Creates the item or replaces its secret.
  virtual Status save(std::string_view account, std::string_view secret) = 0;
  // Deletes the item: true when one was removed, false when there was none.
  virtual Result<bool> remove(std::string_view account) = 0;
};

// libsecret under `service`; every call gives up after `timeout` (a locked keyring may
// otherwise wait for a prompt for ever).
std::shared_ptr<SecretStore> libsecret_store(std::string service = kOAuthService,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(15));

}  // namespace tq::secret
