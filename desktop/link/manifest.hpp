// The companion manifest (`companion.json`): the companion's display name, the candidate
// executables tried in order, and its arguments.
//
// Reading is strict (strict_json.hpp): one object (or an array of the fields in order), `name`
// required, `command` a string or null, `commands` and `args` arrays of strings, a key twice
// refused, other keys skipped. The written form is compact, keys in the order name, command
// (null when none), commands, args.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace kessimbar::desktop::link {

struct Manifest {
  std::string name;
  std::optional<std::string> command;
  std::vector<std::string> commands;
  std::vector<std::string> args;

  bool operator==(const Manifest&) const = default;
};

// The compiled-in manifest. Its candidates are the Linux places, in order: beside the program
// (where the build and the install put the manager), the user's ~/.local/bin, the system
// install folder /opt/kessimbar/manager, then PATH.
extern const std::string_view COMPANION_MANIFEST;

common::Result<Manifest> parse_manifest(std::string_view text);
std::string write_manifest(const Manifest& m);

}  // namespace kessimbar::desktop::link
