#include "manager/secrets/secrets_cli.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <sstream>
#include <string>

#include "common/files.hpp"
#include "manager/secrets/secrets.hpp"
#include "tests/support/test_env.hpp"

namespace kessimbar::manager {
namespace KESSIMBAR_TEST_FILE_NS {

class SecretCliTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  testing::ScopedEnv rootEnv{"KESSIMBAR_INSTANCES_ROOT", tmp / "root"};
  testing::ScopedEnv pdEnv{"ProgramData", tmp / "programdata"};
  testing::ScopedEnv homeEnv{"HOME", tmp.path()};
  testing::ScopedEnv keyEnv{"KESSIMBAR_MASTER_KEY", std::string(64, 'c')};
  testing::ScopedEnv valueEnv{"KESSIMBAR_SECRET_VALUE", std::nullopt};

  struct Run {
    int code;
    std::string out, err;
  };
  Run secret(const cli::Args& args, const std::string& input = "") {
    std::istringstream in(input);
    std::ostringstream out, err;
    cli::CliIO io{in, out, err};
    int code = runSecretCLI(args, io);
    return {code, out.str(), err.str()};
  }
};

TEST_F(SecretCliTest, UsageErrors) {
  struct Case {
    cli::Args args;
    std::string err;
  } cases[] = {
      {{}, "usage: kessimbar-manager secret <set|get|rm|list> <serverId> [name]\n"},
      {{"get"}, "usage: kessimbar-manager secret <set|get|rm|list> <serverId> [name]\n"},
      {{"get", "srv"}, "secret get: need <name>\n"},
      {{"set", "srv"}, "secret set: need <name>\n"},
      {{"rm", "srv"}, "secret rm: need <name>\n"},
      {{"show", "srv", "x"}, "secret: unknown action \"show\" (set|get|rm|list)\n"},
      {{"set", "srv", "x"},
       "secret set: empty value (use $KESSIMBAR_SECRET_VALUE, a pipe, or the prompt)\n"},
  };
  for (const auto& c : cases) {
    Run r = secret(c.args, " \n\t");
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(common::exists(tmp / "root"));
}

TEST_F(SecretCliTest, SetGetRmListRoundTrip) {
  // A listing of a store without a file is empty and succeeds.
  Run r = secret({"list", "srv"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");

  // Piped values are trimmed; the environment value is taken verbatim.
  r = secret({"set", "srv", "PIPED"}, "  piped value \n");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "stored PIPED for srv\n");
  {
    testing::ScopedEnv value{"KESSIMBAR_SECRET_VALUE", "  spaced  "};
    r = secret({"set", "srv", "ENV"}, "ignored");
    EXPECT_EQ(r.code, 0);
  }
  EXPECT_EQ(getSecret("srv", "PIPED").value(), "piped value");
  EXPECT_EQ(getSecret("srv", "ENV").value(), "  spaced  ");

  r = secret({"get", "srv", "ENV"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "  spaced  \n");
  r = secret({"list", "srv"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "ENV\nPIPED\n");

  r = secret({"rm", "srv", "ENV"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  r = secret({"get", "srv", "ENV"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "secret get: no secret \"ENV\" for srv\n");
  r = secret({"get", "srv", "x"});
  EXPECT_EQ(r.err, "secret get: no secret \"x\" for srv\n");

  // Failures of the store come out with the action's prefix.
  r = secret({"set", "../up", "x"}, "v");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "secret set: invalid store id\n");
  r = secret({"rm", "a/b", "x"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "secret rm: invalid store id\n");
}

// Reads from the pty master until `want` appears or the other side is gone; what was read.
std::string readUntil(int master, std::string_view want) {
  std::string seen;
  char buf[256];
  while (want.empty() || seen.find(want) == std::string::npos) {
    pollfd pfd{master, POLLIN, 0};
    if (::poll(&pfd, 1, 30000) <= 0) break;  // a hung child fails the test instead of blocking it
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  return seen;
}

TEST_F(SecretCliTest, TerminalPromptDoesNotEcho) {
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::ostringstream err;
    cli::CliIO io{std::cin, std::cout, err};
    int code = runSecretCLI({"set", "srv", "TOK"}, io);
    std::cout.flush();
    ::_exit(code);
  }
  std::string seen = readUntil(master, "Value for TOK: ");
  ASSERT_NE(seen.find("Value for TOK: "), std::string::npos) << seen;
  const std::string typed = "  hunter2  \n";
  ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  std::string after = readUntil(master, "");
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(master);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(after.find("hunter2"), std::string::npos) << after;
  EXPECT_NE(after.find("stored TOK for srv"), std::string::npos) << after;
  EXPECT_EQ(getSecret("srv", "TOK").value(), "hunter2");
}

}  // namespace
}  // namespace kessimbar::manager
