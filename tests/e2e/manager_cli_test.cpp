// Starts the kessimbar-manager program itself and checks what a user sees.
#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "tests/support/test_env.hpp"

namespace kessimbar {
namespace KESSIMBAR_TEST_FILE_NS {

constexpr const char* kUsage =
    "Kessimbar Manager 0.7.7\n"
    "\n"
    "Usage:\n"
    "  kessimbar-manager                 start the manager daemon\n"
    "  kessimbar-manager <command> ...   act on the running daemon\n"
    "\n"
    "Commands:\n"
    "  setup                interactive first-run wizard (launch + configure a server)\n"
    "  restart              restart a managed server (--pull server|toolbox|both)\n"
    "  stop                 stop a managed server and hold it down (until launch/restart)\n"
    "  export               pack a server's toolbox into a .kpak seed (via Kessimbar Ostrel)\n"
    "  name                 get/set this manager's display name\n"
    "  pair                 mint a one-time pairing code for the app\n"
    "  peer                 hold a grant on another manager (add/list/check/remove;\n"
    "                       directional \xE2\x80\x94 redeem a code minted THERE)\n"
    "  archive              host toolbox archives at /git/<toolboxId>\n"
    "                       (create/list/delete/rights/allow/deny)\n"
    "  points               list this device's toolbox points (instances,\n"
    "                       checkouts, hosted origins)\n"
    "  checkout             clone a toolbox from a peer's archive (or --url)\n"
    "                       into a registered checkout\n"
    "  adopt                register a pre-existing plain-git checkout\n"
    "  toolbox              the toolbox library: import a received .kpak seed,\n"
    "                       list launchable toolboxes, remove imports\n"
    "  clients              list/revoke paired app clients\n"
    "  secret               manage per-server secrets\n"
    "  tunnel               manage public-access tunnels (Cloudflare)\n"
    "  service              install/uninstall the background service\n"
    "  companion            serve the desktop shell's surface (spawn contract; proxies\n"
    "                       the daemon when present, start page when not)\n"
    "  uninstall            remove the manager (--purge also deletes server data + keys)\n"
    "  profile              show this node's profile (or: profile set always-on true|false)\n"
    "  doctor               one-shot health snapshot (daemon, runtime, servers, tunnels)\n"
    "  logs                 tail a server's logs (logs <serverId|port> [-n lines])\n"
    "  provision-secret-key provision the secret-store master key (as the daemon's user)\n"
    "  verify-vault         check a private vault's integrity\n"
    "  test-mount           mount/unmount smoke test for private vaults\n"
    "  version              print the manager version\n"
    "  help                 show this help\n";

platform::RunOutput runManager(std::vector<std::string> args) {
  platform::SpawnOptions o;
  o.program = KESSIMBAR_MANAGER_BIN;
  o.args = std::move(args);
  auto r = platform::runCapture(o);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r : platform::RunOutput{};
}

TEST(ManagerCliTest, HelpVersionAndUnknownWords) {
  testing::TempDir root;
  testing::ScopedEnv inst("KESSIMBAR_INSTANCES_ROOT", root.path());

  auto help = runManager({"--help"});
  EXPECT_EQ(help.status.code(), 0);
  EXPECT_EQ(help.out, kUsage);
  EXPECT_EQ(help.err, "");

  auto version = runManager({"version"});
  EXPECT_EQ(version.status.code(), 0);
  EXPECT_EQ(version.out, "0.7.7\n");

  for (const char* word : {"HELP", "Stop"}) {
    auto r = runManager({word});
    EXPECT_EQ(r.status.code(), 2) << word;
    EXPECT_EQ(r.out, "") << word;
    EXPECT_EQ(r.err, "unknown command \"" + std::string(word) + "\"\n\n" + kUsage) << word;
  }
}

}  // namespace
}  // namespace kessimbar
