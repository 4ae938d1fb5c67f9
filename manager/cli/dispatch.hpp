// Command dispatch of kessimbar-manager.
//
// The first argument selects a command word of the fixed command table (exact, case-sensitive
// match; a word shorter than 2 or longer than 20 bytes is never compared). The version and help
// words print the version or the usage text. Anything else prints "unknown command %q", a blank
// line and the usage on standard error and yields status 2. With no argument at all the process
// is the daemon; dispatch reports that through `isDaemonInvocation`.
#pragma once

#include <string>
#include <string_view>

#include "common/version.hpp"
#include "manager/cli_io.hpp"

namespace kessimbar::manager {

inline constexpr std::string_view managerVersion = common::kVersion;

// The usage text, first line "Kessimbar Manager 0.7.7", ending with a newline.
const std::string& usageText();

namespace cli {

inline bool isDaemonInvocation(const Args& argv) { return argv.empty(); }

// Runs one command for argv (the program's arguments without the program name; must not be
// empty) and returns the exit status.
int dispatch(const Args& argv, CliIO& io);

}  // namespace cli
}  // namespace kessimbar::manager
