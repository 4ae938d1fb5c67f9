// kessimbar-manager: with no argument the manager daemon, with a command word one command.
// Every start first runs the vault primitives' self-test (see manager/startup.hpp).
#include <iostream>
#include <string>
#include <vector>

#include "manager/daemon.hpp"
#include "manager/startup.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"

int main(int argc, char** argv) {
  using namespace kessimbar;
  // The path this program was started from, kept for registering and starting it again.
  if (argc > 0) platform::rememberStartPath(argv[0]);
  platform::ignoreSigpipe();

  std::vector<std::string> args(argv + 1, argv + argc);
  manager::cli::CliIO io{std::cin, std::cout, std::cerr};
  manager::StartupSteps steps;
  steps.daemon = manager::daemonMain;
  int status = manager::runManagerProcess(args, io, steps);
  std::cout.flush();
  std::cerr.flush();
  return status;
}
