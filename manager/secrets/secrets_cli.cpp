#include "manager/secrets/secrets_cli.hpp"

#include <fmt/format.h>

#include <iostream>
#include <iterator>
#include <string>

#include "common/crypto.hpp"
#include "common/gotext.hpp"
#include "manager/secrets/secrets.hpp"
#include "platform/console.hpp"
#include "platform/folders.hpp"

namespace kessimbar::manager {

namespace {

// Standard input counts as a terminal only when the handler reads the process's own standard
// input and that is a tty (handlers given other streams, as in tests, never prompt).
bool inputIsTerminal(const cli::CliIO& io) {
  return &io.in == &std::cin && platform::stdinIsTerminal();
}

std::string secretValue(const std::string& name, cli::CliIO& io) {
  if (std::string env = platform::getEnv("KESSIMBAR_SECRET_VALUE"); !env.empty()) return env;
  return readSecretInput(fmt::format("Value for {}: ", name), io);
}

}  // namespace

std::string readSecretInput(std::string_view prompt, cli::CliIO& io) {
  if (!inputIsTerminal(io)) {
    std::string all((std::istreambuf_iterator<char>(io.in)), std::istreambuf_iterator<char>());
    std::string value = common::trimSpace(all);
    common::wipe(all);
    return value;
  }
  std::string line;
  {
    // Echo goes off before the prompt shows, so nothing typed after it is echoed.
    platform::EchoOff quiet;
    io.out << prompt << std::flush;
    std::getline(io.in, line);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  io.out << '\n';
  std::string value = common::trimSpace(line);
  common::wipe(line);
  return value;
}

int runSecretCLI(const cli::Args& args, cli::CliIO& io) {
  if (args.size() < 2) {
    io.err << "usage: kessimbar-manager secret <set|get|rm|list> <serverId> [name]\n";
    return 2;
  }
  const std::string& action = args[0];
  const std::string& store = args[1];
  const bool haveName = args.size() >= 3;
  const std::string name = haveName ? args[2] : std::string();

  if (action == "get") {
    if (!haveName) {
      io.err << "secret get: need <name>\n";
      return 2;
    }
    auto value = getSecret(store, name);
    if (!value) {
      io.err << "secret get: " << value.error().message() << '\n';
      return 1;
    }
    io.out << *value << '\n';
    common::wipe(*value);
    return 0;
  }
  if (action == "set") {
    if (!haveName) {
      io.err << "secret set: need <name>\n";
      return 2;
    }
    std::string value = secretValue(name, io);
    if (value.empty()) {
      io.err << "secret set: empty value (use $KESSIMBAR_SECRET_VALUE, a pipe, or the prompt)\n";
      return 2;
    }
    auto st = setSecret(store, name, value);
    common::wipe(value);
    if (!st) {
      io.err << "secret set: " << st.error().message() << '\n';
      return 1;
    }
    io.out << fmt::format("stored {} for {}\n", name, store);
    return 0;
  }
  if (action == "rm") {
    if (!haveName) {
      io.err << "secret rm: need <name>\n";
      return 2;
    }
    if (auto st = deleteSecret(store, name); !st) {
      io.err << "secret rm: " << st.error().message() << '\n';
      return 1;
    }
    return 0;
  }
  if (action == "list") {
    // An unreadable store is a failure, not an empty listing; a missing file is an empty store.
    auto map = loadSecretMap(store);
    if (!map) {
      io.err << "secret list: " << map.error().message() << '\n';
      return 1;
    }
    for (const auto& entry : *map) io.out << entry.first << '\n';
    return 0;
  }
  io.err << fmt::format("secret: unknown action {} (set|get|rm|list)\n", common::goQuote(action));
  return 2;
}

int runProvisionSecretKeyCLI(const cli::Args& /*args*/, cli::CliIO& io) {
  auto message = provisionMasterKey();
  if (!message) {
    io.err << "provision-secret-key: " << message.error().message() << '\n';
    return 1;
  }
  io.out << "provision-secret-key: " << *message << '\n';
  return 0;
}

}  // namespace kessimbar::manager
