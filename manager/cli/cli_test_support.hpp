// Test support for the command-line tests: running a handler in-process, this build's daemon
// API on a loopback port, a fake daemon (a TLS server presenting the instances root's manager
// certificate, answering as the test says) and fixture server instances running under real
// node. For tests only.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/files.hpp"
#include "manager/api/api.hpp"
#include "manager/cli/daemon_client.hpp"
#include "manager/cli_io.hpp"
#include "manager/core/procutil.hpp"
#include "manager/secrets/secrets.hpp"
#include "manager/tunnels/connector_pid.hpp"
#include "manager/tunnels/public_access.hpp"
#include "net/https_client.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/test_cert.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/test_upstream.hpp"

namespace kessimbar::manager::cli::testsupport {

struct CmdRun {
  int status;
  std::string out;
  std::string err;
};

// Runs a handler with `input` as its standard input.
template <class Fn>
CmdRun runCmd(Fn&& fn, const std::string& input = "") {
  std::istringstream in(input);
  std::ostringstream out, err;
  CliIO io{in, out, err};
  int st = fn(io);
  return {st, out.str(), err.str()};
}

// This build's daemon API on an ephemeral loopback port over a machine of the test's own. A
// fixture fills `ctx` with the stores its tests need and then calls startApi() in its SetUp:
// the instances root's manager certificate is made, the routes installed and the listener
// started, and `options` finds it. The probe is patient: the daemon's own half second can run
// out on a loaded machine (sanitizer builds, parallel tests), and these tests are about what is
// said, not how fast.
class LoopbackApiTest : public ::testing::Test {
 protected:
  void startApi() {
    auto id = loadOrCreateManagerCert();
    ASSERT_TRUE(id.has_value()) << id.error().message();
    ctx.identity = *id;
    ctx.certFingerprint = id->fingerprint;
    installAPIRoutes(ctx);
    ApiListenOptions lo;
    lo.ports = {0};
    lo.address = "127.0.0.1";
    auto port = startAPI(ctx, ctx.identity, lo);
    ASSERT_TRUE(port.has_value()) << port.error().message();
    options.ports = {static_cast<std::uint16_t>(*port)};
    options.probeTimeout = std::chrono::seconds(10);
  }
  void TearDown() override {
    if (ctx.server) ctx.server->stop(std::chrono::milliseconds(0));
    if (ctx.registry) ctx.registry->Stop();
  }

  testing::IsolatedMachine machine;
  ApiContext ctx;
  DaemonClientOptions options;
};

inline std::string httpAnswer(int status, const std::string& body) {
  return fmt::format(
      "HTTP/1.1 {} X\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}", status,
      body.size(), body);
}

// A daemon stand-in on a loopback port whose certificate is written to
// <instancesRoot>/manager-cert.pem, so that findManagerAPI finds it. `respond` answers each
// request.
class FakeDaemon {
 public:
  // Set: /api/info answers 404, as if the daemon had gone (the server's threads read it from
  // the start, so it is declared first).
  std::atomic<bool> gone{false};

  using Respond = std::function<std::string(const testing::RecordedRequest&)>;

  FakeDaemon(const std::string& instancesRoot, Respond respond)
      : cert_(testing::makeTestCert("manager")),
        upstream_(testing::TestUpstream::http([this, respond](const testing::RecordedRequest& r) {
                    if (r.target == "/api/info" && gone) return httpAnswer(404, "{}");
                    return respond(r);
                  }),
                  cert_) {
    testing::writeText(instancesRoot + "/manager-cert.pem", cert_.certPem);
  }

  // Answers /api/info with an object naming `version`.
  static std::string info(const std::string& version) {
    return httpAnswer(200, fmt::format(R"({{"hostname":"box","version":"{}","discoveryPort":41234,)"
                                       R"("fingerprint":"0123456789abcdef0123"}})",
                                       version));
  }

  DaemonClientOptions options() const {
    DaemonClientOptions o;
    o.ports = {upstream_.port()};
    o.probeTimeout = std::chrono::seconds(10);
    return o;
  }
  int port() const { return upstream_.port(); }
  std::vector<testing::RecordedRequest> requests() { return upstream_.requests(); }

 private:
  testing::TestCert cert_;
  testing::TestUpstream upstream_;
};

// A fixture server instance <root>/<name> running under real node on a free port, with its own
// certificate, its pid in server.pid, answering /health as `health` says ("ok", "401", "500").
struct FixtureInstance {
  std::string dir;
  int port = 0;
  std::optional<platform::Child> child;
  pid_t pid() const { return child->pid(); }

  FixtureInstance(const std::string& root, const std::string& name,
                  const std::string& health = "ok", const std::string& extraConfig = "")
      : dir(root + "/" + name), port(testing::freeTcpPort()) {
    const std::string server = dir + "/server";
    std::filesystem::create_directories(dir);
    testing::copyFixture("server-app", server);
    std::filesystem::create_directories(server + "/certs");
    const auto cert = testing::makeTestCert("127.0.0.1");
    testing::writeText(server + "/certs/cert.pem", cert.certPem);
    testing::writeText(server + "/certs/key.pem", cert.keyPem);
    testing::writeText(server + "/config.json",
                       fmt::format(R"({{"port": {}{}}})", port, extraConfig));
    testing::writeText(server + "/fixture-control.json",
                       fmt::format(R"({{"health": "{}"}})", health));
    auto node = platform::resolveBinary("node");
    if (!node) throw std::runtime_error(node.error().message());
    platform::SpawnOptions o;
    o.program = *node;
    o.args = {"app.js"};
    o.workDir = server;
    auto started = platform::spawn(o);
    if (!started) throw std::runtime_error(started.error().message());
    child.emplace(std::move(*started));
    if (!writePidFile(dir, child->pid())) throw std::runtime_error("server.pid");
    const bool up = testing::eventually(
        [&] {
          net::ClientOptions co;
          co.check = net::ServerCheck::AnyCertificate;
          co.timeout = std::chrono::seconds(2);
          net::ClientRequest req;
          req.target = "/";
          return net::httpsRequest("127.0.0.1", static_cast<std::uint16_t>(port), req, co)
              .has_value();
        },
        std::chrono::seconds(20), std::chrono::milliseconds(50));
    if (!up) throw std::runtime_error("fixture server did not start");
  }
};

// The fake tunnel connector of tests/fixtures/cloudflared running for `serverId` with the run
// token "run-<serverId>", which is stored as the server's secret (the secret store must be
// usable); its pid file written. With `enabled`, the server's public-access record says so.
// Returns once the connector's command line is the connector's (the shell has read the script).
inline platform::Child startFakeConnector(const std::string& serverId, bool enabled) {
  const std::string token = "run-" + serverId;
  if (!setSecret(serverId, kTunnelTokenSecret, token)) throw std::runtime_error("run token");
  platform::SpawnOptions o;
  o.program = testing::fixturePath("cloudflared/cloudflared");
  o.args = {"tunnel", "--no-autoupdate", "run"};
  o.env = platform::childEnvironment({{"TUNNEL_TOKEN", token}});
  auto child = platform::spawn(o);
  if (!child) throw std::runtime_error(child.error().message());
  const std::string cmdline = "/proc/" + std::to_string(child->pid()) + "/cmdline";
  if (!testing::eventually(
          [&] {
            auto t = common::readFile(cmdline);
            return t && t->find("--no-autoupdate") != std::string::npos;
          },
          std::chrono::seconds(10))) {
    throw std::runtime_error("the fake connector did not start");
  }
  if (!writeCloudflaredPid(serverId, child->pid())) throw std::runtime_error("cloudflared.pid");
  if (enabled) {
    PublicAccess pa;
    pa.Enabled = true;
    pa.Provider = std::string(kTunnelProvider);
    if (!savePublicAccess(serverId, pa)) throw std::runtime_error("public-access.json");
  }
  return std::move(*child);
}

}  // namespace kessimbar::manager::cli::testsupport
