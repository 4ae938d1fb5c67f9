#include "manager/core/sources.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <vector>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "manager/archives/git.hpp"
#include "manager/core/bundle.hpp"
#include "manager/seeds/kpak.hpp"
#include "manager/seeds/toolbox_library.hpp"
#include "platform/runtime.hpp"

namespace kessimbar::manager {

using common::Error;
using common::fail;
using common::pathJoin;
using common::Status;

namespace {

bool endsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }


// Go's os.Remove: unlink, else rmdir of an empty folder. Failures are the caller's to ignore.
void removeEntry(const std::string& path) {
  if (::unlink(path.c_str()) != 0) ::rmdir(path.c_str());
}

struct ArchiveReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

Status gitClone(const std::string& source, const std::string& dest) {
  return runGit("", {"clone", "--quiet", "--", source, dest});
}

}  // namespace

// ---- folders below a root -------------------------------------------------------------------------

Status mkdirBelow(const std::string& root, const std::string& target, mode_t mode) {
  if (target == root) return {};
  if (!common::pathWithin(root, target)) return fail(Error::fromErrno("mkdir " + target, EXDEV));
  std::string path = root;
  std::string_view rest = std::string_view(target).substr(root.size() + 1);
  if (root == "/") rest = std::string_view(target).substr(1);
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    path = path == "/" ? "/" + std::string(part) : path + "/" + std::string(part);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) return fail(Error::fromErrno("mkdir " + path, errno));
      if (::mkdir(path.c_str(), mode) == 0) continue;
      if (errno != EEXIST || ::lstat(path.c_str(), &st) != 0) {
        return fail(Error::fromErrno("mkdir " + path, errno));
      }
    }
    if (S_ISLNK(st.st_mode)) return fail(Error::fromErrno("mkdir " + path, ELOOP));
    if (!S_ISDIR(st.st_mode)) return fail(Error::fromErrno("mkdir " + path, ENOTDIR));
  }
  return {};
}

// ---- server source -------------------------------------------------------------------------------

Status validateServerSource(const std::string& source) {
  if (endsWith(source, ".tar.gz")) {
    if (!common::exists(source) || common::isDir(source)) {
      return common::failf("launch: no server tarball at {}", source);
    }
    return {};
  }
  if (!common::exists(pathJoin({source, "app.js"}))) {
    return common::failf("launch: no server source at {}", source);
  }
  return {};
}

Status materializeServer(const std::string& source, const std::string& dest) {
  if (endsWith(source, ".tar.gz")) return extractTarball(source, dest);
  return gitClone(source, dest);
}

// ---- toolbox source ------------------------------------------------------------------------------

std::string resolveToolboxSource(const std::string& toolboxesRoot, const std::string& toolboxId) {
  if (std::string seed = libraryToolboxPath(toolboxId); !seed.empty()) return seed;
  std::string kpak = pathJoin({toolboxesRoot, toolboxId + ".kpak"});
  if (common::exists(kpak) && !common::isDir(kpak)) return kpak;
  return pathJoin({toolboxesRoot, toolboxId});
}

Status validateToolboxSource(const std::string& source) {
  if (endsWith(source, ".kpak")) {
    if (!common::exists(source) || common::isDir(source)) {
      return common::failf("no toolbox seed at {}", source);
    }
    return {};
  }
  if (!common::exists(pathJoin({source, "toolbox.json"}))) {
    return common::failf("no toolbox at {}", source);
  }
  return {};
}

Status materializeToolbox(const std::string& source, const std::string& dest) {
  if (endsWith(source, ".kpak")) {
    if (auto st = extractKpak(source, dest); !st) return st;
    if (auto id = reidSeedInstantiation(dest); !id) return fail(id.error());
    return initToolboxRepo(dest);
  }
  if (isBundledToolbox(source)) return copyDir(source, dest);
  return gitClone(source, dest);
}

// ---- tarballs ------------------------------------------------------------------------------------

Status extractTarball(const std::string& tarballPath, const std::string& dest) {
  const int fd = ::open(tarballPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::fromErrno("open " + tarballPath, errno));
  {
    // libarchive would also read a plain tar, so the gzip header is checked here.
    std::array<unsigned char, 2> magic{};
    ssize_t n = ::pread(fd, magic.data(), magic.size(), 0);
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return fail(Error::fromErrno("read " + tarballPath, err));
    }
    if (n < 2 || magic[0] != 0x1f || magic[1] != 0x8b) {
      ::close(fd);
      Error cause(n == 0 ? "EOF" : n == 1 ? "unexpected EOF" : "gzip: invalid header");
      return fail(Error::wrapWithMessage(
          fmt::format("gzip {}: {}", tarballPath, cause.message()), cause));
    }
  }

  std::unique_ptr<archive, ArchiveReadDeleter> ar(archive_read_new());
  archive_read_support_filter_gzip(ar.get());
  archive_read_support_format_tar(ar.get());
  archive_read_support_format_empty(ar.get());
  auto readError = [&](archive* a) {
    const char* text = archive_error_string(a);
    Error cause(text != nullptr ? text : "unknown error", archive_errno(a));
    return fail(Error::wrapWithMessage(
        fmt::format("read tar {}: {}", tarballPath, cause.message()), cause));
  };
  if (archive_read_open_fd(ar.get(), fd, 64 * 1024) != ARCHIVE_OK) {
    auto err = readError(ar.get());
    ::close(fd);
    return err;
  }
  // The descriptor is ours; libarchive does not close it.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};

  if (auto st = common::mkdirAll(dest, 0755); !st) return st;
  const std::string root = common::pathClean(dest);

  std::array<char, 64 * 1024> buf{};
  for (;;) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(ar.get(), &entry);
    if (rc == ARCHIVE_EOF) return {};
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return readError(ar.get());

    const char* rawName = archive_entry_pathname(entry);
    const std::string name = rawName != nullptr ? rawName : "";
    const std::string target = pathJoin({root, name});
    auto escapes = [&] { return common::failf("tarball entry escapes dest: {}", name); };
    auto mapLoop = [&](Status st) -> Status {
      if (!st && st.error().sysErrno() == ELOOP) return escapes();
      return st;
    };
    if (!common::pathWithin(root, target)) return escapes();

    const mode_t perm = archive_entry_perm(entry) & 0777;
    if (archive_entry_hardlink(entry) != nullptr) continue;  // hard links are skipped
    switch (archive_entry_filetype(entry)) {
      case AE_IFREG: {
        if (auto st = mkdirBelow(root, common::pathDir(target), 0755); !st) return mapLoop(st);
        int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                         perm);
        if (out < 0) return mapLoop(fail(Error::fromErrno("open " + target, errno)));
        for (;;) {
          la_ssize_t n = archive_read_data(ar.get(), buf.data(), buf.size());
          if (n == 0) break;
          if (n < 0) {
            ::close(out);
            return readError(ar.get());
          }
          if (auto st = common::writeAll(out, {buf.data(), static_cast<std::size_t>(n)}, target); !st) {
            ::close(out);
            return st;
          }
        }
        if (::close(out) != 0) return fail(Error::fromErrno("close " + target, errno));
        break;
      }
      case AE_IFLNK: {
        const char* rawLink = archive_entry_symlink(entry);
        const std::string link = rawLink != nullptr ? rawLink : "";
        const std::string resolved = common::pathIsAbs(link)
                                         ? common::pathClean(link)
                                         : pathJoin({common::pathDir(target), link});
        if (!common::pathWithin(root, resolved)) return escapes();
        if (auto st = mkdirBelow(root, common::pathDir(target), 0755); !st) return mapLoop(st);
        removeEntry(target);
        if (::symlink(link.c_str(), target.c_str()) != 0) {
          return fail(Error::fromErrno("symlink " + link + " " + target, errno));
        }
        break;
      }
      case AE_IFDIR:
        if (auto st = mkdirBelow(root, target, perm | 0700); !st) return mapLoop(st);
        break;
      default:
        break;  // devices, pipes and the like are skipped
    }
  }
}

// ---- copies --------------------------------------------------------------------------------------

Status copyFile(const std::string& source, const std::string& dest) {
  const int in = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return fail(Error::fromErrno("open " + source, errno));
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    const int err = errno;
    ::close(in);
    return fail(Error::fromErrno("stat " + source, err));
  }
  if (auto made = common::mkdirAll(common::pathDir(dest), 0755); !made) {
    ::close(in);
    return made;
  }
  const int out = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                         st.st_mode & 0777);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return fail(Error::fromErrno("open " + dest, err));
  }
  Status result;
  std::array<char, 64 * 1024> buf{};
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;  // a pipe without a writer holds nothing to copy
      result = fail(Error::fromErrno("read " + source, errno));
      break;
    }
    if (auto w = common::writeAll(out, {buf.data(), static_cast<std::size_t>(n)}, dest); !w) {
      result = w;
      break;
    }
  }
  ::close(in);
  ::close(out);  // a close error of the destination is not reported
  return result;
}

namespace {

Status copyEntry(const std::string& source, const std::string& dest) {
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) return fail(Error::fromErrno("lstat " + source, errno));
  if (S_ISDIR(st.st_mode)) {
    if (auto made = common::mkdirAll(dest, (st.st_mode & 0777) | 0700); !made) return made;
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
    std::string link(static_cast<std::size_t>(st.st_size) + 1, '\0');
    ssize_t n = ::readlink(source.c_str(), link.data(), link.size());
    if (n < 0) return fail(Error::fromErrno("readlink " + source, errno));
    link.resize(static_cast<std::size_t>(n));
    removeEntry(dest);
    if (::symlink(link.c_str(), dest.c_str()) != 0) {
      return fail(Error::fromErrno("symlink " + link + " " + dest, errno));
    }
    return {};
  }
  return copyFile(source, dest);
}

}  // namespace

Status copyDir(const std::string& source, const std::string& dest) {
  return copyEntry(common::pathClean(source), common::pathClean(dest));
}

// ---- toolbox repository --------------------------------------------------------------------------

Status initToolboxRepo(const std::string& dir) {
  if (platform::isGitRepo(dir)) return {};
  if (auto st = runGit(dir, {"init", "--quiet"}); !st) {
    return common::failWrap("toolbox git init", st.error());
  }
  if (auto st = runGit(dir, {"add", "-A"}); !st) {
    return common::failWrap("toolbox git add", st.error());
  }
  if (auto st = runGit(dir, {"-c", "user.name=" + std::string(kToolboxCommitterName), "-c",
                             "user.email=" + std::string(kToolboxCommitterEmail), "-c",
                             "commit.gpgsign=false", "commit", "--quiet", "-m",
                             "Seed toolbox from .kpak"});
      !st) {
    return common::failWrap("toolbox initial commit", st.error());
  }
  return {};
}

}  // namespace kessimbar::manager
