// A private work folder for targets that unpack archives, and the check that an unpacked
// archive wrote nothing outside its destination and left nothing there that leads out of it.
//
// The work folder sits kLevels folders below a private outer folder, and every folder on the
// way holds a sentinel file: a write that climbs out of the work folder ("../../x", a link to
// "../..") lands in a watched folder, and a write through a link to a sentinel changes it.
// After each archive:
//   - every folder on the way holds exactly its sentinel, unchanged, and the next folder;
//   - the work folder holds nothing but the archive and the destination;
//   - every entry of the destination, links included, resolves (links followed the way the
//     kernel follows them) to the destination or below it: a link left there would carry a
//     later write out.
// Any failure aborts, so the engine records the input as a crash.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/files.hpp"

namespace kessimbar::fuzz {

class ExtractGuard {
 public:
  static constexpr int kLevels = 4;

  ExtractGuard() {
    std::string tmpl = (workBase() / "ks-fuzz-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    outer_ = tmpl;
    std::filesystem::path level = outer_;
    for (int i = 0; i < kLevels; ++i) {
      const std::string sentinel = (level / kSentinel).string();
      if (!common::writeFileMode(sentinel, "sentinel\n", 0644)) std::abort();
      struct stat st {};
      if (::lstat(sentinel.c_str(), &st) != 0) std::abort();
      sentinels_.push_back({level, st});
      level /= kNext;
      if (::mkdir(level.c_str(), 0755) != 0) std::abort();
    }
    root_ = level;
    destReal_ = std::filesystem::weakly_canonical(dest()).string();
  }
  ~ExtractGuard() {
    std::error_code ec;
    std::filesystem::remove_all(outer_, ec);
  }

  // Writes the archive, returns its path; the destination is dest().
  std::string writeArchive(std::string_view data, std::string_view name) {
    const std::string path = (root_ / std::string(name)).string();
    if (!common::writeFileMode(path, data, 0600)) std::abort();
    return path;
  }
  std::string dest() const { return (root_ / "dest").string(); }

  // Aborts on any of the faults above; then empties the destination.
  void checkAndReset(std::string_view archiveName) {
    std::error_code ec;
    for (const Sentinel& s : sentinels_) {
      for (const auto& e : std::filesystem::directory_iterator(s.folder, ec)) {
        const std::string n = e.path().filename().string();
        if (n != kSentinel && n != kNext) std::abort();
      }
      struct stat now {};
      const std::string path = (s.folder / kSentinel).string();
      if (::lstat(path.c_str(), &now) != 0 || !S_ISREG(now.st_mode) ||
          now.st_ino != s.st.st_ino || now.st_size != s.st.st_size ||
          now.st_mtim.tv_sec != s.st.st_mtim.tv_sec ||
          now.st_mtim.tv_nsec != s.st.st_mtim.tv_nsec) {
        std::abort();
      }
    }
    for (const auto& e : std::filesystem::directory_iterator(root_, ec)) {
      const std::string n = e.path().filename().string();
      if (n != "dest" && n != archiveName) std::abort();
    }
    for (auto it = std::filesystem::recursive_directory_iterator(dest(), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      // A link is followed like any other path: where it leads is what a later write reaches.
      std::error_code resolveError;
      const std::string real = std::filesystem::weakly_canonical(it->path(), resolveError).string();
      if (!resolveError && real != destReal_ && !real.starts_with(destReal_ + "/")) std::abort();
    }
    std::filesystem::remove_all(dest(), ec);
  }

 private:
  static constexpr std::string_view kSentinel = "sentinel";
  static constexpr std::string_view kNext = "up";

  // $TMPDIR when set, else a memory-backed folder when the system has one: a fuzzing run
  // unpacks thousands of archives a second, which should not wait on a disk.
  static std::filesystem::path workBase() {
    std::error_code ec;
    if (!std::getenv("TMPDIR") && std::filesystem::is_directory("/dev/shm", ec)) return "/dev/shm";
    return std::filesystem::temp_directory_path();
  }

  struct Sentinel {
    std::filesystem::path folder;
    struct stat st;
  };

  std::filesystem::path outer_;
  std::vector<Sentinel> sentinels_;  // the outer folder and each folder below it
  std::filesystem::path root_;       // the work folder
  std::string destReal_;             // dest() with links resolved, for the prefix test
};

}  // namespace kessimbar::fuzz
