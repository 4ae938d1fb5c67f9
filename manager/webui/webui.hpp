// The web console's files, compiled into the program: "index.html" (the console page with its
// scripts inlined at build time) and "kessimbar-ui.css" (the style sheet both programs share, shared-assets/).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace kessimbar::manager {

// The console files by name, decoded from their compressed form on the first call (the daemon
// calls it at start) and shared afterwards; nullptr when they do not decode, which the page
// server answers with its "web UI not built into this binary" error.
std::shared_ptr<const std::map<std::string, std::string, std::less<>>> webuiFiles();

}  // namespace kessimbar::manager
