// Test support for the checkout tests: toolbox working copies made with the real git. For tests
// only.
#pragma once

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "tests/support/fixtures.hpp"

namespace kessimbar::manager::checkouttest {

// A git repository at `dir` whose one commit on main holds toolbox.json with `id`.
inline std::string makeToolboxRepo(const std::string& dir, const std::string& id) {
  std::filesystem::create_directories(dir);
  testing::writeText(dir + "/toolbox.json", fmt::format(R"({{"id":"{}","name":"Demo"}})", id));
  testing::makeGitRepo(dir);
  return dir;
}

}  // namespace kessimbar::manager::checkouttest
