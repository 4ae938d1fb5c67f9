// The per-server secret store and its machine-bound master key.
//
// A store is named by a server id or "_manager" (the manager-wide set) and is one file,
// <instances root>/<store id>/secrets.enc: a 12-byte nonce, then the AES-GCM ciphertext of the
// store's compact JSON object (names in ascending byte order, values as strings, "{}" when
// empty), then the 16-byte tag; no associated data. The master key's length picks AES-128,
// -192 or -256. Store ids are checked (no empty, ".", "..", separators or control characters)
// before any path is built. Every change is a read-modify-write of the whole file, written
// atomically (temporary file + rename, mode 0600, store folder 0755) while holding an exclusive
// flock on "<store folder>/.secrets.lock", so concurrent writers in this and other processes
// never lose each other's change. A missing file is an empty store; the master key is obtained
// before anything else in both directions. Every load first removes the temporary files that
// killed writers left beside secrets.enc (common::removeStaleStagedFiles).
//
// Master key sources, first that applies: $KESSIMBAR_MASTER_KEY (trimmed, hex) when non-empty;
// else the key file <ProgramData>/Kessimbar/master.key.dpapi (0600, folder 0755) holding the 32
// key bytes sealed to this machine (platform/machine_key.hpp). ProgramData is
// platform::programDataDir(): for a user other than root it is the user's own state folder, so a
// daemon run by that user reads the key the same user provisioned.
//
// serverSecretEnv keeps a last-known-good copy of each store's environment entries, used only
// when the store cannot be read; setSecret and deleteSecret drop the store's copy.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/crypto.hpp"
#include "common/error.hpp"

namespace kessimbar::manager {

// How the master key is protected, as the daemon's start-up notice, doctor and uninstall
// print it.
inline constexpr std::string_view kSecretStoreBackend =
    "machine-bound key file (sealed to /etc/machine-id)";
inline constexpr std::string_view kManagerSecretStore = "_manager";

using SecretMap = std::map<std::string, std::string>;

// ---- store operations ----

common::Status setSecret(std::string_view store, std::string_view name, std::string_view value);
// The value, or "no secret %q for <store>".
common::Result<std::string> getSecret(std::string_view store, std::string_view name);
// Removing an absent name is no error (the file is still rewritten).
common::Status deleteSecret(std::string_view store, std::string_view name);
// The names in ascending order; nullopt when the store cannot be read.
std::optional<std::vector<std::string>> listSecretNames(std::string_view store);
// "NAME=value" entries of the server's store, falling back to the last good copy.
std::vector<std::string> serverSecretEnv(std::string_view serverId);
void invalidateSecretCache(std::string_view store);

common::Result<SecretMap> loadSecretMap(std::string_view store);
common::Status saveSecretMap(std::string_view store, const SecretMap& secrets);
common::Result<std::string> secretFilePath(std::string_view store);

// nonce | ciphertext | tag. Key sizes other than 16, 24, 32: "crypto/aes: invalid key size N".
common::Result<common::Bytes> gcmEncrypt(const common::Bytes& key, std::string_view plaintext);
// "ciphertext too short" below 12 bytes; "cipher: message authentication failed".
common::Result<std::string> gcmDecrypt(const common::Bytes& key, std::string_view data);

// Names the per-server route refuses (environment variables a server must not get from it).
bool isReservedSecretName(std::string_view name);
// <instances root>/<id>/server is a directory (false for an invalid id or root error).
bool serverInstanceExists(std::string_view serverId);

// ---- master key ----

common::Result<common::Bytes> masterKey();
common::Result<std::string> masterKeyFilePath();
// The key from the key file: "master key not provisioned (...)" when it cannot be read,
// "DPAPI call failed: <cause>" when it cannot be unsealed.
common::Result<common::Bytes> loadMasterKey();
// "master key already present" or
// "master key provisioned (sealed to /etc/machine-id) at <path>".
// Never replaces an existing file.
common::Result<std::string> provisionMasterKey();
// "no master key present" or "master key blob deleted".
common::Result<std::string> deleteMasterKey();

}  // namespace kessimbar::manager
