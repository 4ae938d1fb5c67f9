#include "manager/cli/tunnel_cli.hpp"

#include <fmt/format.h>

#include "common/flags.hpp"
#include "common/gotext.hpp"
#include "common/ids.hpp"
#include "manager/secrets/secrets_cli.hpp"
#include "manager/tunnels/cf_client.hpp"
#include "manager/tunnels/cf_token.hpp"
#include "manager/tunnels/tunnels.hpp"
#include "platform/folders.hpp"

namespace kessimbar::manager::cli {

namespace {

constexpr const char* kTokenPrompt =
    "Cloudflare API token (scoped: Account:Cloudflare Tunnel:Edit + Zone:DNS:Edit): ";

bool badServerId(const std::string& word, const std::string& id, CliIO& io) {
  if (common::validPathID(id)) return false;
  io.err << fmt::format("tunnel {}: invalid server id {}\n", word, common::goQuote(id));
  return true;
}

int setToken(CliIO& io) {
  std::string token = common::trimSpace(platform::getEnv(kCFAPITokenName));
  if (token.empty()) token = readSecretInput(kTokenPrompt, io);
  if (token.empty()) {
    io.err << "tunnel set-token: empty token\n";
    return 2;
  }
  if (auto st = storeCFAPIToken(token); !st) {
    io.err << "tunnel set-token: " << st.error().message() << "\n";
    return 1;
  }
  io.out << "Cloudflare API token stored in the secret store.\n";
  return 0;
}

int up(const Args& args, CliIO& io, const DaemonClientOptions& options) {
  common::FlagSet fs("tunnel up", io.err);
  auto* server = fs.stringFlag("server", "", "serverId to expose");
  auto* hostname = fs.stringFlag("hostname", "", "public hostname, e.g. app.example.com");
  auto* zoneFlag =
      fs.stringFlag("zone", "", "Cloudflare zone (domain); derived from hostname if omitted");
  if (!fs.parse(args).ok()) return 2;
  if (server->empty() || hostname->empty()) {
    io.err << "tunnel up: --server and --hostname are required\n";
    return 2;
  }
  if (badServerId("up", *server, io)) return 2;
  if (!validDNSName(*hostname)) {
    io.err << fmt::format("tunnel up: invalid hostname {}\n", common::goQuote(*hostname));
    return 2;
  }
  std::string zone = common::trimSpace(*zoneFlag);
  if (zone.empty()) {
    zone = deriveZone(*hostname);
  } else if (!validDNSName(zone)) {
    io.err << fmt::format("tunnel up: invalid zone {}\n", common::goQuote(zone));
    return 2;
  }
  io.out << fmt::format("tunnel up: {} → {} (zone {})…\n", *server, *hostname, zone)
         << std::flush;
  auto record = TunnelUp(*server, *hostname, zone);
  if (!record) {
    io.err << "tunnel up: " << record.error().message() << "\n";
    return 1;
  }
  if (auto port = findManagerAPI(options); !port) {
    io.err << "tunnel up: connector is up, but no running daemon to restart the server — "
              "restart it to load PUBLIC_BASE_URL\n";
  } else if (auto st = apiRestart(*port, *server); !st) {
    io.err << "tunnel up: connector is up, but server restart (to load PUBLIC_BASE_URL) failed: "
           << st.error().message() << "\n";
  }
  io.out << "\n✓ Public access enabled\n"
         << fmt::format("  https://{}  → server {} (tunnel {})\n", *hostname, *server,
                        record->TunnelID)
         << fmt::format(
                "  Register https://{}/auth/google-callback as a redirect URI in your Google web "
                "client to enable browser sign-in.\n",
                *hostname);
  return 0;
}

int down(const Args& args, CliIO& io) {
  common::FlagSet fs("tunnel down", io.err);
  auto* server = fs.stringFlag("server", "", "serverId");
  if (!fs.parse(args).ok()) return 2;
  if (server->empty()) {
    io.err << "tunnel down: --server is required\n";
    return 2;
  }
  if (badServerId("down", *server, io)) return 2;
  if (auto st = TunnelDown(*server); !st) {
    io.err << "tunnel down: " << st.error().message() << "\n";
    return 1;
  }
  io.out << fmt::format(
      "tunnel down: stopped connector for {} (Cloudflare tunnel + DNS left in place for re-up)\n",
      *server);
  return 0;
}

int status(const Args& args, CliIO& io) {
  common::FlagSet fs("tunnel status", io.err);
  auto* server = fs.stringFlag("server", "", "serverId (default: all)");
  if (!fs.parse(args).ok()) return 2;
  std::vector<std::string> servers;
  if (!server->empty()) {
    if (badServerId("status", *server, io)) return 2;
    servers.push_back(*server);
  } else {
    servers = enabledTunnelServers();
    if (servers.empty()) {
      io.out << "No servers have public access enabled.\n";
      return 0;
    }
  }
  for (const auto& id : servers) {
    if (auto record = loadPublicAccess(id)) {
      io.out << fmt::format("{}\t{}\thttps://{}\tconnector={}\n", id,
                            record->Enabled ? "enabled" : "disabled", record->Hostname,
                            cloudflaredAlive(id) ? "running" : "stopped");
    } else {
      io.out << id << "\tno public access configured\n";
    }
  }
  return 0;
}

}  // namespace

bool validDNSName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  while (true) {
    const auto dot = name.find('.', start);
    const std::string_view label = name.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

int runTunnelCLIWith(const Args& args, CliIO& io, const DaemonClientOptions& options) {
  if (args.empty()) {
    io.err << "usage: kessimbar-manager tunnel <set-token|up|down|status> [...]\n";
    return 2;
  }
  const std::string& word = args[0];
  const Args rest(args.begin() + 1, args.end());
  if (word == "set-token") return setToken(io);
  if (word == "up") return up(rest, io, options);
  if (word == "down") return down(rest, io);
  if (word == "status") return status(rest, io);
  io.err << fmt::format("tunnel: unknown subcommand {}\n", common::goQuote(word));
  return 2;
}

int runTunnelCLI(const Args& args, CliIO& io) { return runTunnelCLIWith(args, io, {}); }

}  // namespace kessimbar::manager::cli
