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
    std::string tmpl = (workBase() / "ks-fuzz-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    root_ = tmpl;
    destReal_ = std::filesystem::weakly_canonical(dest()).string();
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
    for (auto it = std::filesystem::recursive_directory_iterator(dest(), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_symlink()) continue;  // a link's target is data, never followed here
      auto real = std::filesystem::weakly_canonical(it->path(), ec);
      if (!ec && real.string().rfind(destReal_, 0) != 0) std::abort();
    }
    std::filesystem::remove_all(dest(), ec);
  }

 private:
  // $TMPDIR when set, else a memory-backed folder when the system has one: a fuzzing run
  // unpacks thousands of archives a second, which should not wait on a disk.
  static std::filesystem::path workBase() {
    std::error_code ec;
    if (!std::getenv("TMPDIR") && std::filesystem::is_directory("/dev/shm", ec)) return "/dev/shm";
    return std::filesystem::temp_directory_path();
  }

  std::filesystem::path root_;
  std::string destReal_;  // dest() with links resolved, for the prefix test
};

}  // namespace kessimbar::fuzz
