/*
 * Runs the whole start-up in-process on string streams, so the exit status and both outputs can be
 * compared exactly. Self-test and daemon are replaced by lambdas where a test needs a given
 * outcome; the version test keeps the real self-test.
 */
#include "manager/startup.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "tests/support/test_env.hpp"

namespace kessimbar::manager {
namespace KESSIMBAR_TEST_FILE_NS {

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

Outcome start(const cli::Args& args, const StartupSteps& steps) {
  std::istringstream in;
  std::ostringstream out, err;
  cli::CliIO io{in, out, err};
  int status = runManagerProcess(args, io, steps);
  return {status, out.str(), err.str()};
}

TEST(StartupTest, VersionRunsAfterTheRealSelfTest) {
  Outcome r = start({"version"}, {});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "0.7.7\n");
  EXPECT_EQ(r.err, "");
}

TEST(StartupTest, FailedSelfTestStopsEveryRole) {
  bool daemonRan = false;
  StartupSteps steps;
  steps.selfTest = [] {
    return common::Status(
        common::fail("crypto self-test: derive: argon2id: Memory allocation error"));
  };
  // Leaves two traces, the flag and the output, so a daemon that ran despite the failed self-test
  // cannot go unnoticed.
  steps.daemon = [&](cli::CliIO& io) {
    daemonRan = true;
    io.out << "daemon\n";
    return 0;
  };
  // Covers commands, an unknown word and the empty arguments that would select the daemon.
  for (cli::Args args : {cli::Args{"version"}, cli::Args{"help"}, cli::Args{"test-mount"},
                         cli::Args{"no-such-word"}, cli::Args{}}) {
    Outcome r = start(args, steps);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "crypto self-test: derive: argon2id: Memory allocation error\n");
  }
  EXPECT_FALSE(daemonRan);
}

TEST(StartupTest, NoArgumentsSelectsTheDaemon) {
  StartupSteps steps;
  // A default-constructed Status means success.
  steps.selfTest = [] { return common::Status(); };
  steps.daemon = [](cli::CliIO& io) {
    io.out << "daemon\n";
    return 0;
  };
  Outcome r = start({}, steps);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "daemon\n");
}

}  // namespace
}  // namespace kessimbar::manager
