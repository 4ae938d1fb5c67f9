#include "manager/cli/service_cli.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "manager/cli/cli_test_support.hpp"
#include "manager/cli/manager_config.hpp"
#include "tests/support/test_env.hpp"

namespace kessimbar::manager::cli {
namespace KESSIMBAR_TEST_FILE_NS {

namespace fs = std::filesystem;
using testsupport::CmdRun;
using testsupport::FakeDaemon;
using testsupport::httpAnswer;

class ServiceTest : public ::testing::Test {
 protected:
  CmdRun service(Args args, const ServiceOptions& o) {
    return testsupport::runCmd([&](CliIO& io) { return runServiceCLIWith(args, io, o); });
  }
  CmdRun service(Args args) { return service(std::move(args), noDaemon()); }
  ServiceOptions noDaemon() {
    ServiceOptions o;
    o.daemon.ports = {static_cast<std::uint16_t>(testing::freeTcpPort())};
    return o;
  }

  testing::IsolatedMachine machine;
  std::string entry = machine / "config/autostart/KessimbarManager.desktop";
  std::string configFile = machine.instancesRoot() + "/manager-config.json";
};

TEST_F(ServiceTest, TheSubcommandTable) {
  const std::string usage =
      "usage: kessimbar-manager service "
      "<mode [manual|with-manager|login|always]|install|uninstall|stop|status> "
      "[--system]\n";
  const std::string badMode =
      "service: mode must be one of manual, "
      "with-manager, login, always (on-demand coming "
      "soon)\n";
  struct Case {
    Args args;
    int status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{}, 2, "", usage},
      {{"--system"}, 2, "", usage},
      {{"status"}, 0, "run mode: manual\n", ""},
      {{"mode"}, 0, "run mode: manual\n", ""},
      {{"mode", "on-demand"}, 1, "", badMode},
      {{"mode", "Login"}, 1, "", badMode},
      {{"mode", "always", "ignored"},
       1,
       "",
       "service: always-on service is macOS-only for now (Windows service / "
       "systemd system unit "
       "coming soon)\n"},
      {{"install", "--system"},
       2,
       "",
       "service: --system is macOS-only for now (Windows service / systemd "
       "system unit coming "
       "soon)\n"},
      {{"--system", "uninstall"}, 2, "", "service: --system is macOS-only for now\n"},
      {{"uninstall"}, 0, "run mode set to manual\n", ""},  // no entry to remove: fine
      {{"Status"}, 2, "", "service: unknown subcommand \"Status\"\n"},
  };
  for (const auto& c : cases) {
    auto r = service(c.args);
    EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
  }
  // Refused modes wrote nothing but the "uninstall" row's manual mode.
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(loadManagerConfig().RunMode, "manual");
}

TEST_F(ServiceTest, InstallRegistersLoginAndTheEntryDecides) {
  auto r = service({"install"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "run mode set to login\n");
  EXPECT_TRUE(fs::exists(entry));
  EXPECT_EQ(service({"status"}).out, "run mode: login\n");

  // Deleted by hand: the stored "login" no longer counts.
  fs::remove(entry);
  EXPECT_EQ(loadManagerConfig().RunMode, "login");
  EXPECT_EQ(service({"mode"}).out, "run mode: manual\n");

  EXPECT_EQ(service({"mode", "with-manager"}).out, "run mode set to with-manager\n");
  EXPECT_EQ(service({"status"}).out, "run mode: with-manager\n");
  ASSERT_EQ(service({"mode", "login"}).status, 0);
  ASSERT_EQ(service({"uninstall"}).status, 0);
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(service({"status"}).out, "run mode: manual\n");
}

TEST_F(ServiceTest, StopAsksTheDaemonAndWaitsForItToGo) {
  auto none = service({"stop", "--system"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "no manager daemon is running\n");

  struct Case {
    const char* name;
    int shutdownStatus;
    bool leaves;
    int status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"stops", 200, true, 0, "manager daemon stopped\n", ""},
      {"refuses", 403, false, 1, "", "service stop: daemon shutdown: http 403\n"},
      {"stays", 200, false, 1, "", "service stop: daemon did not exit within 10s\n"},
  };
  for (const auto& c : cases) {
    FakeDaemon* self = nullptr;
    FakeDaemon daemon(machine.instancesRoot(), [&](const testing::RecordedRequest& r) {
      if (r.target == "/api/shutdown") {
        if (c.leaves) self->gone = true;
        return httpAnswer(c.shutdownStatus, "{}");
      }
      return FakeDaemon::info("x");
    });
    self = &daemon;
    ServiceOptions o;
    o.daemon = daemon.options();
    o.stopAttempts = 3;
    o.stopInterval = std::chrono::milliseconds(10);
    auto r = service({"stop"}, o);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    int shutdowns = 0;
    for (const auto& req : daemon.requests()) {
      if (req.target == "/api/shutdown") {
        ++shutdowns;
        EXPECT_EQ(req.method, "POST");
      }
    }
    EXPECT_EQ(shutdowns, 1) << c.name;
  }
}

}  // namespace
}  // namespace kessimbar::manager::cli
