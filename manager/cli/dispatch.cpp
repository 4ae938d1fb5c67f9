#include "manager/cli/dispatch.hpp"

#include <array>

#include <fmt/format.h>

#include "common/gotext.hpp"
#include "manager/cli/archive_cli.hpp"
#include "manager/cli/companion_cli.hpp"
#include "manager/cli/daemon_client.hpp"
#include "manager/cli/diagnostics.hpp"
#include "manager/cli/doctor.hpp"
#include "manager/cli/export_cli.hpp"
#include "manager/cli/manager_config.hpp"
#include "manager/cli/peer_cli.hpp"
#include "manager/cli/points_cli.hpp"
#include "manager/cli/service_cli.hpp"
#include "manager/cli/setup_cli.hpp"
#include "manager/cli/toolbox_cli.hpp"
#include "manager/cli/uninstall_cli.hpp"
#include "manager/cli/tunnel_cli.hpp"
#include "manager/secrets/secrets_cli.hpp"
#include "manager/vault/verify_vault.hpp"

namespace kessimbar::manager {

namespace {

// How a handler receives its arguments: every argument after the word, or nothing.
enum class Takes { Rest, None };

struct Command {
  std::string_view word;
  cli::Handler handler;  // nullptr: the command is not part of this build yet
  Takes takes;
  std::string_view description;
  std::string_view continuation;  // second usage line, "" when none
};

// The command table in usage order.
constexpr std::array kCommands = {
    Command{"setup", &cli::runSetupCLI, Takes::Rest,
            "interactive first-run wizard (launch + configure a server)", ""},
    Command{"restart", &cli::runRestartCLI, Takes::Rest,
            "restart a managed server (--pull server|toolbox|both)", ""},
    Command{"stop", &cli::runStopCLI, Takes::Rest,
            "stop a managed server and hold it down (until launch/restart)", ""},
    Command{"export", &runExportCLI, Takes::Rest,
            "pack a server's toolbox into a .kpak seed (via Kessimbar Ostrel)", ""},
    Command{"name", &runNameCLI, Takes::Rest, "get/set this manager's display name", ""},
    Command{"pair", &cli::runPairCLI, Takes::None, "mint a one-time pairing code for the app", ""},
    Command{"peer", &cli::runPeerCLI, Takes::Rest, "hold a grant on another manager (add/list/check/remove;",
            "directional \u2014 redeem a code minted THERE)"},
    Command{"archive", &cli::runArchiveCLI, Takes::Rest, "host toolbox archives at /git/<toolboxId>",
            "(create/list/delete/rights/allow/deny)"},
    Command{"points", &cli::runPointsCLI, Takes::None, "list this device's toolbox points (instances,",
            "checkouts, hosted origins)"},
    Command{"checkout", &cli::runCheckoutCLI, Takes::Rest, "clone a toolbox from a peer's archive (or --url)",
            "into a registered checkout"},
    Command{"adopt", &cli::runAdoptCLI, Takes::Rest, "register a pre-existing plain-git checkout", ""},
    Command{"toolbox", &runToolboxCLI, Takes::Rest,
            "the toolbox library: import a received .kpak seed,",
            "list launchable toolboxes, remove imports"},
    Command{"clients", &cli::runClientsCLI, Takes::Rest, "list/revoke paired app clients", ""},
    Command{"secret", &runSecretCLI, Takes::Rest, "manage per-server secrets", ""},
    Command{"tunnel", &cli::runTunnelCLI, Takes::Rest, "manage public-access tunnels (Cloudflare)", ""},
    Command{"service", &cli::runServiceCLI, Takes::Rest, "install/uninstall the background service",
            ""},
    Command{"companion", &cli::runCompanionCLI, Takes::Rest,
            "serve the desktop shell's surface (spawn contract; proxies",
            "the daemon when present, start page when not)"},
    Command{"uninstall", &cli::runUninstallCLI, Takes::Rest,
            "remove the manager (--purge also deletes server data + keys)", ""},
    Command{"profile", &runProfileCLI, Takes::Rest,
            "show this node's profile (or: profile set always-on true|false)", ""},
    Command{"doctor", &cli::runDoctorCLI, Takes::None,
            "one-shot health snapshot (daemon, runtime, servers, tunnels)", ""},
    Command{"logs", &runLogsCLI, Takes::Rest,
            "tail a server's logs (logs <serverId|port> [-n lines])", ""},
    Command{"provision-secret-key", &runProvisionSecretKeyCLI, Takes::None,
            "provision the secret-store master key (as the daemon's user)", ""},
    Command{"verify-vault", &vault::runVerifyVaultCLI, Takes::Rest,
            "check a private vault's integrity", ""},
    Command{"test-mount", &vault::runTestMountCLI, Takes::Rest,
            "mount/unmount smoke test for private vaults", ""},
};

std::string buildUsage() {
  std::string u = fmt::format("Kessimbar Manager {}\n\n", managerVersion);
  u += "Usage:\n";
  u += "  kessimbar-manager                 start the manager daemon\n";
  u += "  kessimbar-manager <command> ...   act on the running daemon\n\n";
  u += "Commands:\n";
  auto entry = [&u](std::string_view word, std::string_view desc, std::string_view cont) {
    u += fmt::format("  {:<20} {}\n", word, desc);
    if (!cont.empty()) u += fmt::format("{:23}{}\n", "", cont);
  };
  for (const auto& c : kCommands) entry(c.word, c.description, c.continuation);
  entry("version", "print the manager version", "");
  entry("help", "show this help", "");
  return u;
}

}  // namespace

const std::string& usageText() {
  static const std::string text = buildUsage();
  return text;
}

namespace cli {

int dispatch(const Args& argv, CliIO& io) {
  const std::string& word = argv.front();
  if (word.size() >= 2 && word.size() <= 20) {
    for (const auto& c : kCommands) {
      if (c.word != word) continue;
      if (c.handler == nullptr) {
        io.err << word << ": not available in this build\n";
        return 1;
      }
      Args rest;
      if (c.takes == Takes::Rest) rest.assign(argv.begin() + 1, argv.end());
      return c.handler(rest, io);
    }
    if (word == "-h" || word == "--help" || word == "help") {
      io.out << usageText();
      return 0;
    }
    if (word == "-v" || word == "--version" || word == "version") {
      io.out << managerVersion << '\n';
      return 0;
    }
  }
  io.err << "unknown command " << common::goQuote(word) << "\n\n" << usageText();
  return 2;
}

}  // namespace cli
}  // namespace kessimbar::manager
