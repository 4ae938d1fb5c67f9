// The `secret` and `provision-secret-key` commands. Both work directly on the files (no daemon).
//
//   secret set  <store> <name>   value from $KESSIMBAR_SECRET_VALUE (verbatim), else standard
//                                input when it is not a terminal (trimmed), else a prompt read
//                                from the terminal without echo (trimmed)
//   secret get  <store> <name>   prints the value
//   secret rm   <store> <name>   removes the name
//   secret list <store>          one name per line; a missing store is empty, an unreadable one
//                                is an error (exit 1)
//   provision-secret-key         creates the machine-bound master key file unless one exists
// Exit status 0 success, 1 failure, 2 usage.
#pragma once

#include <string>
#include <string_view>

#include "manager/cli_io.hpp"

namespace kessimbar::manager {

// A secret typed or piped in: all of standard input, trimmed, when it is not a terminal; else
// the prompt on standard output, one line read without echo, a line feed, trimmed.
std::string readSecretInput(std::string_view prompt, cli::CliIO& io);

int runSecretCLI(const cli::Args& args, cli::CliIO& io);
int runProvisionSecretKeyCLI(const cli::Args& args, cli::CliIO& io);

}  // namespace kessimbar::manager
