#include "manager/tunnels/public_access.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "tests/support/test_env.hpp"

namespace kessimbar::manager {
namespace KESSIMBAR_TEST_FILE_NS {

using testing::fileMode;
using testing::IsolatedMachine;

PublicAccess sample() {
  return {true, "cloudflare", "app.example.com", "tun-1", "zone-1", "acct-1"};
}

TEST(PublicAccessTest, SavedBytesModeAndRoundTrip) {
  IsolatedMachine machine;
  ASSERT_TRUE(savePublicAccess("srv1", sample()).has_value());
  const std::string path = machine.instancesRoot() + "/srv1/public-access.json";
  EXPECT_EQ(common::readFile(path).value(),
            "{\n  \"enabled\": true,\n  \"provider\": \"cloudflare\",\n  \"hostname\": "
            "\"app.example.com\",\n  \"tunnelId\": \"tun-1\",\n  \"zoneId\": \"zone-1\",\n  "
            "\"accountId\": \"acct-1\"\n}");
  EXPECT_EQ(fileMode(path), 0600);
  EXPECT_EQ(fileMode(machine.instancesRoot() + "/srv1"), 0755);
  EXPECT_EQ(loadPublicAccess("srv1"), sample());

  // An existing file with a looser mode is replaced with 0600.
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(savePublicAccess("srv1", sample()).has_value());
  EXPECT_EQ(fileMode(path), 0600);
}

TEST(PublicAccessTest, WhatCountsAsNoRecord) {
  struct Case {
    const char* text;
    bool loads;
  };
  const Case cases[] = {
      {R"({"ENABLED":true,"Hostname":"h"})", true},  // keys match without regard to case
      {"null", true},
      {R"({"enabled":"yes"})", false},
      {"[]", false},
      {R"({"enabled":true} x)", false},
      {"", false},
  };
  IsolatedMachine machine;
  std::filesystem::create_directories(machine.instancesRoot() + "/s");
  for (const auto& c : cases) {
    ASSERT_TRUE(
        common::writeFileMode(machine.instancesRoot() + "/s/public-access.json", c.text, 0600));
    EXPECT_EQ(loadPublicAccess("s").has_value(), c.loads) << c.text;
  }
  EXPECT_TRUE(loadPublicAccess("s2") == std::nullopt);
  EXPECT_EQ(savePublicAccess("..", sample()).error().message(), "invalid server id");
  EXPECT_FALSE(loadPublicAccess("a/b").has_value());
}

TEST(PublicAccessTest, EnabledServersInNameOrder) {
  IsolatedMachine machine;
  PublicAccess off = sample();
  off.Enabled = false;
  ASSERT_TRUE(savePublicAccess("zeta", sample()));
  ASSERT_TRUE(savePublicAccess("alpha", sample()));
  ASSERT_TRUE(savePublicAccess("mid", off));
  std::filesystem::create_directories(machine.instancesRoot() + "/bare");
  EXPECT_EQ(enabledTunnelServers(), (std::vector<std::string>{"alpha", "zeta"}));

  machine.set("KESSIMBAR_INSTANCES_ROOT", machine / "missing");
  EXPECT_TRUE(enabledTunnelServers().empty());
}

}  // namespace
}  // namespace kessimbar::manager
