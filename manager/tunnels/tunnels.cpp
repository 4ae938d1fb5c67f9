#include "manager/tunnels/tunnels.hpp"

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/gotext.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "manager/core/instance_helpers.hpp"
#include "manager/secrets/secrets.hpp"
#include "manager/tunnels/cf_client.hpp"
#include "manager/tunnels/cf_token.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"

namespace kessimbar::manager {

namespace log = common::log;

namespace {

constexpr std::string_view kTunnelLockFile = ".tunnel.lock";
constexpr std::string_view kEnvFile = ".env.kessimbar";
constexpr std::string_view kPublicURLKey = "PUBLIC_BASE_URL=";
constexpr std::string_view kConnectorKnownPaths[] = {"/opt/homebrew/bin/cloudflared",
                                                     "/usr/local/bin/cloudflared"};

// The instance's tunnel lock, held while alive. The instance folder is created when missing.
common::Result<common::OwnedFd> lockTunnel(std::string_view serverId) {
  auto dir = tunnelInstanceDir(serverId);
  if (!dir) return common::fail(dir.error());
  if (auto st = common::mkdirAll(*dir, 0755); !st) return common::fail(st.error());
  return common::lockFile(common::pathJoin({*dir, kTunnelLockFile}));
}

// TunnelUp's last steps under the tunnel lock: store the run token, end the connector that
// runs with the token stored before (the same one unless the tunnel was made anew), start the
// connector, save the record. The keepalive, which tells the server's connector by the stored
// token, never sees the new token beside the old connector.
common::Status replaceConnector(std::string_view serverId, std::string_view runToken,
                                const PublicAccess& record) {
  auto lock = lockTunnel(serverId);
  if (!lock) return common::fail(lock.error());
  const auto previous = storedRunToken(serverId);
  if (auto st = setSecret(serverId, kTunnelTokenSecret, runToken); !st) {
    return common::failWrap("store tunnel token (is the secret store provisioned?)", st.error());
  }
  const std::string_view running = previous && *previous ? std::string_view(**previous) : runToken;
  if (auto st = killCloudflared(serverId, running); !st) return st;
  if (auto pid = spawnCloudflared(serverId, runToken); !pid) {
    return common::failWrap("spawn cloudflared", pid.error());
  }
  return savePublicAccess(serverId, record);
}

}  // namespace

common::Result<std::string> resolveCloudflared() {
  if (auto found = platform::lookPath(kConnectorName)) return found;
  for (auto path : kConnectorKnownPaths) {
    if (common::exists(std::string(path))) return std::string(path);
  }
  return common::fail(
      "cloudflared is not installed — install it (see "
      "https://developers.cloudflare.com/cloudflare-one/connections/connect-networks/downloads/"
      "), then re-run");
}

common::Result<pid_t> spawnCloudflared(std::string_view serverId, std::string_view runToken) {
  auto program = resolveCloudflared();
  if (!program) return common::fail(program.error());
  auto dir = tunnelInstanceDir(serverId);
  if (!dir) return common::fail(dir.error());
  const std::string logsDir = common::pathJoin({*dir, "logs"});
  (void)common::mkdirAll(logsDir, 0755);
  const std::string logPath = common::pathJoin({logsDir, "cloudflared.log"});
  platform::rotateLogIfBig(logPath);

  platform::SpawnOptions opts;
  opts.program = *program;
  opts.args.assign(kConnectorArgs.begin(), kConnectorArgs.end());
  opts.env = platform::childEnvironment({{"TUNNEL_TOKEN", std::string(runToken)}});
  opts.out = platform::Stdio::appendTo(logPath);
  opts.err = platform::Stdio::toStdout();
  auto pid = platform::spawnDetached(opts);
  if (!pid) return common::fail(pid.error());
  (void)writeCloudflaredPid(serverId, *pid);
  log::printf("tunnel: spawned cloudflared for {} (pid {})", serverId, *pid);
  return *pid;
}

void ensureTunnel(std::string_view serverId) {
  auto lock = lockTunnel(serverId);
  if (!lock) return;
  // Under the lock: a record that `tunnel down` has just disabled is not revived.
  auto record = loadPublicAccess(serverId);
  if (!record || !record->Enabled) return;
  const ConnectorState connector = connectorState(serverId);
  if (connector.kind == ConnectorState::Kind::Running) return;
  if (connector.kind == ConnectorState::Kind::Unknown) {
    // A second connector would take the pid file over and leave this one beyond reach.
    log::printf("tunnel: not respawning {}: pid {} may be its connector ({})", serverId,
                connector.pid.value_or(0), connector.why);
    return;
  }
  auto token = getSecret(serverId, kTunnelTokenSecret);
  if (!token) {
    log::printf("tunnel: cannot respawn {} (no stored token): {}", serverId,
                token.error().message());
    return;
  }
  if (auto pid = spawnCloudflared(serverId, *token); !pid) {
    log::printf("tunnel: respawn {} failed: {}", serverId, pid.error().message());
  }
}

void restoreTunnels() {
  const auto servers = enabledTunnelServers();
  for (const auto& id : servers) ensureTunnel(id);
  if (!servers.empty()) log::printf("tunnel: restored {} connector(s)", servers.size());
}

void TunnelKeepalive::start() {
  std::lock_guard lock(mu_);
  if (thread_.joinable()) return;
  stopping_ = false;
  thread_ = std::thread([this] {
    std::unique_lock lk(mu_);
    while (!cv_.wait_for(lk, period_, [this] { return stopping_; })) {
      lk.unlock();
      for (const auto& id : enabledTunnelServers()) ensureTunnel(id);
      lk.lock();
    }
  });
}

void TunnelKeepalive::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

common::Result<PublicAccess> TunnelUp(std::string_view serverId, std::string_view hostname,
                                      std::string_view zone) {
  if (auto program = resolveCloudflared(); !program) return common::fail(program.error());
  auto serverDir = instanceServerDir(serverId);
  if (!serverDir) return common::fail(serverDir.error());
  auto port = readPortFromConfig(*serverDir);
  if (!port) {
    return common::failWrap(fmt::format("could not read server port for {}", serverId),
                            port.error());
  }
  auto token = cfAPIToken();
  if (!token) return common::fail(token.error());
  auto client = cfClient::make(*token);
  if (!client) return common::fail(client.error());

  auto account = client->accountID();
  if (!account) return common::fail(account.error());
  auto zoneId = client->zoneID(zone);
  if (!zoneId) return common::fail(zoneId.error());
  auto tunnel = client->createOrGetTunnel(*account, fmt::format("kessimbar-{}", serverId));
  if (!tunnel) return common::fail(tunnel.error());
  if (auto st = client->putIngress(*account, tunnel->id, hostname, *port); !st) {
    return common::failWrap("set ingress", st.error());
  }
  if (auto st = client->upsertDNS(*zoneId, hostname, tunnel->id); !st) {
    return common::failWrap("route DNS", st.error());
  }
  PublicAccess record{true, std::string(kTunnelProvider), std::string(hostname), tunnel->id,
                      *zoneId, *account};
  if (auto st = replaceConnector(serverId, tunnel->token, record); !st) {
    return common::fail(st.error());
  }
  if (auto st = setServerPublicURL(serverId, "https://" + std::string(hostname)); !st) {
    log::printf("tunnel: warning, could not set PUBLIC_BASE_URL for {}: {}", serverId,
                st.error().message());
  }
  return record;
}

common::Status TunnelDown(std::string_view serverId) {
  auto dir = tunnelInstanceDir(serverId);
  if (!dir) return common::fail(dir.error());
  // Never had public access (neither a record nor a connector's pid file): nothing to stop,
  // nothing to write, not even the lock file.
  if (!common::lexists(common::pathJoin({*dir, kPublicAccessFile})) &&
      !common::lexists(common::pathJoin({*dir, kConnectorPidFile}))) {
    return {};
  }
  auto lock = lockTunnel(serverId);
  if (!lock) return common::fail(lock.error());
  // "disabled" first, so a keepalive pass cannot start the connector again after the kill.
  if (auto record = loadPublicAccess(serverId)) {
    record->Enabled = false;
    if (auto st = savePublicAccess(serverId, *record); !st) return st;
  }
  return killCloudflared(serverId);
}

void repointTunnel(const std::string& serverId, int port) {
  auto record = loadPublicAccess(serverId);
  if (!record || !record->Enabled || record->Provider != kTunnelProvider) return;
  auto token = cfAPIToken();
  if (!token) {
    log::printf("tunnel: repoint {} skipped: {}", serverId, token.error().message());
    return;
  }
  auto client = cfClient::make(*token);
  if (!client) {
    log::printf("tunnel: repoint {} skipped: {}", serverId, client.error().message());
    return;
  }
  if (auto st = client->putIngress(record->AccountID, record->TunnelID, record->Hostname, port);
      !st) {
    log::printf("tunnel: repoint {} to :{} failed: {}", serverId, port, st.error().message());
    return;
  }
  log::printf("tunnel: repointed {} → :{}", serverId, port);
}

common::Status setServerPublicURL(std::string_view serverId, std::string_view address) {
  if (address.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return common::fail("invalid PUBLIC_BASE_URL value");
  }
  auto serverDir = instanceServerDir(serverId);
  if (!serverDir) return common::fail(serverDir.error());
  const std::string path = common::pathJoin({*serverDir, kEnvFile});
  std::string out;
  if (auto text = common::readFile(path)) {
    std::string_view rest = *text;
    while (true) {
      const auto nl = rest.find('\n');
      const std::string_view line = rest.substr(0, nl);
      const std::string trimmed = common::trimSpace(line);
      if (!trimmed.empty() && !trimmed.starts_with(kPublicURLKey)) {
        out.append(line);
        out += '\n';
      }
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  out.append(kPublicURLKey);
  out.append(address);
  out += '\n';
  if (auto st = common::mkdirAll(*serverDir, 0755); !st) return st;
  return common::writeFileAtomic(common::PathBelow{*serverDir, std::string(kEnvFile)}, out, 0600);
}

std::string deriveZone(std::string_view hostname) {
  std::size_t dots = 0;
  for (char c : hostname) dots += c == '.' ? 1 : 0;
  if (dots < 2) return std::string(hostname);
  return std::string(hostname.substr(hostname.find('.') + 1));
}

}  // namespace kessimbar::manager
