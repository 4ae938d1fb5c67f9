// The `export` command: packs a server's toolbox into a seed through the authoring program,
// working on the instance's files directly (the daemon need not run).
//
//   export <serverId|port> [--out <file.kpak>]
//
// Options come in "--out <value>" pairs; a later one wins; anything else, a final "--out"
// without value included, is "export: unknown arg %q" (status 2). A decimal integer above 0 (as
// Atoi reads it: "+9001" counts) is a port: the first instance, in name order, whose
// config.json names it. Anything else is a server id, refused before any path is built when it
// cannot name one folder ("export: invalid server id %q"). The toolbox is the instance's
// "toolbox" folder and must hold toolbox.json. Without --out the seed lands in the working
// directory as "<toolbox id>.kpak". Success prints "exported toolbox <id> from <server> → <out>"
// on the output stream, then "warning: <text>" per warning on the error stream.
#pragma once

#include "manager/cli_io.hpp"

namespace kessimbar::manager {

int runExportCLI(const cli::Args& args, cli::CliIO& io);

}  // namespace kessimbar::manager
