// kessimbar-manager: with no argument the manager daemon, with a command word one command.
#include <iostream>
#include <string>
#include <vector>

#include "manager/cli/dispatch.hpp"
#include "platform/process.hpp"

int main(int argc, char** argv) {
  using namespace kessimbar;
  platform::ignoreSigpipe();

  std::vector<std::string> args(argv + 1, argv + argc);
  manager::cli::CliIO io{std::cin, std::cout, std::cerr};
  if (manager::cli::isDaemonInvocation(args)) {
    std::cerr << "kessimbar-manager: the manager daemon is not available in this build\n";
    return 1;
  }
  int status = manager::cli::dispatch(args, io);
  std::cout.flush();
  std::cerr.flush();
  return status;
}
