#include "manager/roots/bundle.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "manager/roots/roots.hpp"
#include "platform/folders.hpp"
#include "tests/support/test_env.hpp"

namespace kessimbar::manager {
namespace KESSIMBAR_TEST_FILE_NS {

using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;

std::string cwd() { return fs::current_path().string(); }

TEST(InstancesRootTest, FollowsTheVariablesInOrder) {
  TempDir home;
  ScopedEnv h("HOME", home.path());
  ScopedEnv x("XDG_DATA_HOME", std::nullopt);
  ScopedEnv a("APPDATA", std::nullopt);
  {
    ScopedEnv r("KESSIMBAR_INSTANCES_ROOT", "rel/root");
    EXPECT_EQ(resolveInstancesRoot().value(), cwd() + "/rel/root");
  }
  ScopedEnv r("KESSIMBAR_INSTANCES_ROOT", "");  // empty counts as unset
  EXPECT_EQ(resolveInstancesRoot().value(), home.path() + "/.local/share/Kessimbar");
  {
    ScopedEnv xd("XDG_DATA_HOME", "/data/xdg");
    EXPECT_EQ(resolveInstancesRoot().value(), "/data/xdg/Kessimbar");
    ScopedEnv ad("APPDATA", "/data/roaming/");
    EXPECT_EQ(resolveInstancesRoot().value(), "/data/roaming/Kessimbar");
  }
}

TEST(InstancesRootTest, MissingHomeFailsEvenWithAppData) {
  ScopedEnv r("KESSIMBAR_INSTANCES_ROOT", std::nullopt);
  ScopedEnv a("APPDATA", "/data/roaming");
  ScopedEnv h("HOME", std::nullopt);
  EXPECT_FALSE(resolveInstancesRoot().has_value());
  ScopedEnv r2("KESSIMBAR_INSTANCES_ROOT", "/explicit");
  EXPECT_EQ(resolveInstancesRoot().value(), "/explicit");
}

TEST(BundleTest, TarballAndToolboxesNeedTheRightKindOfEntry) {
  TempDir bundle;
  ScopedEnv b("KESSIMBAR_BUNDLE_DIR", bundle.path());
  EXPECT_EQ(resolveBundleDir(), bundle.path());
  EXPECT_EQ(bundledServerTarball(), "");
  EXPECT_EQ(bundledToolboxesRoot(), "");

  fs::create_directory(bundle / "server.tar.gz");  // a folder is no tarball
  std::ofstream(bundle / "toolboxes") << "file";   // a file is no toolboxes folder
  EXPECT_EQ(bundledServerTarball(), "");
  EXPECT_EQ(bundledToolboxesRoot(), "");

  fs::remove(bundle / "server.tar.gz");
  fs::remove(bundle / "toolboxes");
  std::ofstream(bundle / "server.tar.gz") << "x";
  fs::create_directories(bundle / "toolboxes/demo");
  EXPECT_EQ(bundledServerTarball(), bundle / "server.tar.gz");
  EXPECT_EQ(bundledToolboxesRoot(), bundle / "toolboxes");

  EXPECT_FALSE(isBundledToolbox(bundle / "toolboxes"));
  EXPECT_FALSE(isBundledToolbox(bundle / "toolboxes/"));
  EXPECT_TRUE(isBundledToolbox(bundle / "toolboxes/demo"));
  EXPECT_TRUE(isBundledToolbox(bundle / "toolboxes/./demo/"));
  EXPECT_FALSE(isBundledToolbox(bundle / "toolboxes2/demo"));
  EXPECT_FALSE(isBundledToolbox(bundle / "toolboxes/../other"));
}

TEST(BundleTest, DefaultsBesideTheExecutable) {
  ScopedEnv b("KESSIMBAR_BUNDLE_DIR", std::nullopt);
  EXPECT_EQ(resolveBundleDir(), platform::executableDir() + "/bundle");
}

TEST(RootsTest, ToolboxesRootRules) {
  TempDir bundle;
  ScopedEnv b("KESSIMBAR_BUNDLE_DIR", bundle.path());
  {
    ScopedEnv t("TOOLBOXES_ROOT", "some/boxes");
    EXPECT_EQ(resolveToolboxesRoot(), cwd() + "/some/boxes");
  }
  ScopedEnv t("TOOLBOXES_ROOT", std::nullopt);
  const std::string dev =
      fs::path(platform::executableDir()).parent_path().parent_path().string() + "/toolboxes";
  if (fs::exists(dev)) GTEST_SKIP() << "a development toolboxes folder exists at " << dev;
  EXPECT_EQ(resolveToolboxesRoot(), dev);  // neither exists: the development path anyway
  fs::create_directory(bundle / "toolboxes");
  EXPECT_EQ(resolveToolboxesRoot(), bundle / "toolboxes");
}

TEST(RootsTest, ServerSourceRules) {
  TempDir bundle;
  ScopedEnv b("KESSIMBAR_BUNDLE_DIR", bundle.path());
  {
    ScopedEnv s("KESSIMBAR_SERVER_SOURCE", "src/server.tar.gz");
    EXPECT_EQ(resolveServerSource(), cwd() + "/src/server.tar.gz");
  }
  ScopedEnv s("KESSIMBAR_SERVER_SOURCE", std::nullopt);
  EXPECT_EQ(resolveServerSource(),
            fs::path(platform::executableDir()).parent_path().parent_path().string() + "/server");
  std::ofstream(bundle / "server.tar.gz") << "x";
  EXPECT_EQ(resolveServerSource(), bundle / "server.tar.gz");
}

}  // namespace
}  // namespace kessimbar::manager
