// The steps of the setup wizard that stand on their own: the questions, the toolbox picker,
// the text of .env.kessimbar and queueing the first administrators.
//
// promptLine and pickToolbox read from one buffered reader that serves every question of a run,
// and flush each question before they read.
//
// seedAdmins runs node with a short inline script that loads the server's own better-sqlite3
// module (server/node_modules/better-sqlite3 of the instance) and inserts each address into
// pending_admins of data/user-management.sqlite with one parameterised statement that ignores
// an address already queued. Node gets the child environment (secrets dropped, child PATH); its
// output is collected, with no time limit.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "manager/seeds/toolbox_library.hpp"

namespace kessimbar::manager::cli {

// Prints "label [default]: " (or "label: " without a default), flushed, reads one line of `in`
// and returns it trimmed, or the default when that is empty.
std::string promptLine(std::istream& in, std::ostream& out, std::string_view label,
                       std::string_view def);

// The chosen toolbox id, or "" (no toolboxes, or an answer that matches none). One toolbox is
// chosen without a question.
std::string pickToolbox(std::istream& in, std::ostream& out,
                        const std::vector<ToolboxInfo>& toolboxes);

// The text of .env.kessimbar: the header line, then each non-empty value's line.
std::string renderDotenv(std::string_view webClientId, std::string_view webClientSecret,
                         std::string_view desktopClientId, std::string_view publicBaseURL);

// Queues the addresses as administrators of the instance's server (nothing to do without
// addresses). Errors: resolveBinary's, or "<failure> (<node's output>)".
common::Status seedAdmins(const std::string& instanceDir, const std::vector<std::string>& emails);

}  // namespace kessimbar::manager::cli
