#include "common/tree_copy.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

#include "common/files.hpp"
#include "common/paths.hpp"

namespace kessimbar::common {

namespace {

// Go's os.Remove: unlink, else rmdir of an empty folder. Failures are the caller's to ignore.
void removeEntry(const std::string& path) {
  if (::unlink(path.c_str()) != 0) ::rmdir(path.c_str());
}

}  // namespace

Status mkdirBelow(const std::string& root, const std::string& target, mode_t mode) {
  if (target == root) return {};
  if (!pathWithin(root, target)) return fail(Error::fromErrno("mkdir " + target, EXDEV));
  const std::string rel = root == "/" ? target.substr(1) : target.substr(root.size() + 1);
  return mkdirAllBelow({root, rel}, mode);
}

Status copyFile(const std::string& source, const std::string& dest) {
  OwnedFd in = openFd(source, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!in) return fail(Error::fromErrno("open " + source, errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return fail(Error::fromErrno("stat " + source, errno));
  if (auto made = mkdirAll(pathDir(dest), 0755); !made) return made;
  OwnedFd out = openFd(dest, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, st.st_mode & 0777);
  if (!out) return fail(Error::fromErrno("open " + dest, errno));
  std::array<char, 64 * 1024> buf{};
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;  // a pipe without a writer holds nothing to copy
      return fail(Error::fromErrno("read " + source, errno));
    }
    if (auto w = writeAll(out.get(), {buf.data(), static_cast<std::size_t>(n)}, dest); !w) return w;
  }
  return {};  // a close error of the destination is not reported
}

namespace {

Status copyEntry(const std::string& source, const std::string& dest) {
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) return fail(Error::fromErrno("lstat " + source, errno));
  if (S_ISDIR(st.st_mode)) {
    if (auto made = mkdirAll(dest, (st.st_mode & 0777) | 0700); !made) return made;
    DIR* d = ::opendir(source.c_str());
    if (d == nullptr) return fail(Error::fromErrno("open " + source, errno));
    std::vector<std::string> names;
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    const int err = errno;
    ::closedir(d);
    if (err != 0) return fail(Error::fromErrno("readdirent " + source, err));
    std::sort(names.begin(), names.end());  // lexical order, as a directory walk gives
    for (const auto& n : names) {
      if (auto c = copyEntry(source + "/" + n, dest + "/" + n); !c) return c;
    }
    return {};
  }
  if (S_ISLNK(st.st_mode)) {
    auto link = readLink(source);
    if (!link) return fail(link.error());
    removeEntry(dest);
    if (::symlink(link->c_str(), dest.c_str()) != 0) {
      return fail(Error::fromErrno("symlink " + *link + " " + dest, errno));
    }
    return {};
  }
  return copyFile(source, dest);
}

}  // namespace

Status copyDir(const std::string& source, const std::string& dest) {
  return copyEntry(pathClean(source), pathClean(dest));
}

}  // namespace kessimbar::common
