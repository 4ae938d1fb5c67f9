// The credential store: secrets an outside writer keeps for this user, addressed by a service
// and an account text. The desktop only reads and deletes entries; it never writes one.
//
// On Linux the store is the Secret Service (through libsecret): an entry is an item carrying
// the attributes "service" and "account" (the item's schema name is not matched), and its
// secret is the value's UTF-8 text. Reads search without unlocking, so they never cause a
// prompt: a locked item, a missing service or session bus, or a secret that is not UTF-8 all
// read as none. Delete removes every matching unlocked item and reports nothing. The calls
// block and may be made from any thread.
//
// Tests replace the process-wide store with MemoryCredentialStore.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kessimbar::platform {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The secret of the entry, or none (no entry, store unreachable, not UTF-8).
  virtual std::optional<std::string> read(std::string_view service, std::string_view account) = 0;
  // Removes every entry of that service and account; failures are not reported.
  virtual void remove(std::string_view service, std::string_view account) = 0;
};

// The Secret Service store of the user's session bus.
std::shared_ptr<CredentialStore> secretServiceStore();

// An in-memory store for tests.
class MemoryCredentialStore : public CredentialStore {
 public:
  std::optional<std::string> read(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mu_);
    auto it = entries_.find({std::string(service), std::string(account)});
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  void remove(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mu_);
    entries_.erase({std::string(service), std::string(account)});
  }
  void put(std::string_view service, std::string_view account, std::string secret) {
    std::lock_guard lock(mu_);
    entries_[{std::string(service), std::string(account)}] = std::move(secret);
  }
  bool contains(std::string_view service, std::string_view account) {
    std::lock_guard lock(mu_);
    return entries_.count({std::string(service), std::string(account)}) != 0;
  }

 private:
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
};

// The process-wide store: the Secret Service unless a test installed another one.
std::shared_ptr<CredentialStore> credentialStore();
// Installs a store (nullptr restores the Secret Service); returns the previous one.
std::shared_ptr<CredentialStore> setCredentialStore(std::shared_ptr<CredentialStore> store);

}  // namespace kessimbar::platform
