// The start-up of every kessimbar-manager process, before its role runs.
//
// In order: the console step (nothing to do on this platform: the process already writes to
// the terminal it was started from), the cryptographic self-test of the vault primitives,
// then the role: the daemon when there is no argument, otherwise the command dispatch. A
// failed self-test writes its one message to the error stream and yields status 2 before any
// role runs, so neither the daemon nor a command produces any output.
//
// The steps are parameters so tests can run the start-up in-process with a failing self-test
// or a stand-in daemon; the program passes the real ones.
#pragma once

#include <functional>

#include "common/error.hpp"
#include "manager/cli_io.hpp"

namespace kessimbar::manager {

struct StartupSteps {
  // The self-test; the default is the vault primitives' cryptoSelfTest.
  std::function<common::Status()> selfTest;
  // The daemon role; when empty, a start without arguments reports that no daemon is built.
  std::function<int(cli::CliIO&)> daemon;
};

// Runs the start-up and the selected role; returns the process's exit status.
int runManagerProcess(const cli::Args& args, cli::CliIO& io, const StartupSteps& steps = {});

}  // namespace kessimbar::manager
