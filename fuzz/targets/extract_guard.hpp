// A private work folder for targets that unpack archives, and the check that an unpacked
// archive wrote nothing outside its destination.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/files.hpp"

namespace kessimbar::fuzz {

class ExtractGuard {
 public:
  ExtractGuard() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ks-fuzz-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    root_ = tmpl;
  }
  ~ExtractGuard() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // Writes the archive, returns its path; the destination is dest().
  std::string writeArchive(std::string_view data, std::string_view name) {
    const std::string path = (root_ / std::string(name)).string();
    if (!common::writeFileMode(path, data, 0600)) std::abort();
    return path;
  }
  std::string dest() const { return (root_ / "dest").string(); }

  // Aborts when anything besides the archive and the destination appeared in the work folder,
  // or when an entry of the destination resolves outside it; then empties the destination.
  void checkAndReset(std::string_view archiveName) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root_, ec)) {
      const std::string n = e.path().filename().string();
      if (n != "dest" && n != archiveName) std::abort();
    }
    const auto destReal = std::filesystem::weakly_canonical(dest(), ec);
    for (auto it = std::filesystem::recursive_directory_iterator(dest(), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_symlink()) continue;  // a link's target is data, never followed here
      auto real = std::filesystem::weakly_canonical(it->path(), ec);
      if (!ec && real.string().rfind(destReal.string(), 0) != 0) std::abort();
    }
    std::filesystem::remove_all(dest(), ec);
  }

 private:
  std::filesystem::path root_;
};

}  // namespace kessimbar::fuzz
