// An upgrade that renames the running program away and puts the new one in its place: what
// the daemon registers for sign-in afterwards is the path it was started from, the new program.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/autostart.hpp"
#include "tests/e2e/daemon_harness.hpp"

namespace kessimbar::e2e {
namespace KESSIMBAR_TEST_FILE_NS {

using DaemonUpgradeTest = RealDaemonTest;

TEST_F(DaemonUpgradeTest, LoginRegistrationNamesTheProgramAtTheStartedPath) {
  const std::string bin = tmp / "bin";
  const std::string program = bin + "/kessimbar-manager";
  fs::create_directories(bin);
  fs::copy_file(KESSIMBAR_MANAGER_BIN, program);
  // Started by its bare name, found on PATH, as a login shell starts it.
  tmp.set("PATH", bin + ":" + std::getenv("PATH"));
  platform::SpawnOptions o;
  o.program = "kessimbar-manager";
  daemon = startDaemonProcess(std::move(o), tmp.path());
  ASSERT_TRUE(daemon);

  fs::rename(program, program + ".old");
  fs::copy_file(KESSIMBAR_MANAGER_BIN, program);
  const Reply set = apiRequest("POST", "/api/service", R"({"mode":"login"})");
  EXPECT_EQ(set.status, 200) << set.body;

  const auto entry = platform::readAutostartEntry("KessimbarManager");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->command, std::vector<std::string>{program});
  shutDown();
}

}  // namespace KESSIMBAR_TEST_FILE_NS
}  // namespace kessimbar::e2e
