#include "manager/cli/doctor.hpp"

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/words/nickname.hpp"
#include "manager/cli/cli_test_support.hpp"
#include "manager/cli/dispatch.hpp"
#include "tests/support/test_env.hpp"

namespace kessimbar::manager::cli {
namespace KESSIMBAR_TEST_FILE_NS {

namespace fs = std::filesystem;
using testsupport::CmdRun;
using testsupport::FakeDaemon;
using testsupport::FixtureInstance;

class DoctorTest : public ::testing::Test {
 protected:
  CmdRun doctor(const DoctorOptions& o) {
    return testsupport::runCmd([&](CliIO& io) { return runDoctorCLIWith({"ignored"}, io, o); });
  }
  DoctorOptions noDaemon() {
    DoctorOptions o;
    o.daemon.ports = {static_cast<std::uint16_t>(testing::freeTcpPort())};
    return o;
  }
  // An instance folder with a server that is not running on a port nothing listens on.
  std::string silentInstance(const std::string& name, const std::string& config) {
    const std::string dir = root + "/" + name;
    fs::create_directories(dir + "/server");
    testing::writeText(dir + "/server/config.json", config);
    return dir;
  }
  std::string silentPortConfig(const std::string& extra = "") {
    return fmt::format(R"({{"port": {}{}}})", testing::freeTcpPort(), extra);
  }

  testing::IsolatedMachine machine;
  std::string root = machine.instancesRoot();
};

TEST_F(DoctorTest, ListsEveryInstanceWithItsStateAndFlags) {
  // The connector is told by its run token, which lies in the secret store.
  machine.set("KESSIMBAR_MASTER_KEY", std::string(64, '7'));
  FixtureInstance healthy(root, "a-healthy");
  auto connector = testsupport::startFakeConnector("a-healthy", true);
  FixtureInstance priv(root, "b-private", "401");
  FixtureInstance broken(root, "c-broken", "500");
  const std::string held = silentInstance("d-held", silentPortConfig());
  testing::writeText(held + "/.no-autostart", "");
  silentInstance("e-on-request", silentPortConfig(R"(, "idleShutdownMs": 60000)"));
  const std::string both = silentInstance("f-both", silentPortConfig(R"(, "idleShutdownMs": 5)"));
  testing::writeText(both + "/.no-autostart", "");
  silentInstance("g-no-port", R"({"network": "any"})");
  fs::create_directories(root + "/h-not-a-server/data");
  testing::writeText(root + "/i-a-file", "");

  const DoctorOptions o = noDaemon();
  auto r = doctor(o);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(
      r.out.starts_with(fmt::format("kessimbar-manager {} (linux/amd64)\n\n"
                                    "daemon:        NOT RUNNING (probed [{}])\n",
                                    managerVersion, o.daemon.ports[0])))
      << r.out;
  EXPECT_NE(r.out.find(
                "\nsecret store:  machine-bound key file (sealed to /etc/machine-id) \u2014 master "
                "key not provisioned"),
            std::string::npos)
      << r.out;
  const auto instances = r.out.substr(r.out.find("instances:"));
  const auto silentPort = [&](const std::string& name) {
    auto cfg = common::readFile(root + "/" + name + "/server/config.json").value();
    return cfg.substr(9, cfg.find_first_of(",}") - 9);
  };
  EXPECT_EQ(instances,
            fmt::format("instances:     {}\n"
                        "  a-healthy              :{:<5} healthy\n"
                        "                         tunnel connector running\n"
                        "  b-private              :{:<5} healthy (private)\n"
                        "  c-broken               :{:<5} HTTP 500\n"
                        "  d-held                 :{:<5} NOT RESPONDING [held-down]\n"
                        "  e-on-request           :{:<5} NOT RESPONDING [on-request]\n"
                        "  f-both                 :{:<5} NOT RESPONDING [held-down, on-request]\n"
                        "  g-no-port              port unknown\n"
                        "\nno problems detected\n",
                        root, healthy.port, priv.port, broken.port, silentPort("d-held"),
                        silentPort("e-on-request"), silentPort("f-both")));
}

TEST_F(DoctorTest, ASilentServerThatShouldRunIsAProblem) {
  silentInstance("d\u00e9j\u00e0-vu", silentPortConfig());
  // Another certificate than the instance's own: the server is not taken for it.
  FixtureInstance impostor(root, "impostor");
  testing::writeText(impostor.dir + "/server/certs/cert.pem", testing::makeTestCert().certPem);
  auto r = doctor(noDaemon());
  EXPECT_EQ(r.status, 1);
  // Padding counts runes, not bytes.
  EXPECT_NE(r.out.find("\n  d\u00e9j\u00e0-vu                :"), std::string::npos) << r.out;
  EXPECT_NE(
      r.out.find(fmt::format("\n  impostor               :{:<5} NOT RESPONDING\n", impostor.port)),
      std::string::npos)
      << r.out;
  EXPECT_TRUE(
      r.out.ends_with("\n\n2 server(s) not responding that should be \u2014 try "
                      "`restart <id>` or `logs <id>`\n"))
      << r.out;
}

TEST_F(DoctorTest, DaemonLinesAndTheStaleBinaryWarning) {
  struct Case {
    std::string info;  // the body of the second /api/info answer
    std::string lines;
  };
  const std::string fp = "0123456789abcdef0123";
  const std::string nick = common::words::Nickname(fp);
  const Case cases[] = {
      {FakeDaemon::info("0.0.1"),
       "daemon:        RUNNING on :{port} (\"box\", version 0.0.1, discovery :41234)\n"
       "identity:      " +
           nick +
           "  (0123456789ab\u2026)\n"
           "               \u26a0 CLI is {own} but the daemon reports 0.0.1 \u2014 stale binary on "
           "one side\n"},
      {FakeDaemon::info(std::string(managerVersion)),
       "daemon:        RUNNING on :{port} (\"box\", version {own}, discovery :41234)\n"
       "identity:      " +
           nick + "  (0123456789ab\u2026)\n"},
      {testsupport::httpAnswer(200, "not json"),
       "daemon:        RUNNING on :{port} (\"\", version , discovery :0)\n"
       "               \u26a0 CLI is {own} but the daemon reports  \u2014 stale binary on one "
       "side\n"},
  };
  for (const auto& c : cases) {
    int infos = 0;
    FakeDaemon daemon(root, [&](const testing::RecordedRequest& r) {
      // The first /api/info is findManagerAPI's; the second is doctor's own.
      if (r.target == "/api/info" && ++infos == 1) return FakeDaemon::info("x");
      return c.info;
    });
    DoctorOptions o;
    o.daemon = daemon.options();
    auto r = doctor(o);
    EXPECT_EQ(r.status, 0);
    const std::string want = fmt::format(fmt::runtime(c.lines), fmt::arg("port", daemon.port()),
                                         fmt::arg("own", managerVersion));
    EXPECT_NE(r.out.find("\n\n" + want + "node:"), std::string::npos) << r.out;
  }
}

TEST_F(DoctorTest, AnUnresolvableRootEndsTheReport) {
  machine.set("KESSIMBAR_INSTANCES_ROOT", std::nullopt);
  machine.set("HOME", std::nullopt);
  auto r = doctor(noDaemon());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.ends_with("\ninstances:     cannot resolve root: $HOME is not defined\n"))
      << r.out;
}

}  // namespace
}  // namespace kessimbar::manager::cli
