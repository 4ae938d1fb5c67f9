#include "manager/cli/companion_cli.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include <unistd.h>

#include "common/files.hpp"
#include "manager/cli/start_daemon.hpp"
#include "net/https_server.hpp"
#include "net/router.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/test_cert.hpp"
#include "tests/support/test_env.hpp"

namespace kessimbar::manager::cli {
namespace KESSIMBAR_TEST_FILE_NS {

using namespace std::chrono_literals;

struct Started {
  std::variant<int, std::unique_ptr<RunningCompanion>> result;
  std::string out;
  std::string err;
};

class CompanionCLITest : public ::testing::Test {
 protected:
  Started start(const Args& args) {
    std::istringstream in;
    Started r;
    io = std::make_unique<CliIO>(CliIO{in, out, err});
    DaemonClientOptions probe;
    probe.ports = {};  // no daemon: nothing is probed
    r.result = startCompanion(args, *io, probe);
    r.out = out.str();
    r.err = err.str();
    return r;
  }

  testing::IsolatedMachine machine;
  std::ostringstream out, err;
  std::unique_ptr<CliIO> io;
};

TEST_F(CompanionCLITest, FlagErrors) {
  struct Case {
    Args args;
    int code;
    const char* err;
  };
  const Case cases[] = {
      {{"--port", "x"}, 2, "companion: bad --port \"x\"\n"},
      {{"--port", "99999999999999999999"}, 2, "companion: bad --port \"99999999999999999999\"\n"},
      {{"--port=5"}, 2, "companion: unknown flag \"--port=5\"\n"},
      {{"--announce-json", "-v"}, 2, "companion: unknown flag \"-v\"\n"},
      {{"--port", "70000"}, 1, "companion: listen tcp: address 70000: invalid port\n"},
  };
  for (const auto& c : cases) {
    out.str("");
    err.str("");
    Started r = start(c.args);
    ASSERT_TRUE(std::holds_alternative<int>(r.result)) << c.err;
    EXPECT_EQ(std::get<int>(r.result), c.code) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(CompanionCLITest, WithoutAnnounceNothingOnStdoutAndNoToken) {
  // "--port 0" and a trailing "--port" are ignored: any free port.
  Started r = start({"--port", "0", "--port"});
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<RunningCompanion>>(r.result)) << r.err;
  auto& running = std::get<std::unique_ptr<RunningCompanion>>(r.result);
  const auto port = running->server->port();
  EXPECT_NE(port, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "kessimbar-manager companion on http://127.0.0.1:" + std::to_string(port) + "/\n");
}

TEST_F(CompanionCLITest, AnnounceNamesTheBoundPortAndAToken) {
  Started r = start({"--announce-json"});
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<RunningCompanion>>(r.result)) << r.err;
  const auto port = std::get<std::unique_ptr<RunningCompanion>>(r.result)->server->port();
  auto line = common::json::parse(r.out);
  ASSERT_TRUE(line.has_value()) << r.out;
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
  EXPECT_EQ((*line)["port"], port);
  EXPECT_EQ((*line)["token"].get<std::string>().size(), 32u);
  EXPECT_TRUE(r.err.ends_with("/ (bearer auth)\n")) << r.err;
}

// The daemon connection is pinned to manager-cert.pem: a daemon with another certificate is
// not this machine's.
TEST_F(CompanionCLITest, ADaemonWithAnotherCertificateIsNotFound) {
  auto cert = testing::makeCert();
  net::Router router;
  router.handle("/api/info", [&](net::Request&, net::ResponseWriter& w) {
    (void)w.send(200, {}, "{\"fingerprint\":\"" + cert.fingerprint + "\",\"machineHost\":\"x\"}");
  });
  net::ServerOptions o;
  o.address = "127.0.0.1";
  o.certPem = cert.certPem;
  o.keyPem = cert.keyPem;
  auto server = net::HttpsServer::start(o, router.handler());
  ASSERT_TRUE(server.has_value());
  const int port = (*server)->port();

  std::filesystem::create_directories(machine / "instances");
  testing::writeText(machine / "instances/manager-cert.pem", testing::makeCert().certPem);
  EXPECT_FALSE(daemonInfo(port).has_value());
  DaemonClientOptions probe;
  probe.ports = {static_cast<std::uint16_t>(port)};
  EXPECT_FALSE(findManagerAPI(probe).has_value());

  testing::writeText(machine / "instances/manager-cert.pem", cert.certPem);
  auto info = daemonInfo(port);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ((*info)["fingerprint"], cert.fingerprint);
}

// The daemon's log folder is the per-user one; a folder that is refused (here a symbolic link in
// its place) is the start's error, and nothing is started.
TEST_F(CompanionCLITest, ARefusedLogFolderIsTheStartError) {
  std::filesystem::create_directories(machine / "run");
  std::filesystem::create_directories(machine / "elsewhere");
  std::filesystem::create_directory_symlink(
      machine / "elsewhere", machine / ("run/kessimbar-" + std::to_string(::getuid())));
  auto st = startDaemonDetached();
  ASSERT_FALSE(st.has_value());
  EXPECT_FALSE(st.error().message().empty());
  EXPECT_FALSE(std::filesystem::exists(machine / "elsewhere/kessimbar-manager.log"));
}

}  // namespace
}  // namespace kessimbar::manager::cli
