// The manager salt: the one 16-byte salt every private vault key of this manager is derived
// with, kept in <instances root>/manager.salt as exactly 32 lower-case hex characters (no
// newline), mode 0600, written with writeAtomic in a 0700 directory.
//
// Resolution order: the salt of a loaded vault (the first 16-byte salt in table order; vaults
// with another salt are logged as foreign) wins and is written to the file; otherwise the
// file's whole content, taken exactly as stored, when it decodes as hex (either case) to 16
// bytes; otherwise 16 fresh random bytes, written to the file. Failures to write the file are
// ignored (the salt is still returned); the only error is the random source's (or, for
// resolveManagerSalt, the instances root's).
#pragma once

#include <optional>
#include <string>

#include "common/error.hpp"
#include "manager/vault/crypto.hpp"
#include "manager/vault/private_vaults.hpp"

namespace kessimbar::manager::vault {

inline constexpr std::string_view kManagerSaltFile = "manager.salt";

common::Result<Bytes> resolveManagerSalt(const PrivateVaults& vaults);
common::Result<Bytes> resolveManagerSaltFrom(const PrivateVaults& vaults, const std::string& root);

// A copy of the first 16-byte salt among the loaded vaults (under the table's shared lock).
std::optional<Bytes> adoptSaltFromVaults(const PrivateVaults& vaults);

// Creates the path's directory (0700) and writes the salt's lower-case hex there (0600).
common::Status cacheSaltAt(const std::string& path, const Bytes& salt);

}  // namespace kessimbar::manager::vault
