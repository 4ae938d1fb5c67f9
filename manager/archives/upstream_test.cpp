#include "manager/archives/upstream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "common/files.hpp"
#include "common/gotext.hpp"
#include "common/paths.hpp"
#include "manager/secrets/secrets.hpp"
#include "platform/process.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/test_env.hpp"

namespace kessimbar::manager {
namespace KESSIMBAR_TEST_FILE_NS {

namespace fs = std::filesystem;
using testing::IsolatedMachine;
using testing::runTestGit;

std::string trim(const std::string& s) { return common::trimSpace(s); }

class UpstreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    machine.set("KESSIMBAR_MASTER_KEY", std::string(64, 'c'));
    upstream = machine / "up.git";
    runTestGit(machine.path(), {"init", "--quiet", "--bare", "-b", "main", upstream});
    work = machine / "work";
    fs::create_directories(work);
    testing::writeText(work + "/a.txt", "one");
    testing::makeGitRepo(work);
    runTestGit(work, {"push", "--quiet", upstream, "HEAD:refs/heads/main"});
    testing::writeText(work + "/a.txt", "two");
    runTestGit(work, {"commit", "--quiet", "-am", "two"});
    auto created = createArchive("demo");
    ASSERT_TRUE(created);
    archive = *created;
    ArchiveMeta mirror;
    mirror.role = "mirror";
    mirror.createdAt = "2026-03-01T09:30:00Z";
    ASSERT_TRUE(writeArchiveMeta(archive, mirror));
    runTestGit(work, {"push", "--quiet", archive, "HEAD:refs/heads/main"});
  }

  // A git on PATH that logs its arguments and its environment (a line "== <args>" and then one
  // line per variable) and runs the real git; `beforePush` runs first when the command is a
  // push.
  void wrapGit(const std::string& beforePush = "") {
    const std::string bin = machine / "bin";
    fs::create_directories(bin);
    testing::writeExecutable(bin + "/git", "#!/bin/sh\necho \"$*\" >> '" + gitLog() +
                                               "'\n{ echo \"== $*\"; env; } >> '" + gitEnvLog() +
                                               "'\nif [ \"$1\" = push ]; then :; " + beforePush +
                                               "\nfi\nexec /usr/bin/git \"$@\"\n");
    machine.set("PATH", bin + ":/usr/bin:/bin");
  }
  std::string gitLog() { return machine / "git.log"; }
  std::string gitEnvLog() { return machine / "git-env.log"; }
  // The environment of each git call the wrapper saw: its arguments, then its variables.
  std::vector<std::pair<std::string, std::set<std::string>>> gitCalls() {
    std::vector<std::pair<std::string, std::set<std::string>>> calls;
    std::istringstream in(common::readFile(gitEnvLog()).value_or(""));
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("== ")) {
        calls.emplace_back(line.substr(3), std::set<std::string>{});
      } else if (!calls.empty()) {
        calls.back().second.insert(line);
      }
    }
    return calls;
  }
  std::string rev(const std::string& repo, const std::string& ref) {
    return trim(runTestGit(repo, {"rev-parse", ref}));
  }
  std::vector<std::string> askpassFiles() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(machine / "tmp")) {
      if (e.path().filename().string().starts_with("kess-askpass-")) out.push_back(e.path());
    }
    return out;
  }

  IsolatedMachine machine;
  std::string upstream, work, archive;
};

TEST_F(UpstreamTest, SetPublishAndStatus) {
  EXPECT_EQ(setArchiveUpstream(archive, upstream, "", "", "").error().message(),
            "flagBranch is required (callers default it to kessimbar/<nickname>)");
  auto meta = setArchiveUpstream(archive, upstream, "kessimbar/flag", "", "");
  ASSERT_TRUE(meta) << meta.error().message();
  EXPECT_EQ(meta->role, "synthetic-origin");
  EXPECT_EQ(meta->createdAt, "2026-03-01T09:30:00Z");  // a mirror's time is kept
  EXPECT_EQ(readArchiveMeta(archive).upstream->flagBranch, "kessimbar/flag");

  auto before = upstreamStatus(archive);
  ASSERT_TRUE(before) << before.error().message();
  EXPECT_EQ((*before)["flagTip"], std::string());
  EXPECT_EQ((*before)["flagCurrent"], false);
  EXPECT_EQ((*before)["behindUpstream"], 0);
  EXPECT_EQ((*before)["aheadOfUpstream"], 1);

  ASSERT_TRUE(publishFlagBranch(archive));  // the flag branch does not exist yet
  EXPECT_EQ(rev(upstream, "refs/heads/kessimbar/flag"), rev(archive, "main"));

  auto after = upstreamStatus(archive);
  ASSERT_TRUE(after);
  std::vector<std::string> keys;
  for (const auto& [k, v] : after->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"aheadOfUpstream", "behindUpstream", "flagBranch",
                                            "flagCurrent", "flagTip", "main", "role",
                                            "upstreamMain"}));
  EXPECT_EQ((*after)["flagCurrent"], true);
  EXPECT_EQ((*after)["main"], rev(archive, "main"));

  // A flag branch missing upstream: one fetch fails, the report keeps the last fetched tip.
  ASSERT_TRUE(setArchiveUpstream(archive, upstream, "kessimbar/other", "", ""));
  auto partial = upstreamStatus(archive);
  ASSERT_TRUE(partial) << partial.error().message();
  EXPECT_EQ((*partial)["flagTip"], rev(archive, "main"));
  EXPECT_EQ((*partial)["behindUpstream"], 0);

  ASSERT_TRUE(setArchiveUpstream(archive, machine / "missing.git", "kessimbar/flag", "", ""));
  auto unreachable = upstreamStatus(archive);
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().message().starts_with("upstream unreachable: git [fetch"))
      << unreachable.error().message();
}

TEST_F(UpstreamTest, AFlagBranchMovedBetweenFetchAndPushIsNotOverwritten) {
  ASSERT_TRUE(setArchiveUpstream(archive, upstream, "kessimbar/flag", "", ""));
  ASSERT_TRUE(publishFlagBranch(archive));
  const std::string someoneElse = rev(upstream, "main");
  wrapGit("/usr/bin/git --git-dir='" + upstream + "' update-ref refs/heads/kessimbar/flag " +
          someoneElse);
  auto st = publishFlagBranch(archive);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("stale info"), std::string::npos) << st.error().message();
  EXPECT_EQ(rev(upstream, "refs/heads/kessimbar/flag"), someoneElse);
}

TEST_F(UpstreamTest, AnOriginPublishesNothing) {
  ArchiveMeta origin;
  ASSERT_TRUE(writeArchiveMeta(archive, origin));
  wrapGit();
  EXPECT_TRUE(publishFlagBranch(archive));
  auto st = upstreamStatus(archive);
  ASSERT_TRUE(st);
  EXPECT_EQ(common::json::compact(*st), R"({"role":"origin"})");
  EXPECT_FALSE(fs::exists(gitLog()));
}

TEST_F(UpstreamTest, CredentialSecrets) {
  ASSERT_TRUE(setArchiveUpstream(archive, upstream, "kessimbar/flag", "", "pw"));
  EXPECT_EQ(publishFlagBranch(archive).error().message(),
            R"(upstream credential secret "pw": no secret "pw" for _manager)");
  EXPECT_EQ(upstreamStatus(archive).error().message(), R"(no secret "pw" for _manager)");

  // With the secret, git gets an askpass script that is gone afterwards.
  ASSERT_TRUE(setSecret(kManagerSecretStore, "pw", "a\\b c"));
  wrapGit();
  ASSERT_TRUE(publishFlagBranch(archive));
  ASSERT_TRUE(upstreamStatus(archive));
  EXPECT_TRUE(askpassFiles().empty());

  // Every git that reaches the upstream (publish: fetch and push; status: two fetches) gets the
  // askpass script, the password for it, no terminal prompt and only the network transports;
  // the local commands get none of them.
  std::vector<std::string> remote;
  for (const auto& [args, env] : gitCalls()) {
    const bool reachesUpstream = args.starts_with("fetch upstream") || args.starts_with("push");
    auto askpass = std::find_if(env.begin(), env.end(),
                                [](const std::string& e) { return e.starts_with("GIT_ASKPASS="); });
    if (!reachesUpstream) {
      EXPECT_FALSE(env.contains("KESSIMBAR_GIT_PW=a\\b c")) << args;
      EXPECT_EQ(askpass, env.end()) << args;
      continue;
    }
    remote.push_back(args.substr(0, args.find(' ')));
    EXPECT_TRUE(env.contains("KESSIMBAR_GIT_PW=a\\b c")) << args;
    EXPECT_TRUE(env.contains("GIT_TERMINAL_PROMPT=0")) << args;
    EXPECT_TRUE(env.contains("GIT_ALLOW_PROTOCOL=https:http:ssh:git:file")) << args;
    ASSERT_NE(askpass, env.end()) << args;
    EXPECT_TRUE(common::pathBase(askpass->substr(12)).starts_with("kess-askpass-")) << *askpass;
  }
  EXPECT_EQ(remote, (std::vector<std::string>{"fetch", "push", "fetch", "fetch"}));
}

TEST_F(UpstreamTest, AskpassScriptPrintsTheSecretVerbatim) {
  auto path = writeAskpassScript();
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_TRUE(common::pathBase(*path).starts_with("kess-askpass-"));
  EXPECT_TRUE(path->ends_with(".sh"));
  EXPECT_EQ(path->substr(0, path->rfind('/')), machine / "tmp");
  EXPECT_EQ(*common::readFile(*path), "#!/bin/sh\nprintf '%s\\n' \"$KESSIMBAR_GIT_PW\"\n");
  EXPECT_EQ(testing::fileMode(*path), 0700u);
  platform::SpawnOptions o;
  o.program = *path;
  o.env = std::vector<std::string>{"KESSIMBAR_GIT_PW=-n \\t\\\\x %s"};
  auto run = platform::runCapture(o);
  ASSERT_TRUE(run && run->status.success());
  EXPECT_EQ(run->out, "-n \\t\\\\x %s\n");
  fs::remove(*path);
}

TEST(UpstreamRulesTest, URLsAndRedaction) {
  struct UrlCase {
    std::string url;
    bool loopback;
    bool ok;
  };
  for (const auto& c : std::vector<UrlCase>{
           {"https://example.com/a.git", false, true},
           {"ssh://git@example.com/a.git", false, true},
           {"git@example.com:team/a.git", false, true},
           {"git://example.com/a", false, true},
           {"/srv/repos/a.git", false, false},
           {"file:///srv/a.git", false, false},
           {"ext::sh -c touch% /tmp/x", false, false},
           {"C:/repos", false, false},
           {"/srv/repos/a.git", true, true},
           {"--upload-pack=touch /tmp/x", true, false},
           {"-u", false, false},
       }) {
    EXPECT_EQ(!checkUpstreamURL(c.url, c.loopback).has_value(), c.ok) << c.url;
  }
  EXPECT_EQ(redactURLCredentials("fatal: https://u:tok@h.example/x and ssh://git@h/y https://h/z"),
            "fatal: https://u:xxxxx@h.example/x and ssh://xxxxx@h/y https://h/z");
}

}  // namespace
}  // namespace kessimbar::manager
