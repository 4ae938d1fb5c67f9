#include "common/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>

#include "common/crypto.hpp"
#include "common/paths.hpp"

namespace kessimbar::common {

namespace {

// Runs a system call again while it is interrupted by a signal.
template <class F>
auto retryEintr(F f) {
  for (;;) {
    auto r = f();
    if (r != -1 || errno != EINTR) return r;
  }
}

// A failure that carries the current errno.
std::unexpected<Error> failErrno(std::string_view what) {
  return fail(Error::fromErrno(what, errno));
}

// The same system error under the caller's own words.
std::unexpected<Error> reword(std::string_view what, const Error& e) {
  return fail(Error::fromErrno(what, e.sysErrno()));
}

}  // namespace

void OwnedFd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

OwnedFd openFd(const std::string& path, int flags, mode_t mode) {
  return OwnedFd(retryEintr([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); }));
}

Status writeAll(int fd, std::string_view data, const std::string& what) {
  while (!data.empty()) {
    ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return failErrno("write " + what);
    }
    if (w == 0) return fail(Error::fromErrno("write " + what, EIO));
    data.remove_prefix(static_cast<std::size_t>(w));
  }
  return {};
}

Result<std::string> readFile(const std::string& path) {
  OwnedFd fd = openFd(path, O_RDONLY);
  if (!fd) return failErrno("open " + path);
  std::string out;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = retryEintr([&] { return ::read(fd.get(), buf, sizeof buf); });
    if (n < 0) return failErrno("read " + path);
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

namespace {

// Writes `data` in place through `fd` (just opened for `path`) with the mode enforced.
Status writeOpened(OwnedFd fd, const std::string& path, std::string_view data, mode_t mode) {
  if (::fchmod(fd.get(), mode) != 0) return failErrno("chmod " + path);
  if (auto st = writeAll(fd.get(), data, path); !st) return st;
  if (::close(fd.release()) != 0 && errno != EINTR) return failErrno("close " + path);
  return {};
}

}  // namespace

Status writeFileMode(const std::string& path, std::string_view data, mode_t mode) {
  OwnedFd fd = openFd(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, mode);
  if (!fd) return failErrno("open " + path);
  return writeOpened(std::move(fd), path, data, mode);
}

Status writeFileMode(const PathBelow& path, std::string_view data, mode_t mode) {
  auto fd = openFileBelow(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!fd) return fail(fd.error());
  return writeOpened(std::move(*fd), path.full(), data, mode);
}

// ---- writes below a folder ------------------------------------------------------------------

std::string PathBelow::full() const { return rel.empty() ? pathClean(base) : pathJoin({base, rel}); }

PathBelow leafOf(const std::string& path) { return {pathDir(path), pathBase(path)}; }

namespace {

// `rel` as its folder part and its last element ("a/b/c" -> "a/b", "c"; "c" -> "", "c").
std::pair<std::string, std::string> splitLast(std::string_view rel) {
  while (rel.ends_with('/')) rel.remove_suffix(1);
  const std::size_t slash = rel.rfind('/');
  if (slash == std::string_view::npos) return {"", std::string(rel)};
  return {std::string(rel.substr(0, slash)), std::string(rel.substr(slash + 1))};
}

// Opens one folder `name` in `parent` without following a link. A link reads ELOOP (the kernel
// says ENOTDIR when O_DIRECTORY meets a link).
int openDirAt(int parent, const std::string& name) {
  const int fd = retryEintr(
      [&] { return ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
  if (fd < 0 && errno == ENOTDIR) {
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      errno = ELOOP;
    } else {
      errno = ENOTDIR;
    }
  }
  return fd;
}

}  // namespace

Result<OwnedFd> openDirBelow(const PathBelow& dir, bool create, mode_t mode) {
  const std::string verb = create ? "mkdir " : "open ";
  std::string path = pathClean(dir.base);
  OwnedFd fd = openFd(path, O_RDONLY | O_DIRECTORY);
  if (!fd && errno == ENOENT && create) {
    if (auto made = mkdirAll(path, mode); !made) return fail(made.error());
    fd = openFd(path, O_RDONLY | O_DIRECTORY);
  }
  if (!fd) return failErrno(verb + path);

  std::string_view rest = dir.rel;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string name(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (name.empty() || name == ".") continue;
    path = path == "/" ? "/" + name : path + "/" + name;
    if (name == "..") return fail(Error::fromErrno(verb + path, EINVAL));
    int next = openDirAt(fd.get(), name);
    if (next < 0 && errno == ENOENT && create) {
      if (::mkdirat(fd.get(), name.c_str(), mode) != 0 && errno != EEXIST) {
        return failErrno(verb + path);
      }
      next = openDirAt(fd.get(), name);
    }
    if (next < 0) return failErrno(verb + path);
    fd.reset(next);
  }
  return fd;
}

Result<OwnedFd> openFileBelow(const PathBelow& file, int flags, mode_t mode) {
  auto [dirRel, name] = splitLast(file.rel);
  if (name.empty() || name == "." || name == "..") {
    return fail(Error::fromErrno("open " + file.full(), EINVAL));
  }
  auto dir = openDirBelow({file.base, dirRel});
  if (!dir) return fail(dir.error());
  const int fd = retryEintr([&] {
    return ::openat(dir->get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  });
  if (fd < 0) return failErrno("open " + file.full());
  return OwnedFd(fd);
}

Status mkdirAllBelow(const PathBelow& dir, mode_t mode) {
  auto fd = openDirBelow(dir, true, mode);
  if (!fd) return fail(fd.error());
  return {};
}

Status enforceMode(const std::string& path, mode_t mode) {
  // Non-blocking, so that a FIFO at the path cannot hold the open.
  OwnedFd fd = openFd(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return failErrno("open " + path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failErrno("stat " + path);
  if ((st.st_mode & 07777) == mode) return {};
  if (::fchmod(fd.get(), mode) != 0) return failErrno("chmod " + path);
  return {};
}

// ---- staged writes --------------------------------------------------------------------------

namespace {

constexpr std::string_view kStagedInfix = ".tmp-";
constexpr std::size_t kStagedSuffixBytes = 8;

// ".<base>.tmp-": what every temporary name of a staged write of `base` begins with.
std::string stagedPrefix(const std::string& base) {
  return "." + base + std::string(kStagedInfix);
}

bool isLowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

Result<StagedFile> StagedFile::create(const std::string& path, mode_t mode) {
  auto staged = create(leafOf(path), mode);
  if (staged) staged->path_ = path;  // messages name the path as the caller gave it
  return staged;
}

Result<StagedFile> StagedFile::create(const PathBelow& path, mode_t mode) {
  auto [dirRel, name] = splitLast(path.rel);
  if (name.empty() || name == "." || name == "..") {
    return fail(Error::fromErrno("open " + path.full(), EINVAL));
  }
  const PathBelow folder{path.base, dirRel};
  const std::string folderPath = folder.full();
  const std::string prefix = stagedPrefix(name);
  auto freshName = [&]() -> Result<std::string> {
    auto suffix = randomBytes(kStagedSuffixBytes);
    if (!suffix) return fail(suffix.error());
    return prefix + hexEncode(*suffix);
  };
  auto tmpName = freshName();
  if (!tmpName) return fail(tmpName.error());
  // A folder that cannot be opened is the temporary file that cannot be made.
  auto dir = openDirBelow(folder);
  if (!dir) {
    return fail(Error::fromErrno("open " + pathJoin({folderPath, *tmpName}), dir.error().sysErrno()));
  }
  StagedFile staged(path.full(), name, std::move(*dir));
  // A fresh name each try; O_EXCL makes a clash (or a planted file or symlink) fail, not follow.
  for (int attempt = 0;; ++attempt) {
    if (attempt > 0 && !(tmpName = freshName())) return fail(tmpName.error());
    std::string tmp = pathJoin({folderPath, *tmpName});
    OwnedFd fd(retryEintr([&] {
      return ::openat(staged.dir_.get(), tmpName->c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }));
    if (!fd) {
      if (errno == EEXIST && attempt < 10) continue;
      return failErrno("open " + tmp);
    }
    // Held until the commit: the file is this live writer's, not a killed one's leftover. A
    // filesystem without locks has none to give, and no cleaner there can take one either.
    if (retryEintr([&] { return ::flock(fd.get(), LOCK_EX); }) != 0 && !lockUnsupported(errno)) {
      const int err = errno;
      ::unlinkat(staged.dir_.get(), tmpName->c_str(), 0);
      return fail(Error::fromErrno("lock " + tmp, err));
    }
    // Removed as stale in the moment before the lock: start over under a new name.
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && st.st_nlink == 0 && attempt < 10) continue;
    staged.fd_ = std::move(fd);
    staged.tmp_ = std::move(tmp);
    staged.tmpName_ = std::move(*tmpName);
    if (::fchmod(staged.fd_.get(), mode) != 0) return failErrno("chmod " + staged.tmp_);
    return staged;
  }
}

StagedFile::StagedFile(StagedFile&& o) noexcept
    : path_(std::move(o.path_)),
      name_(std::move(o.name_)),
      dir_(std::move(o.dir_)),
      tmp_(std::exchange(o.tmp_, {})),
      tmpName_(std::move(o.tmpName_)),
      fd_(std::move(o.fd_)),
      synced_(o.synced_),
      committed_(std::exchange(o.committed_, false)) {}

StagedFile::~StagedFile() { discard(); }

void StagedFile::discard() {
  // The name goes before the lock, so no cleaner takes another writer's file for this one.
  if (!tmp_.empty()) ::unlinkat(dir_.get(), tmpName_.c_str(), 0);
  tmp_.clear();
  fd_.reset();
}

void StagedFile::removeCommitted() {
  if (committed_) ::unlinkat(dir_.get(), name_.c_str(), 0);
  committed_ = false;
}

Status StagedFile::write(std::string_view data) {
  if (!fd_ || synced_) return fail(Error::fromErrno("write " + tmp_, EBADF));
  return writeAll(fd_.get(), data, tmp_);
}

Status StagedFile::sync() {
  if (!fd_ || synced_) return {};
  if (retryEintr([&] { return ::fsync(fd_.get()); }) != 0) return failErrno("sync " + tmp_);
  synced_ = true;
  return {};
}

// fsync of the folder, so the rename or link in it is durable. A file system that cannot sync a
// folder (EINVAL) counts as success.
Status StagedFile::syncFolder() {
  if (retryEintr([&] { return ::fsync(dir_.get()); }) != 0 && errno != EINVAL) {
    return failErrno("sync " + pathDir(path_));
  }
  return {};
}

Status StagedFile::commitReplace() {
  if (tmp_.empty()) return fail(Error::fromErrno("rename " + path_, EBADF));
  if (auto st = sync(); !st) return st;
  if (::renameat(dir_.get(), tmpName_.c_str(), dir_.get(), name_.c_str()) != 0) {
    return failErrno("rename " + tmp_ + " " + path_);
  }
  tmp_.clear();
  fd_.reset();
  committed_ = true;
  return syncFolder();
}

Result<bool> StagedFile::commitNoClobber() {
  if (tmp_.empty()) return fail(Error::fromErrno("link " + path_, EBADF));
  if (auto st = sync(); !st) return fail(st.error());
  if (::linkat(dir_.get(), tmpName_.c_str(), dir_.get(), name_.c_str(), 0) != 0) {
    if (errno == EEXIST) return false;  // the destructor removes the temporary file
    return failErrno("link " + tmp_ + " " + path_);
  }
  ::unlinkat(dir_.get(), tmpName_.c_str(), 0);
  tmp_.clear();
  fd_.reset();
  committed_ = true;
  if (auto st = syncFolder(); !st) return fail(st.error());
  return true;
}

void removeStaleStagedFiles(const std::string& path) { removeStaleStagedFiles(leafOf(path)); }

void removeStaleStagedFiles(const PathBelow& path) {
  auto [dirRel, name] = splitLast(path.rel);
  if (name.empty() || name == "." || name == "..") return;
  auto dir = openDirBelow({path.base, dirRel});
  if (!dir) return;
  const std::string prefix = stagedPrefix(name);
  // The listing reads through a duplicate; every later step acts in the folder opened above.
  const int listFd = ::fcntl(dir->get(), F_DUPFD_CLOEXEC, 0);
  if (listFd < 0) return;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::fdopendir(listFd), ::closedir);
  if (!d) {
    ::close(listFd);
    return;
  }
  std::vector<std::string> candidates;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string_view entry = e->d_name;
    if (!entry.starts_with(prefix)) continue;
    const std::string_view suffix = entry.substr(prefix.size());
    if (suffix.size() != 2 * kStagedSuffixBytes || !isLowerHex(suffix)) continue;
    candidates.emplace_back(entry);
  }
  for (const std::string& tmp : candidates) {
    OwnedFd fd(retryEintr([&] {
      return ::openat(dir->get(), tmp.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    }));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // A live writer holds its file locked; a killed one's lock died with it.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // Still the same file under that name (not committed away and replaced meanwhile).
    struct stat named {};
    if (::fstatat(dir->get(), tmp.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        named.st_dev != st.st_dev || named.st_ino != st.st_ino) {
      continue;
    }
    ::unlinkat(dir->get(), tmp.c_str(), 0);
  }
}

namespace {

Status writeStaged(const PathBelow& path, std::string_view data, mode_t mode,
                   const std::string& what) {
  auto staged = StagedFile::create(path, mode);
  if (!staged) return reword(what, staged.error());
  if (auto st = staged->write(data); !st) return reword(what, st.error());
  if (auto st = staged->commitReplace(); !st) return reword(what, st.error());
  return {};
}

}  // namespace

Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return writeStaged(leafOf(path), data, mode, "write " + path);
}

Status writeFileAtomic(const PathBelow& path, std::string_view data, mode_t mode) {
  return writeStaged(path, data, mode, "write " + path.full());
}

// ---- folders --------------------------------------------------------------------------------

Status mkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(Error::fromErrno("mkdir " + path, ENOTDIR));
  }

  // Make sure the parent exists first: drop trailing slashes, then the last element.
  std::size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') --i;
  while (i > 0 && path[i - 1] != '/') --i;
  if (i > 0) --i;  // the separator before the last element
  if (i > 0) {
    if (auto parent = mkdirAll(path.substr(0, i), mode); !parent) return parent;
  }

  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // "a/." and the like: the directory may exist after all.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(Error::fromErrno("mkdir " + path, err));
  }
  return {};
}

Result<std::string> makeTempDir(const std::string& dir, std::string_view prefix) {
  std::string tmpl = pathJoin({dir, std::string(prefix) + "XXXXXX"});
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return failErrno("mkdirtemp " + pathJoin({dir, std::string(prefix) + "*"}));
  }
  return tmpl;
}

Result<TempFile> makeTempFile(const std::string& dir, std::string_view prefix,
                              std::string_view suffix) {
  std::string tmpl = pathJoin({dir, std::string(prefix) + "XXXXXX" + std::string(suffix)});
  const int fd = ::mkostemps(tmpl.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) {
    return failErrno("open " + pathJoin({dir, std::string(prefix) + "*" + std::string(suffix)}));
  }
  return TempFile{std::move(tmpl), OwnedFd(fd)};
}

bool DirEntry::isDir() const { return S_ISDIR(type); }

Result<std::vector<DirEntry>> readDir(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return failErrno("open " + dir);
  std::vector<DirEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return failErrno("readdirent " + dir);
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    mode_t type = e->d_type == DT_UNKNOWN ? 0 : DTTOIF(e->d_type);
    if (type == 0) {
      struct stat st {};
      if (::lstat(pathJoin({dir, name}).c_str(), &st) == 0) type = st.st_mode & S_IFMT;
    }
    entries.push_back({std::move(name), type});
  }
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

Result<OwnedFd> lockFile(const std::string& path) {
  OwnedFd fd = openFd(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (!fd) return failErrno("open " + path);
  if (retryEintr([&] { return ::flock(fd.get(), LOCK_EX); }) != 0) {
    return failErrno("lock " + path);
  }
  return fd;
}

Result<std::string> readLink(const std::string& path) {
  // A text that fills the buffer may have been cut short (links in /proc report no size), so
  // the buffer grows until the text leaves room to spare.
  std::string text(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), text.data(), text.size());
    if (n < 0) return failErrno("readlink " + path);
    if (static_cast<std::size_t>(n) < text.size()) {
      text.resize(static_cast<std::size_t>(n));
      return text;
    }
    if (text.size() >= (std::size_t{1} << 20)) {
      return fail(Error::fromErrno("readlink " + path, ENAMETOOLONG));
    }
    text.resize(text.size() * 2);
  }
}

std::optional<std::string> realPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

Result<OwnedFd> tryLockFile(const std::string& path) {
  OwnedFd fd = openFd(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (!fd) return failErrno("open " + path);
  if (retryEintr([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0) {
    return failErrno("lock " + path);
  }
  return fd;
}

bool lockUnsupported(int err) { return err == ENOLCK || err == EOPNOTSUPP || err == ENOSYS; }

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isRegularOrOther(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool lexists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace kessimbar::common
