/*
 * Settles the manager's salt by asking the loaded vaults, then the cached file, then the random
 * source, and stops at the first that answers. A salt from the vaults or the random source is also
 * written to the file for later calls. Vaults go first because their keys can be derived only with
 * the salt they already carry.
 */
#include "manager/vault/manager_salt.hpp"

#include <vector>

#include "common/files.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "manager/roots/bundle.hpp"

namespace kessimbar::manager::vault {

using common::Result;
using common::Status;

std::optional<Bytes> adoptSaltFromVaults(const PrivateVaults& vaults) {
  std::optional<Bytes> chosen;
  std::vector<std::string> foreign;
  vaults.forEach([&](const PrivateVault& row) {
    // Rows with a salt of another length are neither adopted nor logged as foreign.
    if (row.Salt.size() != kSaltLen) return;
    if (!chosen) {
      chosen = row.Salt;
    } else if (row.Salt != *chosen) {
      foreign.push_back(row.VaultDir);
    }
  });
  // Logged after the walk, so the table's lock is not held while writing.
  for (const auto& dir : foreign) {
    common::log::printf(
        "manager-salt: vault {} has a foreign salt \u2014 re-seal it under this manager to "
        "unlock",
        dir);
  }
  return chosen;
}

Status cacheSaltAt(const std::string& path, const Bytes& salt) {
  if (auto st = common::mkdirAll(common::pathDir(path), 0700); !st) return st;
  return writeAtomic(path, common::hexEncode(salt), 0600);
}

Result<Bytes> resolveManagerSaltFrom(const PrivateVaults& vaults, const std::string& root) {
  const std::string path = common::pathJoin({root, kManagerSaltFile});
  if (auto adopted = adoptSaltFromVaults(vaults)) {
    (void)cacheSaltAt(path, *adopted);
    return *adopted;
  }
  if (auto text = common::readFile(path)) {
    // Text that is not hex, or does not decode to 16 bytes, falls through to a fresh salt that
    // replaces the file's content.
    if (auto decoded = common::hexDecode(*text); decoded && decoded->size() == kSaltLen) {
      return *decoded;
    }
  }
  auto fresh = randomBytes(kSaltLen);
  if (!fresh) return common::fail(fresh.error());
  (void)cacheSaltAt(path, *fresh);
  return *fresh;
}

Result<Bytes> resolveManagerSalt(const PrivateVaults& vaults) {
  auto root = resolveInstancesRoot();
  if (!root) return common::fail(root.error());
  return resolveManagerSaltFrom(vaults, *root);
}

}  // namespace kessimbar::manager::vault
