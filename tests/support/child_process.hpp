// Test helper: attached child processes in a given working folder (the kind of process the
// server checks look at: its executable and its working folder). A platform::Child ends its
// process when dropped.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.hpp"
#include "platform/runtime.hpp"

namespace kessimbar::testing {

inline platform::Child startChild(const std::string& program, std::vector<std::string> args,
                                  const std::string& workDir) {
  platform::SpawnOptions o;
  o.program = program;
  o.args = std::move(args);
  o.workDir = workDir;
  auto child = platform::spawn(o);
  if (!child) throw std::runtime_error(child.error().message());
  return std::move(*child);
}

// An idle node process in workDir (node as the servers resolve it; throws when there is none).
inline platform::Child startIdleNode(const std::string& workDir) {
  auto node = platform::resolveBinary("node");
  if (!node) throw std::runtime_error(node.error().message());
  return startChild(*node, {"-e", "setInterval(() => {}, 1000)"}, workDir);
}

}  // namespace kessimbar::testing
