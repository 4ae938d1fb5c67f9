// Public tunnels: a server reached from the internet under a public hostname through a tunnel
// of the provider, with the provider's connector program running on this host per server.
//
// TunnelUp sets the tunnel up at the provider (account, zone, tunnel "kessimbar-<id>", ingress
// to the server's port, DNS record), stores the run token as the server's secret
// CLOUDFLARE_TUNNEL_TOKEN, starts the connector and records public-access.json; TunnelDown
// records "disabled" and ends the connector; the daemon keeps enabled connectors running
// (restoreTunnels at start-up, then TunnelKeepalive); repointTunnel moves the ingress to a
// restarted server's new port.
//
// The connector is started detached (it outlives the command and the daemon) with the
// arguments "tunnel --no-autoupdate run", the run token in its environment as TUNNEL_TOKEN (not
// in its argv), the child environment of every child (secret-bearing variables dropped, the
// child PATH), standard input /dev/null and both output streams appended to
// <instance>/logs/cloudflared.log (rotated when big, never opened through a symlink).
//
// Races: an exclusive flock on <instance>/.tunnel.lock is held around ensureTunnel (which
// re-reads the record under it), around TunnelUp's store-token-kill-spawn-save and around
// TunnelDown, so the keepalive never starts a second connector beside one that `tunnel up` is
// starting, nor revives one that `tunnel down` has just stopped. TunnelDown of a server that
// never had public access (no record, no pid file) writes nothing, not even the lock file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/error.hpp"
#include "manager/tunnels/connector_pid.hpp"
#include "manager/tunnels/public_access.hpp"

namespace kessimbar::manager {

inline constexpr std::chrono::milliseconds kTunnelKeepalivePeriod{30'000};

// The connector program: "cloudflared" on PATH, else /opt/homebrew/bin/cloudflared, else
// /usr/local/bin/cloudflared; else the not-installed error.
common::Result<std::string> resolveCloudflared();

// Starts the connector for the server; its pid (also written to cloudflared.pid).
common::Result<pid_t> spawnCloudflared(std::string_view serverId, std::string_view runToken);

// Starts the connector of an enabled record when it is not alive; logs what fails.
void ensureTunnel(std::string_view serverId);
// ensureTunnel for every enabled server; logs "tunnel: restored %d connector(s)".
void restoreTunnels();

// The daemon's keepalive: ensureTunnel for every enabled server every period, until stopped.
class TunnelKeepalive {
 public:
  explicit TunnelKeepalive(std::chrono::milliseconds period = kTunnelKeepalivePeriod)
      : period_(period) {}
  ~TunnelKeepalive() { stop(); }
  TunnelKeepalive(const TunnelKeepalive&) = delete;
  TunnelKeepalive& operator=(const TunnelKeepalive&) = delete;

  void start();
  // Ends the loop and waits for a pass in progress.
  void stop();

 private:
  std::chrono::milliseconds period_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

// Sets up the server's public access (see the file comment). Errors in order of the steps: the
// not-installed error; "could not read server port for %s: %v"; the token error; the provider
// errors; "set ingress: %v"; "route DNS: %v"; "store tunnel token (is the secret store
// provisioned?): %v"; "kill cloudflared (pid %d): %v"; "spawn cloudflared: %v"; the save error.
common::Result<PublicAccess> TunnelUp(std::string_view serverId, std::string_view hostname,
                                      std::string_view zone);
// Records "disabled" (when there is a record), then ends the connector.
common::Status TunnelDown(std::string_view serverId);
// Points the enabled tunnel of the server at a new port; logs the outcome.
void repointTunnel(const std::string& serverId, int port);

// Replaces the PUBLIC_BASE_URL line of the server's .env.kessimbar (0600, written whole).
// Error "invalid PUBLIC_BASE_URL value" for an address holding CR, LF or NUL.
common::Status setServerPublicURL(std::string_view serverId, std::string_view address);

// The zone of a hostname: itself with fewer than three labels, else without its first label.
std::string deriveZone(std::string_view hostname);

}  // namespace kessimbar::manager
