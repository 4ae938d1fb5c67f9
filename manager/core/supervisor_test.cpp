// The supervisor's decisions, driven sweep by sweep with an injected probe, restart and clock.
#include "manager/core/supervisor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/files.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_env.hpp"

namespace kessimbar::manager {
namespace KESSIMBAR_TEST_FILE_NS {

using ::testing::HasSubstr;
using testing::LogCapture;
using ::testing::Not;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class SupervisorTest : public ::testing::Test {
 protected:
  SupervisorTest() {
    RegistryOptions ro;
    ro.sweepPeriod = std::chrono::milliseconds(0);
    ro.firstPort = ro.lastPort = 9777;
    ro.probe = [](int) { return false; };
    registry = std::make_shared<ServerRegistry>(ro);
  }

  SupervisorOptions options() {
    SupervisorOptions o;
    o.clock = [this] {
      std::lock_guard lock(mu);
      return now;
    };
    o.probe = [this](int port, const std::string& serverDir) {
      std::lock_guard lock(mu);
      probes.push_back({port, serverDir});
      bool alive = defaultAlive;
      if (!script.empty()) {
        alive = script.front();
        script.pop_front();
      }
      return HealthProbe{alive, alive ? "x" : ""};
    };
    o.restart = [this](const std::string& id,
                       const AutoRestartBasis& basis) -> common::Result<AutoRestartOutcome> {
      std::unique_lock lock(mu);
      restarts.push_back(id);
      bases.push_back(basis);
      cv.notify_all();
      cv.wait(lock, [&] { return !holdRestarts; });
      if (!restartError.empty()) return common::fail(restartError);
      if (!skipReason.empty()) return AutoRestartOutcome{false, skipReason};
      return AutoRestartOutcome{true, ""};
    };
    o.instancesRoot = [this] { return common::Result<std::string>(tmp.path()); };
    return o;
  }

  // One sweep, then every respawn it started is waited for.
  void sweep(Supervisor& s, int times = 1) {
    for (int i = 0; i < times; ++i) {
      s.sweepOnce();
      s.waitRespawns();
    }
  }
  void setScript(std::initializer_list<bool> results) {
    std::lock_guard lock(mu);
    script.assign(results);
  }
  void advance(std::chrono::seconds d) {
    std::lock_guard lock(mu);
    now += d;
  }
  std::size_t restartCount() {
    std::lock_guard lock(mu);
    return restarts.size();
  }

  TempDir tmp;
  std::shared_ptr<ServerRegistry> registry;
  std::mutex mu;
  std::condition_variable cv;
  Clock::time_point now = Clock::time_point() + std::chrono::hours(1);
  std::deque<bool> script;
  bool defaultAlive = false;
  bool holdRestarts = false;
  std::string restartError;
  std::string skipReason;
  std::vector<AutoRestartBasis> bases;
  std::vector<std::pair<int, std::string>> probes;
  std::vector<std::string> restarts;
};

TEST_F(SupervisorTest, OneMissIsTolerated) {
  registry->adoptInternal("s1", 9101, std::nullopt, std::nullopt, false);
  Supervisor s(registry, options());
  setScript({false, true, false, true, false});
  sweep(s, 5);
  EXPECT_EQ(restartCount(), 0u);
  ASSERT_EQ(probes.size(), 5u);
  EXPECT_EQ(probes[0], (std::pair<int, std::string>{9101, tmp / "s1/server"}));
}

TEST_F(SupervisorTest, TwoMissesRespawnOnceAndMissesDuringTheRespawnDoNotCount) {
  registry->adoptInternal("s1", 9101, std::nullopt, std::nullopt, false);
  LogCapture logs;
  Supervisor s(registry, options());
  holdRestarts = true;
  s.sweepOnce();
  s.sweepOnce();  // second miss: the respawn starts and is held
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !restarts.empty(); });
  }
  s.sweepOnce();  // in flight: neither counted nor respawned
  s.sweepOnce();
  {
    std::lock_guard lock(mu);
    holdRestarts = false;
  }
  cv.notify_all();
  s.waitRespawns();
  EXPECT_EQ(restartCount(), 1u);
  EXPECT_THAT(logs.text(), HasSubstr("supervisor: s1 unhealthy (2 misses) — respawning"));

  // The successful respawn reset the misses: one more miss is tolerated again.
  sweep(s);
  EXPECT_EQ(restartCount(), 1u);
  sweep(s);
  EXPECT_EQ(restartCount(), 2u);
}

// A respawn is decided on the row the sweep saw, not on the hold-down marker. One that the
// restart skips (the server was stopped or restarted meanwhile) is logged and ends the misses
// counted so far, as a respawn does.
TEST_F(SupervisorTest, ARespawnIsDecidedOnTheRowAndMayBeSkipped) {
  registry->adoptInternal("s1", 9101, std::nullopt, 4242, false);
  skipReason = "s1 changed meanwhile (now stopped)";
  LogCapture logs;
  Supervisor s(registry, options());
  sweep(s, 2);
  ASSERT_EQ(restartCount(), 1u);
  EXPECT_EQ(bases[0].Status, "running");
  EXPECT_EQ(bases[0].PID, 4242);
  EXPECT_FALSE(bases[0].HoldDownCounts);
  EXPECT_THAT(logs.text(),
              HasSubstr("supervisor: respawn s1 skipped: s1 changed meanwhile (now stopped)"));
  sweep(s);  // one miss again is tolerated
  EXPECT_EQ(restartCount(), 1u);
}

TEST_F(SupervisorTest, CrashLoopingServerIsGivenUpAfterFiveRespawnsUntilHealthy) {
  registry->adoptInternal("s1", 9101, std::nullopt, std::nullopt, false);
  restartError = "boom";
  LogCapture logs;
  Supervisor s(registry, options());
  for (int i = 0; i < 20; ++i) {
    sweep(s);
    advance(std::chrono::seconds(1));
  }
  EXPECT_EQ(restartCount(), 5u);
  std::string text = logs.text();
  EXPECT_EQ(count(text, "supervisor: respawn s1 failed: boom"), 5u) << text;
  // A failed respawn leaves the misses, so the next failed probe asks the budget again.
  EXPECT_THAT(text, HasSubstr("supervisor: s1 unhealthy (3 misses) — respawning"));
  const std::string crashLine =
      "supervisor: s1 crash-looping (>5 restarts/5m0s) — giving up until it recovers or is "
      "restarted manually";
  EXPECT_EQ(count(text, crashLine), 1u) << text;

  // Still given up when the window has passed: only a healthy probe ends it.
  advance(std::chrono::seconds(400));
  sweep(s, 3);
  EXPECT_EQ(restartCount(), 5u);

  setScript({true});
  sweep(s);  // healthy: cleared
  sweep(s);  // one miss
  EXPECT_EQ(restartCount(), 5u);
  sweep(s);  // two misses: the budget has room again
  EXPECT_EQ(restartCount(), 6u);
  EXPECT_EQ(count(logs.text(), crashLine), 1u);
}

TEST_F(SupervisorTest, BudgetCountsOnlyRespawnsInsideTheWindow) {
  registry->adoptInternal("s1", 9101, std::nullopt, std::nullopt, false);
  restartError = "boom";
  SupervisorOptions o = options();
  o.budget = 2;
  o.window = std::chrono::seconds(60);
  LogCapture logs;
  Supervisor s(registry, o);
  sweep(s, 3);  // respawns at t0 and t0 (two misses, then the third)
  EXPECT_EQ(restartCount(), 2u);
  advance(std::chrono::seconds(59));
  sweep(s);  // both still inside the window: given up
  EXPECT_EQ(restartCount(), 2u);
  EXPECT_THAT(logs.text(), HasSubstr("crash-looping (>2 restarts/1m0s)"));
  setScript({true});
  sweep(s);
  advance(std::chrono::seconds(1));  // exactly one window after the first two: they age out
  sweep(s, 2);
  EXPECT_EQ(restartCount(), 3u);
}

TEST_F(SupervisorTest, OnRequestServerIsMarkedStoppedNotRespawned) {
  ASSERT_TRUE(common::mkdirAll(tmp / "idle/server", 0755).has_value());
  ASSERT_TRUE(common::writeFileMode(tmp / "idle/server/config.json",
                                    R"({"port":9102,"idleShutdownMs":60000})", 0644)
                  .has_value());
  registry->adoptInternal("idle", 9102, std::nullopt, 1234, false);
  LogCapture logs;
  Supervisor s(registry, options());
  setScript({false, true, false});
  sweep(s, 3);
  EXPECT_EQ(registry->GetServer("idle")->Status, kStatusRunning);
  sweep(s);
  EXPECT_EQ(registry->GetServer("idle")->Status, kStatusStopped);
  EXPECT_EQ(registry->GetServer("idle")->PID, std::nullopt);
  EXPECT_THAT(logs.text(),
              HasSubstr("supervisor: idle idle-exited (on-request) — marking stopped, not "
                        "respawning"));
  const std::size_t probed = probes.size();
  sweep(s, 3);
  EXPECT_EQ(probes.size(), probed);
  EXPECT_EQ(restartCount(), 0u);
}

TEST_F(SupervisorTest, ProbesOnlyRunningPlainRows) {
  registry->adoptInternal("private", 9201, std::nullopt, std::nullopt, true);
  registry->AddOfflineServer("stopped", 9202, std::nullopt);
  ASSERT_TRUE(registry->ReservePort("reserved").has_value());
  registry->adoptInternal("running", 9204, std::nullopt, std::nullopt, false);
  Supervisor s(registry, options());
  sweep(s, 3);
  ASSERT_EQ(probes.size(), 3u);
  for (const auto& p : probes) EXPECT_EQ(p.second, tmp / "running/server");
  EXPECT_EQ(restarts, std::vector<std::string>{"running"});
}

TEST_F(SupervisorTest, UnresolvableRootTreatsEveryServerAsOrdinary) {
  registry->adoptInternal("s1", 9101, std::nullopt, std::nullopt, false);
  SupervisorOptions o = options();
  o.instancesRoot = [] { return common::Result<std::string>(common::fail("no home")); };
  Supervisor s(registry, o);
  sweep(s, 2);
  EXPECT_EQ(restartCount(), 1u);
}

TEST_F(SupervisorTest, LoopSweepsEveryPeriodAndStops) {
  registry->adoptInternal("s1", 9101, std::nullopt, std::nullopt, false);
  defaultAlive = true;
  {
    // The first sweep is one period after start, so a stop right away sees none.
    LogCapture logs;
    Supervisor s(registry, options());
    s.start();
    s.stop();
    EXPECT_TRUE(probes.empty());
    EXPECT_THAT(logs.text(), HasSubstr("supervisor: keepalive running (every 20s)"));
  }
  SupervisorOptions o = options();
  o.period = std::chrono::milliseconds(5);
  Supervisor s(registry, o);
  s.start();
  ASSERT_TRUE(testing::eventually(
      [&] {
        std::lock_guard lock(mu);
        return probes.size() >= 3;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(5)));
  s.stop();
  std::size_t seen;
  {
    std::lock_guard lock(mu);
    seen = probes.size();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  std::lock_guard lock(mu);
  EXPECT_EQ(probes.size(), seen);
}

}  // namespace
}  // namespace kessimbar::manager
