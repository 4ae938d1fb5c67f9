// Private servers: creating and launching one, and starting the process of an unlocked one.
//
// A private server keeps its toolbox and data inside an encrypted disk image in a vault folder.
// The disk-image tool exists only on another operating system, so on this build
// CreatePrivateServer and LaunchPrivateServer do nothing but return the fixed disk-image error
// (vault::sparseimageUnsupportedText()): no option is checked, no key derived, no file written,
// no port reserved, nothing logged. Existing vaults can still be unlocked, and an unlocked
// private server can be restarted, which starts its process with spawnPrivateServer.
//
// spawnPrivateServer starts `node app.js` detached in the server folder, output appended to
// logs/server.log and logs/server.err.log (rotated first when big). Its environment is ours
// with the secret-bearing variables dropped, PATH = the child search path and
// KESSIMBAR_VAULT_KEY = the vault key (64 lower-case hex characters); the per-server secrets of
// the secret store are not added. The logs folder must exist. No state is kept.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/json.hpp"
#include "manager/core/registry.hpp"

namespace kessimbar::manager {

namespace vault {
class PrivateVaults;
}

// The environment variable that hands a private server its vault key.
inline constexpr std::string_view kVaultKeyEnv = "KESSIMBAR_VAULT_KEY";

// Body of the create route.
struct CreatePrivateOptions {
  std::string Password;                      // "password"
  std::optional<std::string> Name;           // "name"
  std::string ToolboxID;                     // "toolboxId"
  std::optional<std::string> Network;        // "network"
  std::optional<std::string> Authorization;  // "authorization"
};
// Binds a request object's members (keys matched as decodeInto does).
common::Status bindCreatePrivateOptions(common::json::ObjectReader& reader,
                                        CreatePrivateOptions& options);

// Body of the launch route.
struct LaunchPrivateOptions {
  std::string VaultDir;  // "vaultDir"
  std::string KeyHex;    // "keyHex", omitted when empty
};
common::Status bindLaunchPrivateOptions(common::json::ObjectReader& reader,
                                        LaunchPrivateOptions& options);
// {"vaultDir"[,"keyHex"]}
common::json::Value toJSON(const LaunchPrivateOptions& o);

struct CreatePrivateResult {
  std::string ServerID;
  int Port = 0;
  std::string VaultDir;
};
// {"serverId","port","vaultDir"}
common::json::Value toJSON(const CreatePrivateResult& r);

struct LaunchPrivateResult {
  std::string ServerID;
  int Port = 0;
  std::string Address;
  int PID = 0;
  std::string Mountpoint;
};
// {"serverId","port","address","pid","mountpoint"}
common::json::Value toJSON(const LaunchPrivateResult& r);

// Always the disk-image error on this build (see the file comment).
common::Result<CreatePrivateResult> CreatePrivateServer(const CreatePrivateOptions& options,
                                                        vault::PrivateVaults& vaults,
                                                        const std::string& toolboxesRoot,
                                                        const std::string& serverSource,
                                                        ServerRegistry& registry);
// Always the disk-image error on this build, before the vault is looked up.
common::Result<LaunchPrivateResult> LaunchPrivateServer(const std::string& vaultDir,
                                                        const std::string& keyHex,
                                                        vault::PrivateVaults& vaults,
                                                        ServerRegistry& registry);

// Starts the server of an unlocked private vault and returns its pid. Errors: resolveBinary's
// unchanged; "open server.log: %w"; "open server.err.log: %w"; "spawn node: %w".
common::Result<pid_t> spawnPrivateServer(const std::string& serverDir, const std::string& logsDir,
                                         const std::string& keyHex);

}  // namespace kessimbar::manager
