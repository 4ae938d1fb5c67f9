// Files: descriptors, whole-file reads and writes, staged writes, directories, listings, locks.
//
// Every helper is a thin, errno-carrying wrapper (Error::fromErrno), so callers can ask
// isNotExist() or sysErrno() and word their own message where a format asks for one.
//
// Staged writes (StagedFile) are the one way a file is replaced or created whole: the bytes go
// to a fresh temporary file ".<base>.tmp-<16 hex>" in the target's folder (O_EXCL|O_NOFOLLOW,
// so a planted file or symlink is never followed), its mode is set with fchmod (so it holds
// whatever the umask and whatever mode the target had), it is fsynced and closed, and then it
// is committed either by rename (atomic replace: a reader sees the old or the new bytes, never
// a mix; a symlink at the target is replaced, not followed) or by link (no-clobber create: an
// existing target is left alone). The folder is fsynced after the commit. Whatever fails, the
// temporary file is removed; it never outlives its StagedFile unless committed. A StagedFile
// holds its folder open from the start, so every step acts in the folder it was created in.
//
// Writes below a folder (PathBelow): a path given as a folder the caller trusts and a relative
// part below it. The base is opened as it is (symbolic links in it are the caller's own, such
// as a linked instances root); every element of the relative part is opened with O_NOFOLLOW,
// one at a time (openat), so a symbolic link anywhere below the base is refused ("too many
// levels of symbolic links") instead of followed. Instance folders hold trees that tarballs,
// seeds and git checkouts filled, which may hold links: whatever the manager writes there later
// goes through these forms, so such a link can never redirect the write.
//
// A writer that is killed between creating its temporary file and the commit leaves that file
// behind. So the writer holds its temporary file open under an exclusive flock(2) from its
// creation until the commit or discard, and removeStaleStagedFiles, which a store's loader
// calls before it reads, removes the temporary files of that one target that no writer holds
// any more (a lock dies with its process). A writer whose fresh file was taken for stale before
// it could lock it notices (the file has no name left) and starts over with a new name. On a
// filesystem without locks (lockUnsupported) the writer goes on unlocked: no cleaner can lock
// a file there either, so none removes it.
//
// Nothing here keeps state; every function is safe to call from any thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace kessimbar::common {

// An owned file descriptor, closed when dropped or reset.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& o) noexcept : fd_(o.release()) {}
  OwnedFd& operator=(OwnedFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() { return std::exchange(fd_, -1); }
  // Closes the current descriptor (a close error is not reported) and takes `fd`.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A path split into a trusted folder and a part below it (see the contract above). `rel` is
// relative and "/"-separated, with no ".." element; "" names the base itself.
struct PathBelow {
  std::string base;
  std::string rel;
  // base and rel joined (for messages).
  std::string full() const;
};

// `path` as its folder and its last element: only the last element is kept from being a link,
// which is what a plain path means to the writers here.
PathBelow leafOf(const std::string& path);

// open(2), again while interrupted by a signal; O_CLOEXEC is always added. An invalid OwnedFd
// with errno set when it fails.
OwnedFd openFd(const std::string& path, int flags, mode_t mode = 0);

// Writes all of `data` to `fd`, retrying short writes and EINTR. Errors: "write <what>: ...".
Status writeAll(int fd, std::string_view data, const std::string& what);

// The whole content of a file. Errors read "open <path>: ..." or "read <path>: ...".
Result<std::string> readFile(const std::string& path);

// Creates or truncates `path` and writes `data` in place, not atomically. The mode is enforced
// with fchmod also when the file existed; a symlink as the last component is refused (ELOOP).
// Errors read "open <path>: ...", "chmod <path>: ...", "write <path>: ...".
Status writeFileMode(const std::string& path, std::string_view data, mode_t mode);
// The same below a base: no element of `path.rel` is a link (errors "open <path>: ...").
Status writeFileMode(const PathBelow& path, std::string_view data, mode_t mode);

// Opens the folder `dir` (O_DIRECTORY) without following a link below its base. With `create`,
// missing folders are made with `mode` (the umask applies). Errors name the element that failed
// and the call: "open <path>: too many levels of symbolic links" for a link, "open <path>: not a
// directory" for another kind of entry, "open <path>: no such file or directory"; with `create`
// they read "mkdir <path>: ...". A ".." element is refused ("invalid argument").
Result<OwnedFd> openDirBelow(const PathBelow& dir, bool create = false, mode_t mode = 0755);

// Opens the file `file` with `flags` (O_NOFOLLOW and O_CLOEXEC added) and `mode`: its folders as
// openDirBelow (never created), then the file itself. Errors: "open <path>: ...".
Result<OwnedFd> openFileBelow(const PathBelow& file, int flags, mode_t mode = 0);

// Go's os.MkdirAll below a base: the folders of `dir` that are missing are made with `mode`;
// none is reached through a link. Errors as openDirBelow's with `create`.
Status mkdirAllBelow(const PathBelow& dir, mode_t mode);

// Sets the permission bits of the existing file or folder at `path` to exactly `mode` when they
// differ, through a descriptor of it (fchmod), so the mode required of a key or a private folder
// holds also for one an earlier version or the user left wider. Errors: "open <path>: ...",
// "stat <path>: ...", "chmod <path>: ...".
Status enforceMode(const std::string& path, mode_t mode);

// A file being written through a temporary file beside its target (see the contract above).
// Errors name the temporary file the way the system call saw it: "open <tmp>: ...", "chmod
// <tmp>: ...", "write <tmp>: ...", "sync <tmp>: ...", "close <tmp>: ...", "rename <tmp>
// <path>: ...", "link <tmp> <path>: ...", "sync <folder>: ...".
class StagedFile {
 public:
  // Creates the temporary file with exactly `mode`, in the folder of `path` (links in that
  // folder's path are followed) or of `path.rel` below `path.base` (none followed below the
  // base). A folder that cannot be opened fails as the temporary file: "open <tmp>: ...".
  static Result<StagedFile> create(const std::string& path, mode_t mode);
  static Result<StagedFile> create(const PathBelow& path, mode_t mode);

  StagedFile(StagedFile&& o) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  // Removes the temporary file unless it was committed.
  ~StagedFile();

  const std::string& path() const { return path_; }
  const std::string& tempPath() const { return tmp_; }

  Status write(std::string_view data);
  // fsync; done by the commits when not done before. Staging several files and syncing each
  // before committing any keeps a late failure from leaving a half-done set. The file stays
  // open (and locked) until the commit or discard.
  Status sync();
  // Renames the temporary file over the target, then syncs the folder.
  Status commitReplace();
  // Links the temporary file to the target, which must not exist, and removes the temporary
  // name; then syncs the folder. false (and nothing written) when the target already existed.
  Result<bool> commitNoClobber();
  // Removes the temporary file now (a no-op after a commit).
  void discard();
  // Removes the file a commit put in place, when the set it belongs to could not be completed.
  void removeCommitted();

 private:
  StagedFile(std::string path, std::string name, OwnedFd dir)
      : path_(std::move(path)), name_(std::move(name)), dir_(std::move(dir)) {}
  Status syncFolder();

  std::string path_;     // the target, for messages
  std::string name_;     // its last element, in dir_
  OwnedFd dir_;          // the folder it is written in
  std::string tmp_;      // the temporary file's path; empty once committed or discarded
  std::string tmpName_;  // its last element, in dir_
  OwnedFd fd_;           // open and flock-ed until committed or discarded
  bool synced_ = false;
  bool committed_ = false;
};

// Removes the temporary files that killed writers left beside `path`: names of exactly the form
// ".<base>.tmp-<16 lowercase hex>" (base: the last element of `path`), regular files, that no
// live StagedFile holds locked. No other file is ever touched; failures are ignored.
void removeStaleStagedFiles(const std::string& path);
void removeStaleStagedFiles(const PathBelow& path);

// Writes `data` to `path` atomically with exactly `mode` (a StagedFile committed by rename).
// Errors read "write <path>: <system error>".
Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode);
Status writeFileAtomic(const PathBelow& path, std::string_view data, mode_t mode);

// Go's os.MkdirAll: creates `path` and any missing parents with `mode` (the umask applies, as
// with mkdir(2)); an existing directory is success, anything else in the way is an error
// ("mkdir <path>: not a directory").
Status mkdirAll(const std::string& path, mode_t mode);

// Go's os.MkdirTemp: a new folder "<dir>/<prefix><random>" with mode 0700; its path. Errors:
// "mkdirtemp <dir>/<prefix>*: ...".
Result<std::string> makeTempDir(const std::string& dir, std::string_view prefix);

// Go's os.CreateTemp: a new file "<dir>/<prefix><random><suffix>" created with O_EXCL and mode
// 0600, open for reading and writing. Errors: "open <dir>/<prefix>*<suffix>: ...".
struct TempFile {
  std::string path;
  OwnedFd fd;
};
Result<TempFile> makeTempFile(const std::string& dir, std::string_view prefix,
                              std::string_view suffix);

// One entry of a folder listing. `type` holds the S_IFMT bits of the entry itself (a symlink
// is S_IFLNK, not what it points to); 0 when the entry vanished before its type was known.
struct DirEntry {
  std::string name;
  mode_t type = 0;
  bool isDir() const;
};

// Go's os.ReadDir: the entries of a folder without "." and "..", sorted by name. Errors:
// "open <dir>: ...", "readdirent <dir>: ...".
Result<std::vector<DirEntry>> readDir(const std::string& dir);

// An exclusive flock(2) on `path`, created 0600 when missing and never through a symlink; it is
// held until the returned descriptor is dropped. Waits for another holder. Errors: "open
// <path>: ...", "lock <path>: ...".
Result<OwnedFd> lockFile(const std::string& path);
// An exclusive flock(2) on the file at `path`, created 0600 when missing and never through a
// symlink, opened for reading and writing (a network filesystem emulates flock(2) with a
// byte-range lock, which needs a descriptor open for writing) and taken without waiting; held
// until the returned descriptor is dropped or the process ends, and never by a program this
// process starts. On a network filesystem the lock is one of the process's own byte-range
// locks: closing any other descriptor of that file in this process lets go of it, so nothing
// else may open the file. Errors: "open <path>: ...", "lock <path>: ..." (errno EWOULDBLOCK
// when another holder has it; lockUnsupported(errno) when the filesystem has no locks).
Result<OwnedFd> tryLockFile(const std::string& path);

// Whether a flock(2) failure with `err` means the filesystem offers no locks at all (ENOLCK,
// EOPNOTSUPP, ENOSYS), rather than that someone else holds the lock.
bool lockUnsupported(int err);

// The text of the symbolic link at `path`. Errors: "readlink <path>: ...".
Result<std::string> readLink(const std::string& path);
// `path` with every symbolic link resolved (realpath(3)); nullopt when it cannot be.
std::optional<std::string> realPath(const std::string& path);

// stat(2)-based tests; symlinks are followed.
bool exists(const std::string& path);
bool isDir(const std::string& path);
// Exists and is not a directory (a regular file, a device, a socket ...).
bool isRegularOrOther(const std::string& path);
// Whether anything, even a dangling symlink, is at the path (lstat(2)).
bool lexists(const std::string& path);

}  // namespace kessimbar::common
