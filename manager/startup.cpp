/*
 * Lets a role run only after the self-test has passed, and turns the outcome into an exit status.
 */
#include "manager/startup.hpp"

#include "manager/cli/dispatch.hpp"
#include "manager/vault/crypto.hpp"

namespace kessimbar::manager {

int runManagerProcess(const cli::Args& args, cli::CliIO& io, const StartupSteps& steps) {
  // An empty selfTest step means the real one, not that the test is skipped.
  common::Status selfTest = steps.selfTest ? steps.selfTest() : vault::cryptoSelfTest();
  if (!selfTest) {
    io.err << selfTest.error().message() << '\n';
    io.err.flush();
    return 2;
  }
  if (cli::isDaemonInvocation(args)) {
    if (steps.daemon) return steps.daemon(io);
    io.err << "kessimbar-manager: the manager daemon is not available in this build\n";
    return 1;
  }
  return cli::dispatch(args, io);
}

}  // namespace kessimbar::manager
