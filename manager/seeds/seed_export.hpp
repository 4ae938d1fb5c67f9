// Export through the sibling authoring program: its `pack` command turns a toolbox folder
// into a seed and reports the toolbox id and any warnings.
//
//   resolveOstrel   the program: $KESSIMBAR_OSTREL_BIN when set (it must name a file), else
//                   "kessimbar-ostrel" as resolveBinary finds it (runtime, PATH, well-known
//                   folders), else an error naming where to get it.
//   exportToolbox   runs `<ostrel> pack <toolboxDir> --out <dest>` with the child environment
//                   (secrets dropped, PATH = childPATH) and waits for it, however long it takes.
//                   Standard output and standard error are captured apart; standard output must
//                   be one JSON object {"id": <non-empty>, "warnings": [...]}. Without an output
//                   path the seed is written to "<cwd>/.ks-export-<pid>.kpak.tmp" and renamed to
//                   "<id>.kpak" beside it; that temporary file never outlives a failure. An
//                   explicit output path is left as the program left it.
//
// The reported id becomes a file name, so one that is not a single safe path element is refused
// as unexpected output before anything is renamed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace kessimbar::manager {

// Where the not-found message sends the user to get the program.
inline constexpr std::string_view kOstrelDownloadURL = "https://kessimbar.example/ostrel";

struct ExportResult {
  std::string serverId;  // "" when the export did not start from a server
  std::string toolboxId;
  std::string out;
  std::vector<std::string> warnings;  // written as null when empty
};
// {"serverId","toolboxId","out","warnings"} in field order.
common::json::Value toJSON(const ExportResult& r);

// Errors: "KESSIMBAR_OSTREL_BIN=%s is not a file"; "kessimbar-ostrel not found — install Ostrel
// from <kOstrelDownloadURL> (or set KESSIMBAR_OSTREL_BIN)".
common::Result<std::string> resolveOstrel();

// Errors: resolveOstrel's; the working directory's; "ostrel pack: <its trimmed standard error>"
// or "ostrel pack: <start or exit error>" when it fails; "ostrel pack: unexpected output %q"
// when its output is no JSON object with a usable id; the rename's.
common::Result<ExportResult> exportToolbox(const std::string& serverId,
                                           const std::string& toolboxDir,
                                           const std::string& outPath);

}  // namespace kessimbar::manager
