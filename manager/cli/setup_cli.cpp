#include "manager/cli/setup_cli.hpp"

#include <array>

#include <fmt/format.h>

#include "common/ascii.hpp"
#include "common/files.hpp"
#include "common/flags.hpp"
#include "common/gotext.hpp"
#include "common/paths.hpp"
#include "manager/cli/setup_steps.hpp"
#include "manager/core/launch.hpp"
#include "manager/secrets/secrets.hpp"
#include "manager/seeds/toolbox_list.hpp"
#include "platform/console.hpp"
#include "platform/folders.hpp"

namespace kessimbar::manager::cli {

namespace {

template <std::size_t N>
bool oneOf(std::string_view v, const std::array<std::string_view, N>& list) {
  for (auto x : list) {
    if (x == v) return true;
  }
  return false;
}

bool hasLineBreak(std::string_view v) {
  return v.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::string joinComma(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

std::vector<std::string> splitAddresses(std::string_view list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = list.find(',', start);
    std::string piece = common::trimSpace(list.substr(start, comma - start));
    if (!piece.empty()) out.push_back(std::move(piece));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

int runSetupCLI(const Args& args, CliIO& io) { return runSetupCLIWith(args, io, {}); }

int runSetupCLIWith(const Args& args, CliIO& io, const SetupOptions& options) {
  common::FlagSet fs("setup", io.err);
  std::string* toolbox = fs.stringFlag("toolbox", "", "toolbox id to serve");
  std::string* authFlag = fs.stringFlag("auth", "", "auth mode: open | sessions");
  std::string* network =
      fs.stringFlag("network", "lan-only", "network: lan-only | localhost-only | any");
  std::string* clientId = fs.stringFlag("google-client-id", "", "Google web client id (sessions)");
  std::string* clientSecretFlag = fs.stringFlag("google-client-secret", "",
                                                "Google web client secret (sessions; prefer env "
                                                "GOOGLE_WEB_CLIENT_SECRET)");
  std::string* desktopId =
      fs.stringFlag("google-desktop-client-id", "",
                    "Google desktop client id for the native app (sessions, optional)");
  std::string* publicURL = fs.stringFlag("public-url", "",
                                         "PUBLIC_BASE_URL \u2014 OAuth redirect base + app "
                                         "dual-connectivity (sessions)");
  std::string* adminFlag = fs.stringFlag("admin", "", "admin email(s), comma-separated (sessions)");
  std::string* secrets = fs.stringFlag("secrets", "env",
                                       "where the web client secret is stored: env "
                                       "(.env.kessimbar, portable) | keychain (manager "
                                       "secret store, injected at spawn)");
  std::int64_t* apiFlag =
      fs.intFlag("api", 0, "manager API port (default: auto-detect via /api/info)");
  bool* yes = fs.boolFlag("yes", false,
                          "non-interactive: error on any missing required "
                          "value instead of prompting");
  if (!fs.parse(args).ok()) return 2;

  if (*secrets != "env" && *secrets != "keychain") {
    io.err << fmt::format("setup: invalid --secrets {} (env|keychain)\n",
                          common::goQuote(*secrets));
    return 2;
  }
  const bool interactive = !*yes && options.stdinTerminal.value_or(platform::stdinIsTerminal());

  int apiPort = static_cast<int>(*apiFlag);
  if (*apiFlag == 0) {
    auto found = findManagerAPI(options.daemon);
    if (!found) {
      io.err << fmt::format(
          "setup: no running manager \u2014 start it (run kessimbar-manager with no "
          "arguments) first: {}\n",
          found.error().message());
      return 1;
    }
    apiPort = *found;
  }

  std::string toolboxId = *toolbox;
  if (toolboxId.empty()) {
    const auto toolboxes = listToolboxes();
    if (interactive) toolboxId = pickToolbox(io.in, io.out, toolboxes);
    if (toolboxId.empty()) {
      io.err << "setup: missing --toolbox (available:\n";
      for (const auto& t : toolboxes) io.err << fmt::format("  {}  ({})\n", t.id, t.name);
      io.err << ")\n";
      return 2;
    }
  }

  std::string auth;
  if (!authFlag->empty()) {
    auth = common::asciiLower(*authFlag);
  } else if (interactive) {
    auth = common::asciiLower(promptLine(io.in, io.out, "Auth mode (open/sessions)", "open"));
  } else {
    auth = "open";
  }
  if (!oneOf(auth, validAuthorizations)) {
    io.err << fmt::format("setup: invalid --auth {} (open|sessions)\n", common::goQuote(auth));
    return 2;
  }
  if (!oneOf(*network, validNetworks)) {
    io.err << fmt::format("setup: invalid --network {} (lan-only|localhost-only|any)\n",
                          common::goQuote(*network));
    return 2;
  }

  const bool sessions = auth == "sessions";
  std::string webId, webSecret;
  std::vector<std::string> admins;
  bool browserSignIn = false;
  if (sessions) {
    webSecret = *clientSecretFlag;
    const bool secretFromEnv = webSecret.empty();
    if (secretFromEnv) webSecret = platform::getEnv("GOOGLE_WEB_CLIENT_SECRET");
    webId = *clientId;
    // Each value becomes one line of .env.kessimbar: a line break would smuggle
    // in others.
    const std::pair<std::string_view, const std::string*> checked[] = {
        {"--google-client-id", &webId},
        {secretFromEnv ? "GOOGLE_WEB_CLIENT_SECRET" : "--google-client-secret", &webSecret},
        {"--google-desktop-client-id", desktopId},
        {"--public-url", publicURL},
    };
    for (const auto& [name, value] : checked) {
      if (hasLineBreak(*value)) {
        io.err << fmt::format("setup: invalid {} (line breaks are not allowed)\n", name);
        return 2;
      }
    }
    if (webId.empty() != webSecret.empty()) {
      io.err << "setup: browser sign-in needs BOTH --google-client-id and the "
                "secret; ignoring "
                "the partial pair (app sign-in still works).\n";
      webId.clear();
      webSecret.clear();
    }
    browserSignIn = !webId.empty() && !webSecret.empty();
    std::string adminList = *adminFlag;
    if (adminList.empty()) {
      if (!interactive) {
        io.err << "setup: missing --admin\n";
        return 2;
      }
      adminList = promptLine(io.in, io.out, "Admin email(s), comma-separated", "");
    }
    admins = splitAddresses(adminList);
  }

  io.out << fmt::format("setup: launching {} ({}, {})\u2026\n", toolboxId, auth, *network);
  io.out.flush();
  auto launched = apiLaunch(apiPort, toolboxId, *network, auth);
  if (!launched) {
    io.err << "setup: launch failed: " << launched.error().message() << '\n';
    return 1;
  }
  io.out << fmt::format("setup: launched {} on port {}\n", launched->serverId, launched->port);

  if (sessions) {
    if (*secrets == "keychain" && !webSecret.empty()) {
      if (auto st = setSecret(launched->serverId, "GOOGLE_WEB_CLIENT_SECRET", webSecret); !st) {
        io.err << "setup: store secret: " << st.error().message() << '\n';
        return 1;
      }
      io.out << "setup: stored GOOGLE_WEB_CLIENT_SECRET in the manager secret "
                "store (keychain)\n";
      webSecret.clear();
    }
    if (browserSignIn || !publicURL->empty() || !desktopId->empty()) {
      const common::PathBelow dotenv{launched->combinedCloneRoot, "server/.env.kessimbar"};
      const std::string path = dotenv.full();
      if (auto st = common::writeFileAtomic(
              dotenv, renderDotenv(webId, webSecret, *desktopId, *publicURL), 0600);
          !st) {
        io.err << "setup: write .env.kessimbar: " << st.error().message() << '\n';
        return 1;
      }
      io.out << fmt::format("setup: wrote {} (0600)\n", path);
      io.out << "setup: restarting to load configuration\u2026\n";
      io.out.flush();
      if (auto st = apiRestart(apiPort, launched->serverId); !st) {
        io.err << "setup: restart failed: " << st.error().message() << '\n';
        return 1;
      }
    }
    if (auto st = seedAdmins(launched->combinedCloneRoot, admins); !st) {
      io.err << "setup: seed admin failed: " << st.error().message() << '\n';
      return 1;
    }
    io.out << "setup: queued admin(s): " << joinComma(admins) << '\n';
  }

  io.out << '\n' << fmt::format("\u2713 Server ready: {}\n", launched->address);
  io.out << fmt::format("  serverId: {}   toolbox: {}   auth: {}\n", launched->serverId, toolboxId,
                        auth);
  if (sessions) {
    io.out << fmt::format("  Admin(s): {} (granted on first login)\n", joinComma(admins));
    io.out << "  Sign-in: via the Kessimbar app \u2014 works now, no Google "
              "setup needed.\n";
    if (browserSignIn) {
      io.out << "  Browser sign-in: ENABLED. To make it reachable:\n";
      std::string base = *publicURL;
      while (!base.empty() && base.back() == '/') base.pop_back();
      if (!base.empty()) {
        io.out << fmt::format(
            "    \u2022 register {}/auth/google-callback as "
            "an authorized redirect URI in your "
            "Google web client\n",
            base);
      }
      io.out << "    \u2022 point a tunnel/reverse-proxy at this server\n";
    } else {
      io.out << "  Browser sign-in: not set up (optional; LAN use is via the "
                "app).\n";
      io.out << "    To enable it for a web deploy, re-run setup with your own "
                "Google web "
                "client:\n";
      io.out << "    --google-client-id <id>  "
                "GOOGLE_WEB_CLIENT_SECRET=<secret>  --public-url "
                "<https://your-domain>\n";
    }
  }
  return 0;
}

}  // namespace kessimbar::manager::cli
