// The built desktop program makes its identity on the first start and keeps it afterwards.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "desktop/tests/x_support.hpp"
#include "platform/process.hpp"
#include "tests/support/test_env.hpp"

namespace kessimbar::desktop {
namespace KESSIMBAR_TEST_FILE_NS {

using namespace testsupport;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Starts the program, waits for its window, ends it.
void runOnce() {
  kessimbar::testing::TempDir alone;
  platform::SpawnOptions o;
  o.program = desktopProgramAlone(alone.path());
  o.err = platform::Stdio::inherit();
  auto child = platform::spawn(o);
  ASSERT_TRUE(child) << child.error().message();
  ASSERT_TRUE(runUntil([&] {
    return !x("xdotool", {"search", "--onlyvisible", "--name", "^Kessimbar Manager$"}).empty();
  }));
  (void)child->kill();
  (void)child->wait();
}

TEST(Program, DesktopCreatesItsIdentityThenKeepsIt) {
  const char* data = std::getenv("XDG_DATA_HOME");
  ASSERT_NE(data, nullptr);
  const std::string dir = std::string(data) + "/app.kessimbar.manager.desktop";
  std::filesystem::remove_all(dir);

  runOnce();
  const std::string cert = slurp(dir + "/identity-cert.pem");
  const std::string key = slurp(dir + "/identity-key.pem");
  ASSERT_TRUE(cert.starts_with("-----BEGIN CERTIFICATE-----\r\n")) << cert;
  ASSERT_TRUE(key.starts_with("-----BEGIN PRIVATE KEY-----\r\n"));
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(dir + "/identity-key.pem"), 0600u);

  runOnce();
  EXPECT_EQ(slurp(dir + "/identity-cert.pem"), cert);
  EXPECT_EQ(slurp(dir + "/identity-key.pem"), key);
}

}  // namespace
}  // namespace kessimbar::desktop
