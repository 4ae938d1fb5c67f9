// Vault files.
//
// A vault directory holds `vault.salt` (the 16 raw salt bytes the vault's key was derived
// with, mode 0600) and `vault.meta` (a sealed box of the compact JSON of its `VaultMetadata`
// under the vault key, mode 0600). Other content of the directory belongs to the private
// server.
//
// `writeAtomic` stages the data in a fresh temporary file beside <path> with exactly `mode`
// (fchmod, so neither the umask nor an earlier file widens it), fsyncs it, renames it over
// <path> and fsyncs the folder (common::StagedFile). Concurrent writers of one path each use
// their own temporary file; the last rename wins. Errors name the step and the temporary file
// ("open <tmp>: ...", "write <tmp>: ...", "rename <tmp> <path>: ..."); whatever fails, the
// temporary file is removed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"
#include "manager/vault/crypto.hpp"

namespace kessimbar::manager::vault {

struct VaultMetadata {
  std::string ServerID;
  std::string Name;  // omitted from the JSON when empty
  std::int64_t Port = 0;
  std::int64_t CreatedAt = 0;  // Unix milliseconds

  bool operator==(const VaultMetadata&) const = default;
};

// {"serverId":..,["name":..,]"port":..,"createdAt":..}
common::json::Value toJSON(const VaultMetadata& m);

inline constexpr std::string_view kVaultSaltFile = "vault.salt";
inline constexpr std::string_view kVaultMetaFile = "vault.meta";

// The current time in Unix milliseconds.
std::int64_t nowMillis();

common::Status writeAtomic(const std::string& path, std::string_view data, mode_t mode);

// Creates the directory (0700, parents too: "mkdir vault: ..."), checks the salt length
// ("WriteVault: bad salt length %d (want 16)"), seals the metadata ("marshal meta: ...",
// "seal meta: ...") and writes vault.salt, then vault.meta, both 0600.
common::Status WriteVault(const std::string& vaultDir, const Bytes& salt, const Key& key,
                          const VaultMetadata& meta);

// The 16 bytes of vault.salt; another length is "vault.salt has unexpected length %d (want
// 16)".
common::Result<Bytes> ReadVaultSalt(const std::string& vaultDir);
// The bytes of vault.meta as stored.
common::Result<Bytes> ReadVaultSealed(const std::string& vaultDir);

// Opens and decodes sealed metadata; every failure is the single error "unlock failed".
common::Result<VaultMetadata> TryUnlock(std::string_view sealed, const Key& key);

// Whether stat succeeds for both vault.salt and vault.meta in the directory (any kind of
// entry counts; a dangling symlink does not).
bool IsVaultDir(const std::string& path);

}  // namespace kessimbar::manager::vault
