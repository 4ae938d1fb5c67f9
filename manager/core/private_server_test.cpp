// Private server creation and launch (always the disk-image error here) and the start of an
// unlocked private server's process.
#include "manager/core/private_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "common/files.hpp"
#include "common/json.hpp"
#include "manager/core/procutil.hpp"
#include "manager/vault/private_vaults.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_env.hpp"

namespace kessimbar::manager {
namespace KESSIMBAR_TEST_FILE_NS {

using ::testing::HasSubstr;
using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;
namespace json = common::json;

// Both calls are compared with this exact text, so a reworded message in the vault code fails the
// test.
constexpr std::string_view kDiskImageError =
    "private-server sparseimage support is macOS-only (current KESSIMBAR_TARGET_OS=linux)";

// Whatever the options, nothing is checked or created first: the error comes at once.
TEST(PrivateServer, CreateAndLaunchAnswerTheDiskImageError) {
  TempDir tmp;
  // The folder is named but not created, so the existence check at the end of the test would
  // reveal anything written there.
  ScopedEnv root("KESSIMBAR_INSTANCES_ROOT", tmp / "instances");
  ServerRegistry reg([] {
    RegistryOptions o;
    o.sweepPeriod = std::chrono::milliseconds(0);
    return o;
  }());
  vault::PrivateVaults vaults;
  testing::LogCapture logs;

  // Default options carry an empty password and toolbox id. Getting the disk-image error for them
  // shows that no option check came first.
  auto created =
      CreatePrivateServer(CreatePrivateOptions{}, vaults, tmp / "toolboxes", tmp / "server", reg);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(), kDiskImageError);

  // The folder does not exist and "zz" is not hexadecimal, yet the error is the same: neither
  // argument is examined before the answer.
  auto launched = LaunchPrivateServer(tmp / "no-such-vault", "zz", vaults, reg);
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().message(), kDiskImageError);

  EXPECT_TRUE(reg.GetAllServersIncludingPrivate().empty());
  EXPECT_FALSE(fs::exists(tmp / "instances"));
  EXPECT_EQ(logs.text(), "");
}

TEST(PrivateServer, OptionBodies) {
  // The keys differ in case from "vaultDir" and "keyHex", and must still bind.
  auto body = json::parse(R"({"VAULTDIR":"/v","keyhex":"ab"})");
  ASSERT_TRUE(body);
  json::ObjectReader reader(*body);
  LaunchPrivateOptions l;
  ASSERT_TRUE(bindLaunchPrivateOptions(reader, l));
  EXPECT_EQ(l.VaultDir, "/v");
  EXPECT_EQ(l.KeyHex, "ab");
  // An empty key is left out of the object, whereas the empty mountpoint in the next check is
  // still written as "".
  EXPECT_EQ(json::compact(toJSON(LaunchPrivateOptions{"/v", ""})), R"({"vaultDir":"/v"})");
  EXPECT_EQ(json::compact(toJSON(LaunchPrivateResult{"s", 9001, "https://127.0.0.1:9001", 7, ""})),
            R"({"serverId":"s","port":9001,"address":"https://127.0.0.1:9001","pid":7,)"
            R"("mountpoint":""})");
  EXPECT_EQ(json::compact(toJSON(CreatePrivateResult{"s", 9001, "/v"})),
            R"({"serverId":"s","port":9001,"vaultDir":"/v"})");

  // The binder discards what each get returns, so a number given for a string has to surface
  // through the reader's status.
  auto wrong = json::parse(R"({"password": 5})");
  ASSERT_TRUE(wrong);
  json::ObjectReader r2(*wrong);
  CreatePrivateOptions c;
  EXPECT_FALSE(bindCreatePrivateOptions(r2, c));
}

// The started process sees the vault key and the child search path, and none of the
// secret-bearing variables; both logs are appended to, never truncated.
TEST(PrivateServer, SpawnGivesTheVaultKeyAndAppendsLogs) {
  if (!platform::resolveBinary("node")) GTEST_SKIP() << "node is needed";
  TempDir tmp;
  ScopedEnv runtime("KESSIMBAR_RUNTIME_DIR", tmp / "no-runtime");
  // Both variables are set in the parent so that their absence from the child proves they were
  // dropped, not that they never existed.
  ScopedEnv master("KESSIMBAR_MASTER_KEY", "00");
  ScopedEnv token("CLOUDFLARE_API_TOKEN", "cf");
  const std::string serverDir = tmp / "vault/server";
  const std::string logsDir = tmp / "vault/logs";
  fs::create_directories(serverDir);
  fs::create_directories(logsDir);
  // The script writes env.json by a relative path, so finding it in the server folder also proves
  // the child's working directory.
  testing::writeText(serverDir + "/app.js",
                     "const fs = require('fs');\n"
                     "console.log('out line'); console.error('err line');\n"
                     "fs.writeFileSync('env.json', JSON.stringify(process.env));\n");
  // Only server.log exists beforehand: one log shows appending to earlier text, the other shows
  // creation of a new file.
  testing::writeText(logsDir + "/server.log", "earlier\n");
  const std::string keyHex(64, 'c');

  auto pid = spawnPrivateServer(serverDir, logsDir, keyHex);
  ASSERT_TRUE(pid) << pid.error().message();
  // Waiting for the file alone could catch it half written. Once the process has ended too,
  // env.json and both logs are complete and can be compared exactly.
  testing::eventually(
      [&] { return !platform::processAlive(*pid) && fs::exists(serverDir + "/env.json"); },
      std::chrono::seconds(60), std::chrono::milliseconds(50));
  ASSERT_FALSE(platform::processAlive(*pid));

  auto env = json::parse(*common::readFile(serverDir + "/env.json"));
  ASSERT_TRUE(env && env->is_object());
  EXPECT_EQ((*env)["KESSIMBAR_VAULT_KEY"], keyHex);
  EXPECT_EQ((*env)["PATH"], platform::childPATH());
  EXPECT_FALSE(env->contains("KESSIMBAR_MASTER_KEY"));
  EXPECT_FALSE(env->contains("CLOUDFLARE_API_TOKEN"));
  EXPECT_EQ(*common::readFile(logsDir + "/server.log"), "earlier\nout line\n");
  EXPECT_EQ(*common::readFile(logsDir + "/server.err.log"), "err line\n");

  // The logs folder is not created on demand. The error names server.log, and only its start is
  // compared because the rest is system-dependent text.
  auto missing = spawnPrivateServer(serverDir, tmp / "no-logs", keyHex);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), ::testing::StartsWith("open server.log: open "));
}

}  // namespace
}  // namespace kessimbar::manager
