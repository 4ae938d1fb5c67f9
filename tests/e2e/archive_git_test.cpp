// Hosted archives through the real daemon: created with the command, pushed to and cloned with
// the real git over /git/, refused to another host without an enrolled key, served to an
// enrolled key only after its rights are granted, published to an upstream after a push, and a
// broken rights file that stops the start.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "common/gotext.hpp"
#include "tests/e2e/daemon_harness.hpp"
#include "tests/support/test_cert.hpp"

namespace kessimbar::e2e {
namespace KESSIMBAR_TEST_FILE_NS {

class ArchiveGitTest : public RealDaemonTest {
 protected:
  // The installed git, never prompting, with the machine's configuration switched off.
  // With `identity` (a folder holding cert.pem and key.pem) git presents that certificate.
  std::pair<int, std::string> git(const std::string& dir, std::vector<std::string> args,
                                  const std::string& identity = {}) {
    platform::SpawnOptions o;
    o.program = "git";
    o.args = {"-c", "http.sslVerify=false", "-c", "user.name=T", "-c", "user.email=t@t.invalid"};
    if (!identity.empty()) {
      o.args.insert(o.args.end(), {"-c", "http.sslCert=" + identity + "/cert.pem", "-c",
                                   "http.sslKey=" + identity + "/key.pem"});
    }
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

std::string jsonString(const std::string& body, const std::string& key) {
  const std::string marker = "\"" + key + "\":\"";
  auto at = body.find(marker);
  if (at == std::string::npos) return "";
  at += marker.size();
  return body.substr(at, body.find('"', at) - at);
}

TEST_F(ArchiveGitTest, AnEnrolledKeyIsServedByItsRightsAndAPushPublishesUpstream) {
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  ASSERT_EQ(cli({"archive", "create", "demo"}).first, 0);
  const std::string work = tmp / "work";
  fs::create_directories(work);
  testing::writeText(work + "/toolbox.json", R"({"id":"demo"})");
  ASSERT_EQ(git(work, {"init", "-q", "-b", "main"}).first, 0);
  ASSERT_EQ(git(work, {"add", "-A"}).first, 0);
  ASSERT_EQ(git(work, {"commit", "-q", "-m", "one"}).first, 0);
  ASSERT_EQ(git(work, {"push", "-q", kApi + std::string("/git/demo"), "main"}).first, 0);

  // A client identity enrolled from another address of this host with a pairing code.
  auto [added, addOut] = runTool("ip", {"addr", "add", "10.213.1.2/32", "dev", "lo"});
  ASSERT_EQ(added, 0) << addOut;
  const std::string remote = "https://10.213.1.2:41250";
  const std::string identity = tmp / "identity";
  fs::create_directories(identity);
  const auto cert = testing::makeTestCert("archive client");
  testing::writeText(identity + "/cert.pem", cert.certPem);
  testing::writeText(identity + "/key.pem", cert.keyPem);
  auto minted = apiRequest("POST", "/api/pair/new");
  ASSERT_EQ(minted.status, 200) << minted.body;
  auto paired = testing::httpsByNode(
      "POST", remote + "/api/pair",
      R"({"pairingCode":")" + jsonString(minted.body, "code") + R"(","label":"laptop"})", identity);
  ASSERT_EQ(paired.status, 200) << paired.body;
  EXPECT_EQ(jsonString(paired.body, "fingerprint"), cert.fingerprint);

  // Enrolled but holding no right on the archive: refused (403, not 401).
  const std::string url = remote + "/git/demo";
  auto [noRight, noRightOut] = git(tmp.path(), {"clone", "-q", url, tmp / "c1"}, identity);
  EXPECT_NE(noRight, 0);
  EXPECT_NE(noRightOut.find("403"), std::string::npos) << noRightOut;
  EXPECT_FALSE(fs::exists(tmp / "c1/toolbox.json"));

  // A read right serves clones and still refuses pushes.
  const std::string prefix = cert.fingerprint.substr(0, 12);
  auto [allowRead, allowReadOut] = cli({"archive", "allow", "demo", "read", prefix});
  ASSERT_EQ(allowRead, 0) << allowReadOut;
  EXPECT_TRUE(allowReadOut.starts_with("allow: read " + prefix + " on demo (")) << allowReadOut;
  auto [cloned, clonedOut] = git(tmp.path(), {"clone", "-q", url, tmp / "c2"}, identity);
  ASSERT_EQ(cloned, 0) << clonedOut << daemonLog();
  EXPECT_EQ(readText(tmp / "c2/toolbox.json"), R"({"id":"demo"})");
  const std::string clone = tmp / "c2";
  testing::writeText(clone + "/notes.txt", "two\n");
  ASSERT_EQ(git(clone, {"add", "-A"}).first, 0);
  ASSERT_EQ(git(clone, {"commit", "-q", "-m", "two"}).first, 0);
  auto [readOnlyPush, readOnlyPushOut] = git(clone, {"push", "-q", "origin", "main"}, identity);
  EXPECT_NE(readOnlyPush, 0);
  EXPECT_NE(readOnlyPushOut.find("403"), std::string::npos) << readOnlyPushOut;

  // A local upstream (this caller is on loopback, so a path is allowed): the archive becomes a
  // synthetic origin and its main is published to the flag branch at once.
  const std::string upstream = tmp / "upstream.git";
  ASSERT_EQ(git(tmp.path(), {"init", "-q", "--bare", "-b", "main", upstream}).first, 0);
  auto linked = apiRequest("POST", "/api/archives/demo/upstream",
                           R"({"url":")" + upstream + R"(","flagBranch":"kessimbar/e2e"})");
  ASSERT_EQ(linked.status, 200) << linked.body;
  EXPECT_NE(linked.body.find("\"published\":true"), std::string::npos) << linked.body;
  EXPECT_NE(linked.body.find("\"role\":\"synthetic-origin\""), std::string::npos);

  // With the push right the remote push lands, and the publish after it moves the flag branch.
  auto [allowPush, allowPushOut] = cli({"archive", "allow", "demo", "push", prefix});
  ASSERT_EQ(allowPush, 0) << allowPushOut;
  auto [pushed, pushedOut] = git(clone, {"push", "-q", "origin", "main"}, identity);
  ASSERT_EQ(pushed, 0) << pushedOut << daemonLog();
  const std::string head = common::trimSpace(git(clone, {"rev-parse", "HEAD"}).second);
  EXPECT_TRUE(testing::eventually(
      [&] {
        auto [rc, out] = git(upstream, {"rev-parse", "-q", "--verify", "refs/heads/kessimbar/e2e"});
        return rc == 0 && common::trimSpace(out) == head;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(100)))
      << daemonLog();

  auto [rights, rightsOut] = cli({"archive", "rights", "demo"});
  EXPECT_EQ(rights, 0);
  EXPECT_NE(rightsOut.find("read  " + prefix), std::string::npos) << rightsOut;
  EXPECT_NE(rightsOut.find("push  " + prefix), std::string::npos) << rightsOut;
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
