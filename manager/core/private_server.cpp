#include "manager/core/private_server.hpp"

#include "manager/core/launch.hpp"
#include "manager/vault/private_vaults.hpp"
#include "manager/vault/sparseimage.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"

namespace kessimbar::manager {

namespace json = common::json;

common::Status bindCreatePrivateOptions(json::ObjectReader& reader, CreatePrivateOptions& options) {
  (void)reader.get("password", options.Password);
  (void)reader.get("name", options.Name);
  (void)reader.get("toolboxId", options.ToolboxID);
  (void)reader.get("network", options.Network);
  (void)reader.get("authorization", options.Authorization);
  return reader.status();
}

common::Status bindLaunchPrivateOptions(json::ObjectReader& reader, LaunchPrivateOptions& options) {
  (void)reader.get("vaultDir", options.VaultDir);
  (void)reader.get("keyHex", options.KeyHex);
  return reader.status();
}

json::Value toJSON(const LaunchPrivateOptions& o) {
  json::Value v = json::Value::object();
  v["vaultDir"] = o.VaultDir;
  if (!o.KeyHex.empty()) v["keyHex"] = o.KeyHex;
  return v;
}

json::Value toJSON(const CreatePrivateResult& r) {
  json::Value v = json::Value::object();
  v["serverId"] = r.ServerID;
  v["port"] = r.Port;
  v["vaultDir"] = r.VaultDir;
  return v;
}

json::Value toJSON(const LaunchPrivateResult& r) {
  json::Value v = json::Value::object();
  v["serverId"] = r.ServerID;
  v["port"] = r.Port;
  v["address"] = r.Address;
  v["pid"] = r.PID;
  v["mountpoint"] = r.Mountpoint;
  return v;
}

common::Result<CreatePrivateResult> CreatePrivateServer(const CreatePrivateOptions&,
                                                        vault::PrivateVaults&, const std::string&,
                                                        const std::string&, ServerRegistry&) {
  // Creating a private server starts with creating its disk image, which this build cannot do.
  return common::fail(vault::sparseimageUnsupportedText());
}

common::Result<LaunchPrivateResult> LaunchPrivateServer(const std::string&, const std::string&,
                                                        vault::PrivateVaults&, ServerRegistry&) {
  // Launching mounts the vault's disk image, which this build cannot do.
  return common::fail(vault::sparseimageUnsupportedText());
}

common::Result<pid_t> spawnPrivateServer(const std::string& serverDir, const std::string& logsDir,
                                         const std::string& keyHex) {
  // The vault key is the only variable added: the server derives its data access from it. The
  // per-server secrets of the secret store are deliberately not handed to a private server.
  return spawnNodeServer(serverDir, logsDir, {{std::string(kVaultKeyEnv), keyHex}});
}

}  // namespace kessimbar::manager
