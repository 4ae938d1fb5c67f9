#include "manager/daemon.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/log.hpp"
#include "common/paths.hpp"
#include "manager/cli/daemon_client.hpp"
#include "net/https_client.hpp"
#include "platform/folders.hpp"
#include "tests/support/test_env.hpp"

namespace kessimbar::manager {
namespace {

struct LogCapture {
  static void sink(std::string_view line, void* ctx) {
    auto* self = static_cast<LogCapture*>(ctx);
    std::lock_guard lock(self->mu);
    self->text += line;
  }
  LogCapture() { common::log::setSink(&LogCapture::sink, this); }
  ~LogCapture() {
    common::log::setSink(nullptr, nullptr);
    common::log::setMicroseconds(false);
  }
  std::string all() {
    std::lock_guard lock(mu);
    return text;
  }
  std::mutex mu;
  std::string text;
};

// A daemon environment of its own: instances root, roots, and no network interfaces to join.
class DaemonTest : public ::testing::Test {
 protected:
  DaemonOptions options() {
    DaemonOptions o;
    o.exitProcess = false;
    o.api.ports = {0};
    o.api.address = "127.0.0.1";
    o.discovery.ports = {0};
    o.discovery.interfaces = [] { return common::Result<std::vector<NetInterface>>(std::vector<NetInterface>{}); };
    o.probePorts = {};
    o.waitForStop = [] {};
    return o;
  }
  int run(const DaemonOptions& o) {
    std::istringstream in;
    std::ostringstream out, err;
    cli::CliIO io{in, out, err};
    return runDaemon(io, o);
  }

  kessimbar::testing::TempDir tmp;
  kessimbar::testing::ScopedEnv root{"KESSIMBAR_INSTANCES_ROOT", tmp / "root"};
  kessimbar::testing::ScopedEnv toolboxes{"TOOLBOXES_ROOT", tmp / "toolboxes"};
  kessimbar::testing::ScopedEnv source{"KESSIMBAR_SERVER_SOURCE", tmp / "server"};
  kessimbar::testing::ScopedEnv allow{"KESSIMBAR_ALLOW_SECOND_MANAGER", std::nullopt};
};

TEST_F(DaemonTest, StartsServesAndShutsDownInOrder) {
  LogCapture logs;
  DaemonOptions o = options();
  int port = 0;
  std::string infoBody;
  o.onRunning = [&](ApiContext& ctx) {
    port = ctx.httpPort;
    auto found = cli::findManagerAPI(cli::DaemonClientOptions{{static_cast<std::uint16_t>(port)}});
    ASSERT_TRUE(found.has_value()) << found.error().message();
    auto resp = cli::localDaemonRequest(port, net::http::verb::get, "/api/info", "", false,
                                        std::chrono::seconds(5));
    ASSERT_TRUE(resp.has_value());
    infoBody = resp->body;
  };
  EXPECT_EQ(run(o), 0);
  EXPECT_NE(infoBody.find(fmt::format("\"httpPort\":{}", port)), std::string::npos) << infoBody;

  const std::string text = logs.all();
  const std::vector<std::string> order = {
      "Kessimbar Manager 0.7.7 starting...",
      "Toolboxes root: " + (tmp / "toolboxes"),
      "Server source: " + (tmp / "server"),
      "API TLS cert fingerprint: ",
      fmt::format("HTTPS management API listening on port {}", port),
      "Secret store: machine-bound key file (sealed to /etc/machine-id) (falls back to server .env when unavailable)",
      "Manager is running. Press Ctrl+C to stop.",
      "Shutting down...",
  };
  std::size_t at = 0;
  for (const auto& line : order) {
    auto found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << text;
    at = found;
  }
  // Daemon lines carry microseconds: "YYYY/MM/DD HH:MM:SS.ffffff ".
  EXPECT_EQ(text[19], '.') << text;
  EXPECT_TRUE(std::filesystem::exists(tmp / "root/manager-cert.pem"));
}

TEST_F(DaemonTest, RefusesASecondManagerUnlessAllowed) {
  // The first manager: any daemon API answering /api/info for this host.
  ApiContext first;
  first.pairing = std::make_shared<PairingCodes>();
  installAPIRoutes(first);
  auto id = loadOrCreateManagerCert();
  ASSERT_TRUE(id.has_value());
  ApiListenOptions lo;
  lo.ports = {0};
  lo.address = "127.0.0.1";
  auto firstPort = startAPI(first, *id, lo);
  ASSERT_TRUE(firstPort.has_value());

  {
    LogCapture logs;
    DaemonOptions o = options();
    o.probePorts = {static_cast<std::uint16_t>(*firstPort)};
    EXPECT_EQ(run(o), 1);
    const std::string text = logs.all();
    EXPECT_NE(text.find(fmt::format(
                  "a manager is already running on this host (API :{}) — use the CLI to talk to "
                  "it, or set KESSIMBAR_ALLOW_SECOND_MANAGER=1 to force a second instance",
                  *firstPort)),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("Toolboxes root"), std::string::npos);
  }
  {
    kessimbar::testing::ScopedEnv force("KESSIMBAR_ALLOW_SECOND_MANAGER", "yes");
    DaemonOptions o = options();
    o.probePorts = {static_cast<std::uint16_t>(*firstPort)};
    EXPECT_EQ(run(o), 0);
  }
  first.server->stop(std::chrono::milliseconds(0));
}

TEST_F(DaemonTest, BrokenStoreIsFatal) {
  ASSERT_TRUE(common::mkdirAll(tmp / "root", 0700).has_value());
  ASSERT_TRUE(common::writeFileMode(tmp / "root/authorized-keys.json", "{not json", 0600).has_value());
  LogCapture logs;
  EXPECT_EQ(run(options()), 1);
  EXPECT_NE(logs.all().find("app credentials: "), std::string::npos) << logs.all();
  EXPECT_EQ(logs.all().find("Manager is running"), std::string::npos);
}

// The built program inside a network namespace of its own, so its fixed ports collide with
// nothing: start, pair, list clients, refuse a second daemon, end on SIGTERM.
TEST(DaemonE2E, BuiltDaemonInPrivateNetwork) {
  const std::string bin = platform::executableDir() + "/kessimbar-manager";
  if (!std::filesystem::exists(bin)) GTEST_SKIP() << "no built kessimbar-manager beside the tests";
  if (std::system("unshare --net true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "unshare --net is not available here";
  }
  kessimbar::testing::TempDir tmp;
  const std::string script = tmp / "run.sh";
  std::ofstream(script) << R"(set -u
T="$1"; BIN="$2"
ip link set lo up || exit 90
export KESSIMBAR_INSTANCES_ROOT="$T/root" HOME="$T/home" XDG_DATA_HOME="$T/data" \
  XDG_CONFIG_HOME="$T/config" XDG_RUNTIME_DIR="$T/run" TMPDIR="$T" ProgramData="$T/pd"
mkdir -p "$T/home" "$T/run" && chmod 700 "$T/run"
unset KESSIMBAR_ALLOW_SECOND_MANAGER
"$BIN" >"$T/d1.log" 2>&1 & pid=$!
for i in $(seq 1 900); do
  grep -q "Manager is running" "$T/d1.log" && break
  kill -0 $pid 2>/dev/null || break
  sleep 0.1
done
grep -q "Manager is running" "$T/d1.log" || { kill -KILL $pid 2>/dev/null; exit 91; }
"$BIN" pair >"$T/pair.out" 2>&1; echo "pair=$?" >>"$T/status"
"$BIN" clients list >"$T/clients.out" 2>&1; echo "clients=$?" >>"$T/status"
"$BIN" >"$T/d2.log" 2>&1; echo "second=$?" >>"$T/status"
kill -TERM $pid; wait $pid; echo "term=$?" >>"$T/status"
)";
  const std::string cmd = fmt::format("timeout -s KILL 170 unshare --net sh '{}' '{}' '{}'", script,
                                      tmp.path(), bin);
  int rc = std::system(cmd.c_str());
  auto read = [&](const std::string& name) { return common::readFile(tmp / name).value_or(""); };
  if (read("d1.log").find("not available in this build") != std::string::npos) {
    GTEST_SKIP() << "this kessimbar-manager has no daemon role yet";
  }
  ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << "rc=" << rc << "\n" << read("d1.log");
  EXPECT_EQ(read("status"), "pair=0\nclients=0\nsecond=1\nterm=0\n") << read("pair.out") << read("clients.out");
  EXPECT_TRUE(read("pair.out").starts_with("Pairing code: ")) << read("pair.out");
  EXPECT_EQ(read("clients.out"), "No approved keys.\n");
  EXPECT_NE(read("d2.log").find("a manager is already running on this host (API :41250)"),
            std::string::npos)
      << read("d2.log");
  EXPECT_NE(read("d1.log").find("Shutting down..."), std::string::npos);
}

}  // namespace
}  // namespace kessimbar::manager
