// The companion launcher against the fake companion.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "common/base64.hpp"
#include "desktop/link/link_harness.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "tests/support/eventually.hpp"

namespace kessimbar::desktop::link {
namespace KESSIMBAR_TEST_FILE_NS {

using testsupport::httpGet;
using testsupport::LinkHarness;
using Json = common::json::Value;

// A plain HTTP GET on a loopback port; the status and body, or none when it cannot connect.

// The live processes whose environment holds `entry` ("NAME=value").
std::vector<int> processesWithEnvironment(const std::string& entry) {
  std::vector<int> pids;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "environ", std::ios::binary);
    bool found = false;
    for (std::string var; !found && std::getline(in, var, '\0');) found = var == entry;
    if (!found) continue;
    if (platform::processAlive(std::stoi(name))) pids.push_back(std::stoi(name));
  }
  return pids;
}

bool gone(int pid) {
  return testing::eventually([&] { return !platform::processAlive(pid); }, std::chrono::seconds(5));
}

TEST(Launcher, StartsOnceThenReusesTheRecordedCompanion) {
  LinkHarness h;
  auto url = h.launch();
  ASSERT_TRUE(url) << url.error().message();
  EXPECT_TRUE(url->starts_with("http://127.0.0.1:"));
  EXPECT_EQ(h.readRecord("argv.json"), R"(["companion","--announce-json"])");
  // Through the proxy the bearer token is added; the companion itself refuses us.
  auto viaProxy = httpGet(*url, "/api/status");
  ASSERT_TRUE(viaProxy);
  EXPECT_EQ(viaProxy->first, 200);
  std::string address;
  {
    auto held = h.companion->lock();
    ASSERT_TRUE(held);
    ASSERT_TRUE((*held)->endpoint);
    address = (*held)->endpoint->address;
    EXPECT_EQ((*held)->endpoint->token.size(), 32u);
    EXPECT_EQ((*held)->surface_url, *url);
    EXPECT_TRUE((*held)->child);
  }
  auto direct = httpGet("http://" + address, "/api/status");
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->first, 401);
  EXPECT_EQ(direct->second, R"({"error":"unauthorized"})");

  auto again = h.launch();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *url);
  EXPECT_EQ(h.starts().size(), 1u) << "no second process";
  EXPECT_EQ((**h.appState->proxy_tasks.lock()).count("companion"), 1u);
}

TEST(Launcher, RestartsACompanionThatDoesNotAnswerWell) {
  for (Json status : {Json(401), Json(500), Json("slow")}) {
    SCOPED_TRACE(status.dump());
    LinkHarness h;
    auto first = h.launch();
    ASSERT_TRUE(first) << first.error().message();
    const int oldPid = h.starts().at(0);
    h.configure(Json{{"status", status}});
    auto second = h.launch();
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_NE(*second, *first);
    ASSERT_EQ(h.starts().size(), 2u);
    EXPECT_TRUE(gone(oldPid)) << "the old companion is killed and reaped";
    EXPECT_FALSE(httpGet(*first, "/api/status")) << "the old proxy refuses connections";
    EXPECT_TRUE(platform::processAlive(h.starts().at(1)));
  }
}

TEST(Launcher, EmptyTokenGivesNoAuthorization) {
  LinkHarness h;
  h.configure(Json{{"omitToken", true}, {"token", ""}});
  auto url = h.launch();
  ASSERT_TRUE(url) << url.error().message();
  EXPECT_EQ((**h.companion->lock()).endpoint->token, "");
  ASSERT_TRUE(h.launch());  // the probe
  ASSERT_TRUE(httpGet(*url, "/api/status"));
  const std::string log = h.readRecord("requests.log");
  EXPECT_NE(log.find("GET /api/status"), std::string::npos);
  EXPECT_EQ(log.find("Authorization"), std::string::npos) << log;
  EXPECT_EQ(h.starts().size(), 1u);
}

TEST(Launcher, HalfARecordRestarts) {
  LinkHarness h;
  ASSERT_TRUE(h.launch());
  (**h.companion->lock()).endpoint.reset();
  ASSERT_TRUE(h.launch());
  EXPECT_EQ(h.starts().size(), 2u);
}

// A replaced companion's proxy and event reader let go of the application: once the last
// companion is gone too, only our own handle holds it, and the application ends with it.
TEST(Launcher, ReplacedAndEndedCompanionsHoldNothing) {
  std::optional<LinkHarness> h(std::in_place);
  const long alone = h->app().shared().use_count();
  ASSERT_TRUE(h->launch());
  (**h->companion->lock()).endpoint.reset();
  ASSERT_TRUE(h->launch());
  ASSERT_EQ(h->starts().size(), 2u);

  // The second companion ends the way the desktop's exit ends it, and its proxy is closed.
  (**h->companion->lock()).child.reset();
  for (auto& [label, abort] : **h->appState->proxy_tasks.lock()) abort.abort();
  EXPECT_TRUE(testing::eventually([&] { return h->app().shared().use_count() == alone; },
                                  std::chrono::seconds(10)))
      << h->app().shared().use_count() << " handles, " << alone << " expected";

  std::weak_ptr<desktop::framework::detail::AppShared> app = h->app().shared();
  h.reset();
  EXPECT_TRUE(app.expired());
}

// Stopping the runtime ends the tasks still waiting (the proxy's accept loop, the event
// reader), so the application goes with its last handle.
TEST(Launcher, TheApplicationEndsWithARunningCompanion) {
  std::optional<LinkHarness> h(std::in_place);
  ASSERT_TRUE(h->launch());
  std::weak_ptr<desktop::framework::detail::AppShared> app = h->app().shared();
  h.reset();
  EXPECT_TRUE(app.expired());
}

TEST(Launcher, AnnounceTable) {
  struct Case {
    Json config;
    std::string want;  // the URL's start when accepted, or the whole error text
  };
  auto raw = [](std::string bytes) { return Json{{"raw", common::base64Encode(bytes)}}; };
  const Case cases[] = {
      {Json{{"crlf", true}}, "http://127.0.0.1:"},
      {Json{{"mode", "nolf"}}, "http://127.0.0.1:"},
      {raw("[\"127.0.0.1\",1]\n"), "http://127.0.0.1:"},
      {Json{{"mode", "exit"}}, "companion exited before announcing its port"},
      {raw("\n"), "bad companion announce line \"\": EOF while parsing a value at line 1 column 0"},
      {raw("\r\n"),
       "bad companion announce line \"\": EOF while parsing a value at line 1 column 0"},
      {raw("{\"host\":\"h\",\"port\":1} x\n"),
       "bad companion announce line \"{\\\"host\\\":\\\"h\\\",\\\"port\\\":1} x\": trailing "
       "characters "
       "at line 1 column 23"},
      {raw("[]\n"),
       "bad companion announce line \"[]\": invalid length 0, expected struct Announce with 3 "
       "elements at line 1 column 2"},
      {raw("\xff\xfe\n"), "reading companion announce: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config.dump());
    LinkHarness h;
    h.configure(c.config);
    auto url = h.launch();
    if (c.want.starts_with("http://")) {
      ASSERT_TRUE(url) << url.error().message();
      continue;
    }
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().message(), c.want);
    // Nothing recorded, and the companion that failed is not left running.
    EXPECT_FALSE((**h.companion->lock()).child);
    for (int pid : h.starts()) EXPECT_TRUE(gone(pid));
  }
}

TEST(Launcher, ShortenedDeadlineKillsTheSilentCompanion) {
  LinkHarness h;
  h.configure(Json{{"mode", "silent"}});
  LauncherOptions options;
  options.announceDeadline = std::chrono::milliseconds(700);
  auto url = h.launch(options);
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().message(), "companion didn't announce its port within 700ms");
  // On a loaded machine the companion may be killed before it records its start: look for any
  // process that runs with this test's companion switches instead.
  const std::string ours = "FAKE_COMPANION_CONFIG=" + h.tmp() + "/fake.json";
  EXPECT_TRUE(testing::eventually([&] { return processesWithEnvironment(ours).empty(); },
                                  std::chrono::seconds(5)));
  for (int pid : h.starts()) EXPECT_TRUE(gone(pid));
}

// A companion that is not recorded is asked to end and given the time it takes (as one that
// stops the daemon it started first), whether its call failed or was abandoned because the
// application ended while it waited for the announce.
TEST(Launcher, ACompanionNotRecordedIsAskedToEnd) {
  {
    LinkHarness h;
    h.configure(Json{{"raw", common::base64Encode("\n")}, {"termMs", 300}});
    ASSERT_FALSE(h.launch());
    ASSERT_EQ(h.starts().size(), 1u);
    const std::string ended = "TERM " + std::to_string(h.starts()[0]) + "\n";
    EXPECT_TRUE(testing::eventually([&] { return h.readRecord("terms") == ended; },
                                    std::chrono::seconds(5)))
        << h.readRecord("terms");
    EXPECT_TRUE(gone(h.starts()[0]));
  }
  {
    LinkHarness h;
    h.configure(Json{{"mode", "silent"}, {"termMs", 300}});
    boost::asio::co_spawn(h.app().executor(),
                          start_companion_surface_body(h.app(), h.appState, h.companion),
                          boost::asio::detached);
    ASSERT_TRUE(testing::eventually([&] { return !h.starts().empty(); }, std::chrono::seconds(10)));
    h.app().shared()->runtime->stop();
    EXPECT_EQ(h.readRecord("terms"), "TERM " + std::to_string(h.starts()[0]) + "\n");
    EXPECT_FALSE(platform::processAlive(h.starts()[0]));
  }
}

TEST(Launcher, OverlappingCallsStartOneCompanion) {
  LinkHarness h;
  h.configure(Json{{"delayMs", 300}});
  auto a = std::async(std::launch::async, [&] { return h.launch(); });
  auto b = std::async(std::launch::async, [&] { return h.launch(); });
  auto ra = a.get(), rb = b.get();
  ASSERT_TRUE(ra) << ra.error().message();
  ASSERT_TRUE(rb) << rb.error().message();
  EXPECT_EQ(*ra, *rb);
  EXPECT_EQ(h.starts().size(), 1u);
}

TEST(Launcher, BrokenCompanionLockIsReported) {
  LinkHarness h;
  try {
    auto held = h.companion->lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(h.companion->broken());
  auto url = h.launch();
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().message(), "poisoned lock: another task failed inside");
  EXPECT_TRUE(h.starts().empty());
}

TEST(Launcher, NoManifestNoCompanion) {
  LinkHarness h(std::nullopt);
  auto url = h.launch();
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().message(), "no companion bundled with this app");
  EXPECT_TRUE(companion_info_command(h.app()).is_null());
}

TEST(Launcher, CandidatesAndTheirResolution) {
  LinkHarness h(parse_manifest(COMPANION_MANIFEST).value());
  const std::string t = h.tmp();
  std::filesystem::create_directories(t + "/bin");
  std::filesystem::create_directories(t + "/home/dir");
  std::ofstream(t + "/bin/kessimbar-manager.exe") << "x";
  std::ofstream(t + "/home/tool") << "x";
  testing::ScopedEnv path("PATH", t + "/bin");
  testing::ScopedEnv home("HOME", std::nullopt);
  testing::ScopedEnv profile("USERPROFILE", t + "/home");
  testing::ScopedEnv var("KESSIMBAR_TEST_DIR", t + "/home");
  testing::ScopedEnv localAppData("LOCALAPPDATA", std::nullopt);
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"~/tool", t + "/home/tool"},
      {"${KESSIMBAR_TEST_DIR}/tool", t + "/home/tool"},
      {"${KESSIMBAR_TEST_UNSET}/tool", std::nullopt},
      {"${KESSIMBAR_TEST_DIR/tool", std::nullopt},
      {t + "/home/tool", t + "/home/tool"},
      {t + "/home/dir", std::nullopt},
      {"~/dir", std::nullopt},
      {"kessimbar-manager", std::nullopt},
      {"kessimbar-manager.exe", t + "/bin/kessimbar-manager.exe"},
      {"./no-such-companion", std::nullopt},
  };
  for (const auto& [candidate, want] : cases) {
    EXPECT_EQ(resolve_candidate(h.app(), candidate), want) << candidate;
  }
  // The error names the places as they were tried, not the manifest's templates: a candidate
  // that cannot be expanded stays as it is written.
  const std::string exeDir = platform::executableDir();
  ASSERT_FALSE(exeDir.empty());
  EXPECT_EQ(candidates_tried(Manifest{"N", "${KESSIMBAR_TEST_UNSET}/tool", {"./a/../b/tool", "tool"}, {}}),
            (std::vector<std::string>{"${KESSIMBAR_TEST_UNSET}/tool", exeDir + "/b/tool",
                                      "tool on PATH"}));
  // An installed manager is found before PATH, so the launch below would start it.
  if (std::filesystem::exists("/opt/kessimbar/manager/kessimbar-manager")) {
    GTEST_SKIP() << "/opt/kessimbar/manager/kessimbar-manager exists (an installed manager): "
                    "the compiled-in manifest's launch cannot fail here";
  }
  auto url = h.launch();
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().message(),
            "no companion executable found for Kessimbar Manager \u2014 reinstall it (tried: " +
                exeDir + "/kessimbar-manager, " + t +
                "/home/.local/bin/kessimbar-manager, /opt/kessimbar/manager/kessimbar-manager, "
                "kessimbar-manager on PATH)");
  Json info = companion_info_command(h.app());
  EXPECT_TRUE(info["command"].is_null());
  EXPECT_EQ(info["commands"].size(), 4u);
}

}  // namespace
}  // namespace kessimbar::desktop::link
