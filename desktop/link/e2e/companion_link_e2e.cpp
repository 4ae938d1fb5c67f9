// The companion link against the built programs: the launcher starts the built
// `kessimbar-manager companion`, the companion starts the built daemon, the handoff puts a
// pinned daemon proxy in front of it, and the exit notice stops what the companion started.
// Each case runs in a private network namespace (tests/e2e/daemon_harness.hpp).
#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>

#include "desktop/link/identity.hpp"
#include "desktop/link/link_harness.hpp"
#include "desktop/link/plugin.hpp"
#include "tests/e2e/daemon_harness.hpp"

namespace kessimbar::desktop::link {
namespace KESSIMBAR_TEST_FILE_NS {

using namespace std::chrono_literals;
using testsupport::httpGet;
using testsupport::httpRequest;
using testsupport::LinkHarness;

// The companion runs its crypto self-test before it announces; a loaded test machine needs
// more than the desktop's 10 s for that.
LauncherOptions e2eOptions() {
  LauncherOptions o;
  o.announceDeadline = 120s;
  o.probeTimeout = 5s;
  return o;
}

std::string fingerprintIn(const std::string& body) {
  static const std::regex fp(R"re("fingerprint":"([0-9a-f]{64})")re");
  std::smatch m;
  return std::regex_search(body, m, fp) ? m[1].str() : "";
}

bool daemonAnswers() { return e2e::apiRequest("GET", "/api/info").status == 200; }

class CompanionLinkE2E : public e2e::RealDaemonTest {
 protected:
  void SetUp() override {
    e2e::RealDaemonTest::SetUp();
    if (IsSkipped()) return;
    link.emplace(
        Manifest{"Kessimbar Manager", KESSIMBAR_MANAGER_BIN, {}, {"companion", "--announce-json"}});
  }

  void TearDown() override {
    // The companion goes first; a daemon it started is not our child: stop it through its API.
    link.reset();
    if (daemonAnswers()) e2e::apiRequest("POST", "/api/shutdown");
    testing::eventually([] { return !daemonAnswers(); }, 60s, 100ms);
    e2e::RealDaemonTest::TearDown();
  }

  // The companion-handoff events seen so far.
  std::vector<testsupport::Emitted> handoffs() {
    std::vector<testsupport::Emitted> out;
    for (auto& e : link->emitted()) {
      if (e.event == "companion-handoff") out.push_back(std::move(e));
    }
    return out;
  }

  std::optional<LinkHarness> link;
};

TEST_F(CompanionLinkE2E, TheBuiltCompanionStartsTheDaemonAndTheHandoffReachesIt) {
  ASSERT_TRUE(ensure_identity(link->app()));
  auto surface = link->launch(e2eOptions());
  ASSERT_TRUE(surface) << surface.error().message();

  // Through the companion proxy the bearer token is added; directly, the companion refuses.
  auto status = httpGet(*surface, "/api/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->first, 200) << status->second;
  EXPECT_NE(status->second.find("\"daemon\":false"), std::string::npos) << status->second;
  const std::string companionAddress = (**link->companion->lock()).endpoint->address;
  auto direct = httpGet("http://" + companionAddress, "/api/status");
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->first, 401);

  // The companion starts the daemon.
  auto start = httpRequest("POST", *surface, "/companion/start");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->second, "{\"ok\":true}\n");
  ASSERT_TRUE(testing::eventually(daemonAnswers, 2min, 200ms));
  const std::string fingerprint = fingerprintIn(e2e::apiRequest("GET", "/api/info").body);
  ASSERT_FALSE(fingerprint.empty());

  // A status request lets the companion find the daemon; its handoff line reaches the reader.
  ASSERT_TRUE(testing::eventually(
      [&] {
        (void)httpGet(*surface, "/api/status");
        return !handoffs().empty();
      },
      60s, 250ms));
  const auto events = handoffs();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload["upstream"].get<std::string>(), "127.0.0.1:41250");
  const std::string daemonProxy = events[0].payload["url"].get<std::string>();
  {
    auto held = link->companion->lock();
    ASSERT_TRUE(held);
    ASSERT_TRUE((*held)->current_handoff);
    EXPECT_EQ((*held)->current_handoff->url, daemonProxy);
    EXPECT_EQ((*held)->current_handoff->address, "127.0.0.1:41250");
  }

  // The daemon proxy speaks pinned HTTPS to the daemon.
  auto info = httpGet(daemonProxy, "/api/info");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->first, 200) << info->second;
  EXPECT_EQ(fingerprintIn(info->second), fingerprint);
}

TEST_F(CompanionLinkE2E, WithManagerTheExitNoticeStopsTheDaemonTheCompanionStarted) {
  testing::writeText(tmp / "instances/manager-config.json", "{\"runMode\":\"with-manager\"}\n");
  auto surface = link->launch(e2eOptions());
  ASSERT_TRUE(surface) << surface.error().message();
  ASSERT_TRUE(testing::eventually(daemonAnswers, 2min, 200ms));
  // The companion hands off to the daemon it started; the exit comes after that.
  ASSERT_TRUE(testing::eventually(
      [&] {
        (void)httpGet(*surface, "/api/status");
        return !handoffs().empty();
      },
      60s, 250ms));
  const pid_t companionPid = (**link->companion->lock()).child->pid();

  notify_app_closing(*link->companion);

  // The companion was killed and reaped; the daemon it started stops.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(companionPid)));
  EXPECT_TRUE(testing::eventually([] { return !daemonAnswers(); }, 60s, 100ms));
  auto held = link->companion->lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE((*held)->child);
  EXPECT_FALSE((*held)->endpoint);
  EXPECT_FALSE((*held)->surface_url);
  EXPECT_FALSE((*held)->current_handoff);
}

}  // namespace
}  // namespace kessimbar::desktop::link
