/*
 * Holds the vault table in a map sorted by directory path, which is the table order seen by
 * callers. A row enters locked from disk, is unlocked when a key opens its sealed metadata, and
 * becomes locked again through a lock call or a new load. Lookups return copies, so no reference
 * into the table outlives the lock.
 */
#include "manager/vault/private_vaults.hpp"

#include <openssl/crypto.h>

#include <mutex>

namespace kessimbar::manager::vault {

using common::Result;
using common::Status;

namespace {

// Overwrites the key before the reset, because destroying the array alone would leave its bytes in
// memory. A locked row is left as it is. The caller must hold the exclusive lock.
void forget(std::optional<UnlockedState>& state) {
  if (state) common::wipe(state->Key.data(), state->Key.size());
  state.reset();
}

}  // namespace

common::json::Value toJSON(const UnlockMatch& m) {
  common::json::Value v = common::json::Value::object();
  v["vaultDir"] = m.VaultDir;
  v["serverId"] = m.ServerID;
  if (!m.Name.empty()) v["name"] = m.Name;
  v["port"] = m.Port;
  v["keyHex"] = m.KeyHex;
  return v;
}

Status PrivateVaults::LoadVaultFromDisk(const std::string& vaultDir) {
  // A failed read returns before the table is touched, so an earlier row of this directory stays
  // as it was, unlocked or not.
  auto salt = ReadVaultSalt(vaultDir);
  if (!salt) return common::fail(salt.error());
  auto sealed = ReadVaultSealed(vaultDir);
  if (!sealed) return common::fail(sealed.error());
  PrivateVault row{vaultDir, std::move(*salt), std::move(*sealed), std::nullopt};
  std::unique_lock lock(mu_);
  auto it = vaults_.find(vaultDir);
  if (it != vaults_.end()) {
    // Must come before the assignment, which would drop the old key without wiping it.
    forget(it->second.Unlocked);
    it->second = std::move(row);
  } else {
    vaults_.emplace(vaultDir, std::move(row));
  }
  return {};
}

bool PrivateVaults::VerifyKey(const std::string& vaultDir, std::string_view hex) const {
  std::shared_lock lock(mu_);
  auto it = vaults_.find(vaultDir);
  if (it == vaults_.end() || !it->second.Unlocked || hex.empty()) return false;
  std::string want = keyHex(it->second.Unlocked->Key);
  // The length goes first because CRYPTO_memcmp reads want.size() bytes from both sides. The
  // result is stored so that the hex copy of the key can be wiped before returning.
  bool equal =
      hex.size() == want.size() && CRYPTO_memcmp(hex.data(), want.data(), want.size()) == 0;
  common::wipe(want);
  return equal;
}

PrivateVaults::CountsResult PrivateVaults::Counts() const {
  // The exclusive side, as every other table-wide operation takes it.
  std::unique_lock lock(mu_);
  CountsResult c;
  for (const auto& [dir, row] : vaults_) {
    ++c.total;
    if (!row.Unlocked) ++c.locked;
  }
  return c;
}

std::vector<UnlockMatch> PrivateVaults::UnlockWithKey(const Key& key) {
  std::unique_lock lock(mu_);
  std::vector<UnlockMatch> matches;
  for (auto& [dir, row] : vaults_) {
    // An unlocked row is matched by its key alone; opening it again would reset its unlock time
    // and mountpoint.
    if (row.Unlocked) {
      if (CRYPTO_memcmp(row.Unlocked->Key.data(), key.data(), key.size()) == 0) {
        matches.push_back(matchFor(row));
      }
      continue;
    }
    auto meta = TryUnlock(common::asView(row.EncryptedMeta), key);
    // Failing to open is normal here: the key belongs to another vault. Several rows may match, as
    // vaults with the same password and salt share a key.
    if (!meta) continue;
    row.Unlocked = UnlockedState{key, std::move(*meta), clock_(), ""};
    matches.push_back(matchFor(row));
  }
  return matches;
}

bool PrivateVaults::Lock(const std::string& vaultDir) {
  std::unique_lock lock(mu_);
  auto it = vaults_.find(vaultDir);
  if (it == vaults_.end() || !it->second.Unlocked) return false;
  forget(it->second.Unlocked);
  return true;
}

int PrivateVaults::LockAll() {
  std::unique_lock lock(mu_);
  int n = 0;
  for (auto& [dir, row] : vaults_) {
    if (!row.Unlocked) continue;
    forget(row.Unlocked);
    ++n;
  }
  return n;
}

std::optional<PrivateVault> PrivateVaults::FindByServerID(std::string_view serverID) const {
  std::shared_lock lock(mu_);
  for (const auto& [dir, row] : vaults_) {
    // The server id is read from the opened metadata, so a locked vault is not found even if it is
    // the right one.
    if (row.Unlocked && row.Unlocked->Metadata.ServerID == serverID) return row;
  }
  return std::nullopt;
}

Status PrivateVaults::SetMountpoint(const std::string& vaultDir, std::string mountpoint) {
  std::unique_lock lock(mu_);
  auto it = vaults_.find(vaultDir);
  if (it == vaults_.end()) return common::fail("unknown vault");
  if (!it->second.Unlocked) return common::fail("vault is locked");
  it->second.Unlocked->Mountpoint = std::move(mountpoint);
  return {};
}

std::optional<PrivateVault> PrivateVaults::Find(const std::string& vaultDir) const {
  std::shared_lock lock(mu_);
  auto it = vaults_.find(vaultDir);
  if (it == vaults_.end()) return std::nullopt;
  // The copy is made before the lock is released.
  return it->second;
}

// A locked row yields its directory only, with an empty key and port 0.
UnlockMatch PrivateVaults::matchFor(const PrivateVault& v) {
  UnlockMatch m;
  m.VaultDir = v.VaultDir;
  if (v.Unlocked) {
    m.ServerID = v.Unlocked->Metadata.ServerID;
    m.Name = v.Unlocked->Metadata.Name;
    m.Port = v.Unlocked->Metadata.Port;
    m.KeyHex = keyHex(v.Unlocked->Key);
  }
  return m;
}

}  // namespace kessimbar::manager::vault
