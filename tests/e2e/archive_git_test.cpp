// Hosted archives through the real daemon: created with the command, pushed to and cloned with
// the real git over /git/, refused to another host without an enrolled key, and a broken rights
// file that stops the start.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "tests/e2e/daemon_harness.hpp"

namespace kessimbar::e2e {
namespace KESSIMBAR_TEST_FILE_NS {

class ArchiveGitTest : public RealDaemonTest {
 protected:
  // The installed git, never prompting, with the machine's configuration switched off.
  std::pair<int, std::string> git(const std::string& dir, std::vector<std::string> args) {
    platform::SpawnOptions o;
    o.program = "git";
    o.args = {"-c", "http.sslVerify=false", "-c", "user.name=T", "-c", "user.email=t@t.invalid"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.workDir = dir;
    o.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + tmp / "home",
                                     "GIT_TERMINAL_PROMPT=0", "GIT_CONFIG_NOSYSTEM=1"};
    auto run = platform::runCombined(o);
    EXPECT_TRUE(run);
    return run ? std::make_pair(run->status.code(), run->out) : std::make_pair(-1, std::string());
  }
};

TEST_F(ArchiveGitTest, PushAndCloneOverSmartHTTP) {
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  auto [created, createdOut] = cli({"archive", "create", "demo"});
  ASSERT_EQ(created, 0) << createdOut;
  EXPECT_NE(createdOut.find("git remote add origin https://127.0.0.1:41250/git/demo"),
            std::string::npos);

  // Over 1 MiB of incompressible content, so git sends the push body chunked.
  const std::string work = tmp / "work";
  fs::create_directories(work);
  std::mt19937 rng(7);
  std::string blob(3 << 20, '\0');
  for (auto& c : blob) c = static_cast<char>(rng());
  testing::writeText(work + "/blob.bin", blob);
  testing::writeText(work + "/toolbox.json", R"({"id":"demo"})");
  ASSERT_EQ(git(work, {"init", "-q", "-b", "main"}).first, 0);
  ASSERT_EQ(git(work, {"add", "-A"}).first, 0);
  ASSERT_EQ(git(work, {"commit", "-q", "-m", "one"}).first, 0);
  auto [pushed, pushOut] =
      git(work, {"push", "https://127.0.0.1:41250/git/demo", "main"});
  ASSERT_EQ(pushed, 0) << pushOut << daemonLog();

  auto [cloned, cloneOut] =
      git(tmp.path(), {"clone", "-q", "https://127.0.0.1:41250/git/demo", tmp / "clone"});
  ASSERT_EQ(cloned, 0) << cloneOut;
  EXPECT_EQ(readText(tmp / "clone/blob.bin"), blob);

  // Another address of this host is not loopback: no certificate, no clone, no push.
  auto [added, addOut] = runTool("ip", {"addr", "add", "10.213.1.1/32", "dev", "lo"});
  ASSERT_EQ(added, 0) << addOut;
  auto [refused, refusedOut] =
      git(tmp.path(), {"clone", "-q", "https://10.213.1.1:41250/git/demo", tmp / "clone2"});
  EXPECT_NE(refused, 0);
  // A 401 makes git ask for credentials, which it may not do here.
  EXPECT_NE(refusedOut.find("terminal prompts disabled"), std::string::npos) << refusedOut;
  auto [pushRefused, pushRefusedOut] =
      git(work, {"push", "https://10.213.1.1:41250/git/demo", "main"});
  EXPECT_NE(pushRefused, 0) << pushRefusedOut;

  auto [listed, listOut] = cli({"archive"});
  EXPECT_EQ(listed, 0);
  EXPECT_EQ(listOut, "demo  /git/demo\n");
  shutDown();
}

TEST_F(ArchiveGitTest, ABrokenRightsFileStopsTheStart) {
  fs::create_directories(tmp.instancesRoot());
  testing::writeText(tmp.instancesRoot() + "/archive-rights.json", "{broken");
  platform::SpawnOptions o;
  o.program = KESSIMBAR_MANAGER_BIN;
  o.err = platform::Stdio::appendTo(tmp / "daemon.err");
  auto child = platform::spawn(o);
  ASSERT_TRUE(child);
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_NE(daemonLog().find("archive rights: "), std::string::npos) << daemonLog();
}

}  // namespace
}  // namespace kessimbar::e2e
