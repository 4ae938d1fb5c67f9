// Test helper: attached child processes in a given working folder (the kind of process the
// server checks look at: its executable and its working folder). A platform::Child ends its
// process when dropped.
#pragma once

#include <filesystem>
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

// Another node executable: the resolved node's file made to appear at <dir>/node (a hard link
// where the file system allows one, else a copy), so it runs the same program from another
// path — as a second node installation (a version manager's) would. Returns that path.
inline std::string installNodeAt(const std::string& dir) {
  auto node = platform::resolveBinary("node");
  if (!node) throw std::runtime_error(node.error().message());
  const std::filesystem::path real = std::filesystem::canonical(*node);
  const std::filesystem::path target = std::filesystem::path(dir) / "node";
  std::filesystem::create_directories(dir);
  std::error_code ec;
  std::filesystem::create_hard_link(real, target, ec);
  if (ec) std::filesystem::copy_file(real, target, std::filesystem::copy_options::overwrite_existing);
  return target.string();
}

}  // namespace kessimbar::testing
