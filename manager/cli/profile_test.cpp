#include "manager/cli/profile.hpp"

#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>

#include "manager/cli/manager_config.hpp"
#include "platform/runtime.hpp"
#include "tests/support/test_env.hpp"

namespace kessimbar::manager {
namespace KESSIMBAR_TEST_FILE_NS {

using testing::ScopedEnv;
using testing::TempDir;

class ProfileTest : public ::testing::Test {
 protected:
  TempDir tmp;
  ScopedEnv home{"HOME", tmp.path()};
  ScopedEnv instances{"KESSIMBAR_INSTANCES_ROOT", tmp / "instances"};
  ScopedEnv programData{"ProgramData", tmp / "programdata"};
  ScopedEnv masterKey{"KESSIMBAR_MASTER_KEY", std::nullopt};
  ScopedEnv token{"CLOUDFLARE_API_TOKEN", std::nullopt};
  ScopedEnv name{"KESSIMBAR_MANAGER_NAME", "bench-box"};
  // This test program was not started by a service manager.
  ScopedEnv invocation{"INVOCATION_ID", std::nullopt};
  ScopedEnv execPid{"SYSTEMD_EXEC_PID", std::nullopt};
};

TEST_F(ProfileTest, RecordKeepsFieldOrderAndOmitsAnUndeclaredFlag) {
  NodeProfile p;
  p.Name = "n";
  p.OS = "linux";
  p.DiskFreeGB = 12;
  p.Hostname = "h";
  EXPECT_EQ(common::json::compact(toJSON(p)),
            R"({"name":"n","os":"linux","supervised":false,"runningAsSu":false,)"
            R"("tunnelReady":false,"diskFreeGb":12,"hostname":"h","fitForServers":false})");
  p.AlwaysOnDeclared = false;
  EXPECT_EQ(common::json::compact(toJSON(p)),
            R"({"name":"n","os":"linux","alwaysOnDeclared":false,"supervised":false,)"
            R"("runningAsSu":false,"tunnelReady":false,"diskFreeGb":12,"hostname":"h",)"
            R"("fitForServers":false})");
}

TEST(FitForServersTest, SupervisedAndTheDeclaredFlag) {
  EXPECT_TRUE(fitForServers(true, std::nullopt));
  EXPECT_TRUE(fitForServers(true, true));
  EXPECT_FALSE(fitForServers(true, false));
  EXPECT_FALSE(fitForServers(false, std::nullopt));
  EXPECT_FALSE(fitForServers(false, true));
}

TEST_F(ProfileTest, BuildReadsConfigurationTokenAndMachineFacts) {
  std::filesystem::create_directories(tmp / "instances");
  NodeProfile p = BuildNodeProfile();
  EXPECT_EQ(p.Name, "bench-box");
  EXPECT_EQ(p.OS, "linux");
  EXPECT_FALSE(p.AlwaysOnDeclared.has_value());
  EXPECT_FALSE(p.Supervised);
  EXPECT_EQ(p.RunningAsSU, ::geteuid() == 0);
  EXPECT_FALSE(p.TunnelReady);
  EXPECT_EQ(p.Hostname, platform::hostnameOrUnknown());
  EXPECT_FALSE(p.FitForServers);

  struct statvfs st {};
  ASSERT_EQ(::statvfs((tmp / "instances").c_str(), &st), 0);
  const auto expected = static_cast<std::int64_t>(static_cast<long double>(st.f_bavail) *
                                                  st.f_frsize / (1024.0L * 1024 * 1024));
  EXPECT_NEAR(static_cast<double>(p.DiskFreeGB), static_cast<double>(expected), 1.0);

  // Every call reads anew: a declared flag and a token show up at once.
  ManagerConfig cfg;
  cfg.AlwaysOn = false;
  ASSERT_TRUE(saveManagerConfig(cfg).has_value());
  ScopedEnv tok("CLOUDFLARE_API_TOKEN", " tok ");
  p = BuildNodeProfile();
  EXPECT_EQ(p.AlwaysOnDeclared, std::optional<bool>(false));
  EXPECT_FALSE(p.FitForServers);
  EXPECT_TRUE(p.TunnelReady);
}

// Supervised only when the service manager started this very process as a service: its unit's
// invocation id is set and the pid it started is ours. A process that merely inherited the two
// variables from the service that started it (its pid differs) is not, nor is one whose parent
// is pid 1 for any other reason: a daemon detached by the companion, nohup or setsid.
TEST_F(ProfileTest, SupervisedOnlyWhenStartedAsAService) {
  const std::string self = std::to_string(::getpid());
  const std::string parent = std::to_string(::getppid());
  struct Case {
    std::optional<std::string> invocationId;
    std::optional<std::string> execPid;
    bool supervised;
  };
  const Case cases[] = {
      {"0f3c1c5d9b3e4a6f8e2d7c1b0a9f8e7d", self, true},
      {"0f3c1c5d9b3e4a6f8e2d7c1b0a9f8e7d", parent, false},
      {"0f3c1c5d9b3e4a6f8e2d7c1b0a9f8e7d", std::nullopt, false},
      {"", self, false},
      {std::nullopt, self, false},
      {"0f3c1c5d9b3e4a6f8e2d7c1b0a9f8e7d", self + "x", false},
  };
  for (const Case& c : cases) {
    ScopedEnv id("INVOCATION_ID", c.invocationId);
    ScopedEnv pid("SYSTEMD_EXEC_PID", c.execPid);
    const NodeProfile p = BuildNodeProfile();
    EXPECT_EQ(p.Supervised, c.supervised)
        << c.invocationId.value_or("(unset)") << " " << c.execPid.value_or("(unset)");
    EXPECT_EQ(p.FitForServers, c.supervised);
  }
}

}  // namespace
}  // namespace kessimbar::manager
