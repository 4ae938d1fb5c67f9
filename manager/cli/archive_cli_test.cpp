#include "manager/cli/archive_cli.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/crypto.hpp"
#include "common/words/nickname.hpp"
#include "manager/cli/cli_test_support.hpp"

namespace kessimbar::manager::cli {
namespace KESSIMBAR_TEST_FILE_NS {

using testsupport::CmdRun;

// The daemon's API with this build's handlers, an archive-rights store and one enrolled key.
class ArchiveCLITest : public testsupport::LoopbackApiTest {
 protected:
  void SetUp() override {
    ctx.keys = std::make_shared<AuthorizedKeys>(machine.instancesRoot() + "/authorized-keys.json");
    ctx.archiveRights =
        std::make_shared<ArchiveRights>(machine.instancesRoot() + "/archive-rights.json");
    ASSERT_NO_FATAL_FAILURE(startApi());
    key = common::sha256Hex("archive cli key");
    ASSERT_TRUE(ctx.keys->Enroll(key, "laptop", "client"));
  }

  CmdRun run(Args args, const DaemonClientOptions* opts = nullptr) {
    return testsupport::runCmd(
        [&](CliIO& io) { return runArchiveCLIWith(args, io, opts ? *opts : options); });
  }

  std::string key;
};

TEST_F(ArchiveCLITest, NoDaemonComesBeforeEverything) {
  DaemonClientOptions none;
  none.ports = {static_cast<std::uint16_t>(testing::freeTcpPort())};
  for (Args args : {Args{"bogus"}, Args{}, Args{"create"}}) {
    auto r = run(args, &none);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, fmt::format("archive: no running manager on apiPorts [{}]\n", none.ports[0]));
  }
}

TEST_F(ArchiveCLITest, UsageErrors) {
  const std::string setUsage =
      "usage: kessimbar-manager archive {} <toolboxId> read|push <key-fingerprint-prefix>\n";
  const std::vector<std::pair<Args, std::string>> cases = {
      {{"create"}, "usage: kessimbar-manager archive create <toolboxId>\n"},
      {{"delete", "a", "b"}, "usage: kessimbar-manager archive delete <toolboxId>\n"},
      {{"rights"}, "usage: kessimbar-manager archive rights <toolboxId>\n"},
      {{"allow", "demo", "read"}, fmt::format(fmt::runtime(setUsage), "allow")},
      {{"deny", "demo", "write", "abcdefabcdef"}, fmt::format(fmt::runtime(setUsage), "deny")},
      {{"upstream", "demo"},
       "usage: kessimbar-manager archive create|list|delete|rights|allow|deny\n"},
  };
  for (const auto& [args, text] : cases) {
    auto r = run(args);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_EQ(r.err, text) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
  }
}

TEST_F(ArchiveCLITest, EveryVerbAgainstTheDaemon) {
  auto empty = run({});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out,
            "No hosted archives. `archive create <toolboxId>` then `git push` a checkout at "
            "/git/<toolboxId>.\n");

  auto created = run({"create", "demo"});
  EXPECT_EQ(created.status, 0) << created.err;
  EXPECT_EQ(created.out, fmt::format("Created. Seed it from a checkout:\n"
                                     "  git remote add origin https://127.0.0.1:{}/git/demo\n"
                                     "  git push origin main\n",
                                     options.ports[0]));
  EXPECT_EQ(run({"list", "ignored"}).out, "demo  /git/demo\n");
  EXPECT_EQ(run({"rights", "demo"}).out,
            "No rights granted — only this machine (loopback) can read/push.\n");

  const std::string nick = common::words::Nickname(key);
  auto allowed = run({"allow", "demo", "read", key.substr(0, 12)});
  EXPECT_EQ(allowed.status, 0) << allowed.err;
  EXPECT_EQ(allowed.out, "allow: read " + key.substr(0, 12) + " on demo (" + nick + ")\n");
  ASSERT_EQ(run({"allow", "demo", "push", key.substr(0, 14)}).status, 0);
  EXPECT_EQ(run({"rights", "demo"}).out, "RIGHT KEY           NICKNAME\nread  " +
                                             key.substr(0, 12) + "  " + nick + "\npush  " +
                                             key.substr(0, 12) + "  " + nick + "\n");
  auto denied = run({"deny", "demo", "push", key.substr(0, 12)});
  EXPECT_EQ(denied.out, "deny: push " + key.substr(0, 12) + " on demo (" + nick + ")\n");

  auto unknown = run({"allow", "demo", "read", "ffffffffffff"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err,
            "peer: HTTP 404: {\"error\":\"no unique ENROLLED key matches that fingerprint (min 12 "
            "chars) — rights attach to enrolled identities\"}\n");

  auto deleted = run({"delete", "demo"});
  EXPECT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_EQ(deleted.out, "Deleted (repo + its rights).\n");
  auto again = run({"delete", "demo"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "peer: HTTP 404: {\"error\":\"no such archive\"}\n");
  auto escaped = run({"delete", "a/b"});
  EXPECT_EQ(escaped.err, "peer: HTTP 400: {\"error\":\"invalid toolbox id \\\"a/b\\\"\"}\n");
}

}  // namespace
}  // namespace kessimbar::manager::cli
