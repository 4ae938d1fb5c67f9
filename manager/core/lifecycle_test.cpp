/*
 * Tests the lifecycle settings against real files in temporary folders, and the shutdown step
 * against real child processes. Table tests run readLifecycle and applyLifecycle on fresh folders,
 * and further tests cover config.json errors and the lock shared by its writers. ShutdownTest
 * points the instances root at a temporary folder, fills a registry with rows for running
 * processes, calls stopWithManagerServers and then looks at which processes survived and what was
 * logged.
 */
#include "manager/core/lifecycle.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "manager/core/procutil.hpp"
#include "manager/vault/private_vaults.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_env.hpp"

namespace kessimbar::manager {
namespace KESSIMBAR_TEST_FILE_NS {

using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;
namespace json = common::json;

// Creates the parent folders first, so a test can write server/config.json straight into an empty
// temporary folder.
void writeText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string readText(const std::string& path) { return common::readFile(path).value_or("<none>"); }

using testing::LogCapture;

TEST(LifecycleTest, ReadTable) {
  struct Case {
    const char* name;
    bool noAutostart;
    bool stopWithManager;
    // nullopt leaves config.json out altogether, which must read like a file without the key.
    std::optional<std::string> config;
    ServerLifecycle want;
    // Left empty where the JSON form is not compared.
    std::string wantJson;
  };
  // The idle values pin down the rounding: 90000 ms is 1 minute, 30000 ms is 0 minutes yet still a
  // timeout, and 179999.9 ms loses its fraction and gives 2 minutes. Where the idle value is
  // unusable, as with the quoted "60000" or the broken file, the marker decides and the result is
  // "daemon-stop".
  const std::vector<Case> cases = {
      {"defaults",
       false,
       false,
       std::nullopt,
       {"daemon-start", "never", 0},
       R"({"autostart":"daemon-start","autoclose":"never"})"},
      {"held", true, false, R"({"idleShutdownMs":0})", {"manual", "never", 0}, ""},
      {"marker", false, true, R"({"port":9000})", {"daemon-start", "daemon-stop", 0}, ""},
      {"idle wins over marker",
       false,
       true,
       R"({"idleShutdownMs":90000})",
       {"daemon-start", "timeout", 1},
       R"({"autostart":"daemon-start","autoclose":"timeout","idleMinutes":1})"},
      {"under a minute",
       true,
       true,
       R"({"idleShutdownMs":30000})",
       {"manual", "timeout", 0},
       R"({"autostart":"manual","autoclose":"timeout"})"},
      {"fraction dropped",
       false,
       false,
       R"({"idleShutdownMs":179999.9})",
       {"daemon-start", "timeout", 2},
       ""},
      {"text is no number",
       false,
       true,
       R"({"idleShutdownMs":"60000"})",
       {"daemon-start", "daemon-stop", 0},
       ""},
      {"negative", false, false, R"({"idleShutdownMs":-60000})", {"daemon-start", "never", 0}, ""},
      {"not an object", false, false, "[1,2]", {"daemon-start", "never", 0}, ""},
      {"broken", false, true, "{", {"daemon-start", "daemon-stop", 0}, ""},
  };
  for (const Case& c : cases) {
    TempDir inst;
    // The text differs from what applyLifecycle writes, which shows that only the presence of a
    // marker counts.
    if (c.noAutostart) writeText(inst / ".no-autostart", "x");
    if (c.stopWithManager) writeText(inst / ".stop-with-manager", "x");
    if (c.config) writeText(inst / "server/config.json", *c.config);
    const ServerLifecycle got = readLifecycle(inst.path());
    EXPECT_EQ(got, c.want) << c.name << ": " << got.Autostart << " " << got.Autoclose << " "
                           << got.IdleMinutes;
    if (!c.wantJson.empty()) {
      EXPECT_EQ(json::compact(toJSON(got)), c.wantJson) << c.name;
    }
  }
}

TEST(LifecycleTest, ApplyTable) {
  struct Case {
    const char* name;
    ServerLifecycle in;
    std::string wantError;  // "" for success
    bool wantNoAutostart;
    bool wantStopMarker;
    // A wanted 0 differs from nullopt: the file must have been rewritten with the key set to 0,
    // not left alone.
    std::optional<std::int64_t> wantMs;  // nullopt: config.json untouched
  };
  // "manual bad autoclose" expects the autostart marker despite the error, because autostart is
  // stored before autoclose is checked. "timeout 15" expects 15 * 60000 = 900000 ms, and
  // "daemon-stop" carries 7 minutes that must be ignored, leaving 0.
  const std::vector<Case> cases = {
      {"fresh defaults", {"daemon-start", "never", 0}, "", false, false, 0},
      {"manual bad autoclose",
       {"manual", "sometimes", 0},
       "autoclose must be never, daemon-stop, or timeout",
       true,
       false,
       std::nullopt},
      {"timeout without minutes",
       {"daemon-start", "timeout", 0},
       "autoclose timeout needs idleMinutes > 0",
       false,
       false,
       std::nullopt},
      {"timeout 15", {"manual", "timeout", 15}, "", true, false, 900000},
      {"daemon-stop", {"daemon-start", "daemon-stop", 7}, "", false, true, 0},
      {"first connection",
       {"first-connection", "never", 0},
       "autostart on first connection is coming soon (needs the client ensure-running flow)",
       false,
       false,
       std::nullopt},
      {"bad autostart",
       {"always", "never", 0},
       "autostart must be daemon-start or manual (first-connection coming soon)",
       false,
       false,
       std::nullopt},
  };
  // The keys are out of order at both levels, one value holds angle brackets, and the idle time is
  // already 5. A successful apply therefore has to show sorting, escaping, and replacement of the
  // old value while the other keys survive; a rejected one must leave these exact bytes.
  const std::string original =
      "{\"port\": 9000, \"zeta\": {\"b\": 1, \"a\": [2]}, \"alpha\": "
      "\"<x>\", \"idleShutdownMs\": 5}";
  for (const Case& c : cases) {
    TempDir inst;
    writeText(inst / "server/config.json", original);
    auto st = applyLifecycle(inst.path(), c.in);
    EXPECT_EQ(st ? "" : st.error().message(), c.wantError) << c.name;
    EXPECT_EQ(common::exists(inst / ".no-autostart"), c.wantNoAutostart) << c.name;
    EXPECT_EQ(common::exists(inst / ".stop-with-manager"), c.wantStopMarker) << c.name;
    if (c.wantMs) {
      EXPECT_EQ(readText(inst / "server/config.json"),
                fmt::format("{{\n  \"alpha\": \"\\u003cx\\u003e\",\n  \"idleShutdownMs\": {},\n  "
                            "\"port\": 9000,\n  \"zeta\": {{\n    \"a\": [\n      2\n    ],\n"
                            "    \"b\": 1\n  }}\n}}\n",
                            *c.wantMs))
          << c.name;
    } else {
      EXPECT_EQ(readText(inst / "server/config.json"), original) << c.name;
    }
    if (c.wantNoAutostart) {
      EXPECT_EQ(readText(inst / ".no-autostart"), "held by lifecycle setting\n");
    }
    if (c.wantStopMarker) {
      EXPECT_EQ(readText(inst / ".stop-with-manager"), "stop this server when the manager stops\n");
    }
  }

  // Switching back removes both markers, and the result reads back as applied.
  TempDir inst;
  // An empty object is enough, but the file must exist, since setIdleShutdownMs refuses to create
  // it.
  writeText(inst / "server/config.json", "{}");
  ASSERT_TRUE(applyLifecycle(inst.path(), {"manual", "daemon-stop", 0}));
  EXPECT_EQ(readLifecycle(inst.path()), (ServerLifecycle{"manual", "daemon-stop", 0}));
  // Takes the timeout branch, which stores 2 * 60000 = 120000 ms and then drops the stop marker
  // set by the previous call; 120000 ms reads back as 2 minutes.
  ASSERT_TRUE(applyLifecycle(inst.path(), {"daemon-start", "timeout", 2}));
  EXPECT_EQ(readLifecycle(inst.path()), (ServerLifecycle{"daemon-start", "timeout", 2}));
  EXPECT_FALSE(common::exists(inst / ".no-autostart"));
  EXPECT_FALSE(common::exists(inst / ".stop-with-manager"));
}

// Walks through the failures in the order the function meets them: the file is missing, the text
// does not parse, the top-level value is not an object.
TEST(LifecycleTest, SetIdleShutdownMsErrors) {
  TempDir inst;
  const std::string path = inst / "server/config.json";
  auto missing = setIdleShutdownMs(inst.path(), 1);
  EXPECT_EQ(missing.error().message(),
            "read server config: open " + path + ": no such file or directory");
  writeText(path, "{\"a\":");
  // Only the prefix is compared, because the rest of the message comes from the parser.
  EXPECT_TRUE(
      setIdleShutdownMs(inst.path(), 1).error().message().starts_with("parse server config: "));
  writeText(path, "[]");
  EXPECT_EQ(setIdleShutdownMs(inst.path(), 1).error().message(),
            "parse server config: json: cannot unmarshal array into Go value of type "
            "map[string]interface {}");
  // The type check comes before the write, so the rejected array is still there.
  EXPECT_EQ(readText(path), "[]");
}

TEST(LifecycleTest, ConfigWritersShareOneLockPerInstance) {
  TempDir root;
  {
    auto held = instanceConfigLock(root / "a");
    // The trailing slash here and the "x/.." detour below reduce to the same key as the held lock,
    // so both attempts must fail, even on the thread that holds it. Folder "b" has a key of its
    // own and stays free. None of these folders needs to exist, because keys are compared as
    // paths.
    EXPECT_FALSE(instanceConfigLock(root / "a/", std::try_to_lock).owns_lock());
    EXPECT_FALSE(instanceConfigLock(root / "x/../a/.", std::try_to_lock).owns_lock());
    EXPECT_TRUE(instanceConfigLock(root / "b", std::try_to_lock).owns_lock());
  }
  // The block above has ended and released its lock, so the same folder can be locked again.
  EXPECT_TRUE(instanceConfigLock(root / "a/", std::try_to_lock).owns_lock());

  // Another writer adds keys under the lock while setIdleShutdownMs runs again and again:
  // no key is lost.
  const std::string inst = root / "a";
  const std::string path = inst + "/server/config.json";
  writeText(path, "{}");
  constexpr int kKeys = 60;
  // This thread rewrites the whole file each time, so without a shared lock it could put back a
  // version read before the other writer's newest key was added.
  std::thread idle([&] {
    for (int i = 0; i < kKeys; ++i) ASSERT_TRUE(setIdleShutdownMs(inst, i));
  });
  for (int i = 0; i < kKeys; ++i) {
    // Taken before the read and released at the end of each pass, so the two writers can alternate
    // while neither sees the other's half-done update.
    auto lock = instanceConfigLock(inst);
    auto doc = json::parse(common::readFile(path).value()).value();
    doc[fmt::format("k{}", i)] = i;
    ASSERT_TRUE(common::writeFileAtomic(path, json::indented(json::sortedKeys(doc), true), 0644));
  }
  // The final read must wait for the join, or the last idle value might not be written yet.
  idle.join();
  auto doc = json::parse(common::readFile(path).value()).value();
  for (int i = 0; i < kKeys; ++i) EXPECT_TRUE(doc.contains(fmt::format("k{}", i))) << i;
  // The thread's last write is 59. Later passes of the other loop read the file under the lock, so
  // they carry the value along and cannot bring back an older one.
  EXPECT_EQ(doc["idleShutdownMs"], kKeys - 1);
}

// One instance under the root: its server folder, and a process in it.
struct Instance {
  std::string dir;
  std::optional<platform::Child> child;
};

using testing::startChild;
using testing::startIdleNode;

// A killed process takes a moment to disappear, so this polls every 5 ms and gives up after 20
// seconds rather than checking once.
bool waitDead(pid_t pid) {
  return testing::eventually([pid] { return !platform::processAlive(pid); },
                             std::chrono::seconds(20), std::chrono::milliseconds(5));
}

// Gives each test its own instances root, registry and adjustable clock. The environment variable
// makes stopWithManagerServers look for instance folders under root_.
class ShutdownTest : public ::testing::Test {
 protected:
  ShutdownTest() : rootEnv_("KESSIMBAR_INSTANCES_ROOT", root_.path()) {
    RegistryOptions o;
    o.sweepPeriod = std::chrono::milliseconds(0);
    // The shift is read on every call, so a test can change clockShiftMs_ between rows and have
    // each one recorded at a different apparent time. The lambda captures this and must not
    // outlive the fixture.
    o.clock = [this] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count() +
             clockShiftMs_;
    };
    registry_ = std::make_unique<ServerRegistry>(o);
  }

  std::string makeInstance(const std::string& id, bool stopWithManager) {
    const std::string dir = root_ / id;
    fs::create_directories(dir + "/server");
    // Has no idleShutdownMs, so the marker alone decides between "daemon-stop" and "never".
    writeText(dir + "/server/config.json", "{\"port\": 9000}");
    if (stopWithManager) writeText(dir + "/.stop-with-manager", "x");
    return dir;
  }

  // Declaration order matters: root_ must exist before rootEnv_ takes its path, and registry_
  // comes after clockShiftMs_ so that it is destroyed before the value its clock reads.
  TempDir root_;
  ScopedEnv rootEnv_;
  std::int64_t clockShiftMs_ = 0;
  std::unique_ptr<ServerRegistry> registry_;
  vault::PrivateVaults vaults_;
};

TEST_F(ShutdownTest, EndsOnlyVerifiedDaemonStopServers) {
  // A node server of its own folder, recorded in the registry: ended.
  const std::string good = makeInstance("good", true);
  auto goodNode = startIdleNode(good + "/server");
  registry_->adoptInternal("good", 9001, std::nullopt, goodNode.pid(), false);

  // The same through a verified pid file, with no pid in the row: ended.
  const std::string viaFile = makeInstance("viafile", true);
  auto fileNode = startIdleNode(viaFile + "/server");
  // The row added below carries no pid, so this file is the only way to find the process.
  ASSERT_TRUE(writePidFile(viaFile, fileNode.pid()));
  registry_->AddOfflineServer("viafile", 9002, std::nullopt);

  // A process that is not node, in the right folder: left alone.
  const std::string notNode = makeInstance("notnode", true);
  auto sleeper = startChild("sleep", {"300"}, notNode + "/server");
  registry_->adoptInternal("notnode", 9003, std::nullopt, sleeper.pid(), false);

  // Rows recorded while the wall clock was an hour off either way (it has been stepped since):
  // still their servers, ended all the same.
  const std::string behind = makeInstance("behind", true);
  auto behindNode = startIdleNode(behind + "/server");
  clockShiftMs_ = -3'600'000;
  registry_->adoptInternal("behind", 9004, std::nullopt, behindNode.pid(), true);
  const std::string ahead = makeInstance("ahead", true);
  auto aheadNode = startIdleNode(ahead + "/server");
  clockShiftMs_ = 3'600'000;
  registry_->adoptInternal("ahead", 9007, std::nullopt, aheadNode.pid(), false);
  // Back to real time before the shutdown call, so only the recorded rows carry the hour's error.
  clockShiftMs_ = 0;

  // Autoclose never: left alone.
  const std::string keep = makeInstance("keep", false);
  auto keepNode = startIdleNode(keep + "/server");
  registry_->adoptInternal("keep", 9006, std::nullopt, keepNode.pid(), false);

  // A row naming another instance's node: left alone.
  makeInstance("foreign", true);
  // The "foreign" folder has the stop marker, so only the identity check protects keepNode. Were
  // the row's pid accepted, the aliveness check on keepNode below would fail.
  registry_->adoptInternal("foreign", 9005, std::nullopt, keepNode.pid(), false);

  LogCapture log;
  // No settling time is needed, since waitDead does the waiting.
  stopWithManagerServers(*registry_, vaults_, {std::chrono::milliseconds(0)});
  EXPECT_TRUE(waitDead(goodNode.pid()));
  EXPECT_TRUE(waitDead(fileNode.pid()));
  EXPECT_TRUE(waitDead(behindNode.pid()));
  EXPECT_TRUE(waitDead(aheadNode.pid()));
  // Checked after the four expected deaths, when the shutdown call has long returned.
  EXPECT_TRUE(platform::processAlive(sleeper.pid()));
  EXPECT_TRUE(platform::processAlive(keepNode.pid()));

  const std::string text = log.text();
  EXPECT_NE(text.find(fmt::format("shutdown: stopping good (autoclose daemon-stop, pid {})",
                                  goodNode.pid())),
            std::string::npos)
      << text;
  // The four are good, viafile, behind and ahead; notnode and foreign fail the identity check, and
  // keep is skipped by its setting.
  EXPECT_NE(text.find("shutdown: asked 4 server(s) to exit; waiting"), std::string::npos) << text;
  // Rows and pid files stay as they were.
  EXPECT_EQ(registry_->GetServer("good")->Status, "running");
  EXPECT_TRUE(common::exists(viaFile + "/server.pid"));
}

TEST_F(ShutdownTest, StalePidFileIsNotEndedAndCausesNoWait) {
  const std::string dir = makeInstance("stale", true);
  // The pid went to a node of another folder after the server ended (a pid file of a build
  // that kept no record of its process).
  auto node = startIdleNode(root_.path());
  // Written as a bare number instead of through writePidFile, to get a file without any further
  // record of the process.
  writeText(dir + "/server.pid", std::to_string(node.pid()));
  const std::string file = dir + "/server.pid";
  registry_->AddOfflineServer("stale", 9001, std::nullopt);

  LogCapture log;
  stopWithManagerServers(*registry_, vaults_);  // the default 1.5 s wait would follow a kill
  EXPECT_TRUE(platform::processAlive(node.pid()));
  // stopWithManagerServers removes no pid file itself; the stale one goes during the pid file
  // check made through checkServerPid.
  EXPECT_FALSE(common::exists(file));
  // Both the kill and the wait are preceded by a "shutdown: " log line, so finding none shows that
  // neither happened, without measuring time.
  EXPECT_EQ(log.text().find("shutdown: "), std::string::npos) << log.text();
}

}  // namespace
}  // namespace kessimbar::manager
