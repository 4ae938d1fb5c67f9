// PrivateVaults: the daemon's in-memory table of known vaults, each locked or unlocked.
//
// Rows are keyed by the vault directory as it was loaded and are never removed, only replaced
// by a fresh load (which makes the row locked again). Unlocking keeps the key, the opened
// metadata, the unlock time and, once recorded, the mountpoint of the vault's disk image, in
// memory only; locking forgets them and touches no file or process.
//
// The table guards itself with one read-write lock and takes no other lock. Readers
// (VerifyKey, FindByServerID, Find, rows for salt adoption) take the shared side; every
// change takes the exclusive side for its whole run. LoadVaultFromDisk reads the files before
// it takes the lock and holds it only to insert. Sealing and opening under the lock is cheap:
// no key is ever derived here.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "manager/vault/crypto.hpp"
#include "manager/vault/vault.hpp"

namespace kessimbar::manager::vault {

struct UnlockedState {
  vault::Key Key{};
  VaultMetadata Metadata;
  std::chrono::system_clock::time_point UnlockedAt;
  std::string Mountpoint;  // "" until SetMountpoint
};

struct PrivateVault {
  std::string VaultDir;
  Bytes Salt;
  Bytes EncryptedMeta;
  std::optional<UnlockedState> Unlocked;  // absent while locked
};

// One row of the unlock answer.
struct UnlockMatch {
  std::string VaultDir;
  std::string ServerID;
  std::string Name;  // omitted from the JSON when empty
  std::int64_t Port = 0;
  std::string KeyHex;  // lower-case hex of the vault key

  bool operator==(const UnlockMatch&) const = default;
};
// {"vaultDir":..,"serverId":..,["name":..,]"port":..,"keyHex":..}
common::json::Value toJSON(const UnlockMatch& m);

class PrivateVaults {
 public:
  // Reads vault.salt and vault.meta (their errors come back unchanged) and stores the vault
  // as a new locked row, replacing any row of that directory.
  common::Status LoadVaultFromDisk(const std::string& vaultDir);

  // True only for an unlocked vault whose key's lower-case hex equals keyHex (non-empty),
  // compared in constant time.
  bool VerifyKey(const std::string& vaultDir, std::string_view keyHex) const;

  struct CountsResult {
    int total = 0;
    int locked = 0;
  };
  CountsResult Counts() const;

  // Unlocks every locked vault whose metadata opens with key and reports, in table order,
  // every vault (newly or already unlocked) that holds this key. Already unlocked vaults keep
  // their state, unlock time included.
  std::vector<UnlockMatch> UnlockWithKey(const Key& key);

  // Forgets the unlocked state of one vault; true when it was unlocked.
  bool Lock(const std::string& vaultDir);
  // Forgets every unlocked state; the number that were unlocked.
  int LockAll();

  // The first unlocked vault, in table order, whose server id equals serverID exactly.
  std::optional<PrivateVault> FindByServerID(std::string_view serverID) const;

  // Records the mountpoint of an unlocked vault: "unknown vault", "vault is locked".
  common::Status SetMountpoint(const std::string& vaultDir, std::string mountpoint);

  // A copy of one row, or nullopt.
  std::optional<PrivateVault> Find(const std::string& vaultDir) const;

  // Calls fn(row) for every row in table order under the shared lock; fn must not call back
  // into the table.
  template <class Fn>
  void forEach(Fn&& fn) const {
    std::shared_lock lock(mu_);
    for (const auto& [dir, row] : vaults_) fn(row);
  }

  // The UnlockMatch of an unlocked vault.
  static UnlockMatch matchFor(const PrivateVault& v);

  // The clock of unlock times; tests replace it.
  using Clock = std::chrono::system_clock::time_point (*)();
  void setClock(Clock clock) { clock_ = clock; }

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, PrivateVault> vaults_;
  Clock clock_ = &std::chrono::system_clock::now;
};

}  // namespace kessimbar::manager::vault
