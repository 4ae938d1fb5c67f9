// The manager's own settings and its display name.
//
// `manager-config.json` in the instances root holds three optional user settings: the display
// name, the run mode and the declared always-on flag. It is written whole, two-space indented,
// keys in field order, no final newline, empty fields omitted ("{}" when none is set), mode
// 0600, atomically (temporary file + rename), in a root created 0700 when missing. A missing,
// unreadable or unparsable file reads as an empty configuration; a member of the wrong JSON
// type is skipped while the others still load. Every change is load, replace one field, save;
// nothing is cached and no lock is taken (the last save wins).
//
// resolveManagerName is the name every other part shows: $KESSIMBAR_MANAGER_NAME trimmed,
// else the stored name trimmed, else the host name ("unknown" when unreadable); resolved anew
// on every call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "manager/cli_io.hpp"

namespace kessimbar::manager {

struct ManagerConfig {
  std::string Name;              // "name", omitted when empty
  std::string RunMode;           // "runMode", omitted when empty: "manual", "with-manager", "login"
  std::optional<bool> AlwaysOn;  // "alwaysOn", omitted when absent
};

// <instances root>/manager-config.json, or the root's resolution error.
common::Result<std::string> managerConfigPath();

// The stored configuration; never fails (see above). Removes the temporary files that killed
// writers left beside the file first (common::removeStaleStagedFiles).
ManagerConfig loadManagerConfig();

// The file's bytes for a configuration.
std::string encodeManagerConfig(const ManagerConfig& cfg);

// Writes the whole file. Errors of the path, the directory creation and the write are returned
// unchanged.
common::Status saveManagerConfig(const ManagerConfig& cfg);

// The display name; never empty.
std::string resolveManagerName();

// Stores the name with surrounding white space removed, keeping the other fields as loaded.
common::Status setManagerName(std::string_view name);

// The `name` command: `name` prints the resolved name, `name set <words...>` stores one.
int runNameCLI(const cli::Args& args, cli::CliIO& io);

}  // namespace kessimbar::manager
