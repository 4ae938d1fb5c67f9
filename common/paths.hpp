// Paths, ids and files.
//
// Path functions follow Go's path/filepath on Unix exactly (lexical, no file-system access
// except pathAbs's working directory): Clean, Join, Dir, Base, Ext, IsAbs, Abs, Rel. Names that
// come from outside (requests, command lines, files, peers) are joined with pathJoin only —
// never with std::filesystem::path::operator/, which drops the left side when the right side
// is absolute.
//
// validPathID is the single id check for server, store and toolbox ids: an id is refused when
// it is empty, "." or "..", or holds "/", "\", NUL or a control character. Every id taken from
// outside passes it before it is joined into a path.
//
// File helpers: writeFileAtomic writes a whole file through a temporary file in the same
// directory (fsync, rename, directory fsync), so a reader sees either the old or the new
// bytes, never a mix; the mode is set with fchmod and so holds whatever the umask. The other
// helpers are thin, errno-carrying wrappers (Error::fromErrno) so callers can ask
// isNotExist().
#pragma once

#include <sys/types.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace kessimbar::common {

// ---- Go path/filepath semantics -------------------------------------------------------------

// The shortest lexically equal path: "" -> ".", repeated slashes collapse, "." elements go,
// "x/.." pairs resolve, ".." at the root is dropped ("/.." -> "/"), leading ".." elements of a
// relative path are kept ("../../a"), no trailing slash except for "/".
std::string pathClean(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result; "" when every element is empty.
std::string pathJoin(std::initializer_list<std::string_view> elems);
std::string pathJoin(const std::vector<std::string>& elems);

// Everything but the last element, cleaned ("a/b/c" -> "a/b", "a" -> ".", "/" -> "/").
std::string pathDir(std::string_view path);
// The last element after trailing slashes are removed ("" -> ".", "///" -> "/").
std::string pathBase(std::string_view path);
// The extension of the last element, from its last dot ("a/b.tar.gz" -> ".gz"), "" when none.
std::string pathExt(std::string_view path);
bool pathIsAbs(std::string_view path);

// An absolute path: a clean copy when `path` is absolute, else the working directory joined
// with it. The working directory is $PWD when that names the same directory as ".", else
// getcwd(); a failure to find it is the error.
Result<std::string> pathAbs(std::string_view path);

// A relative path that joined to `base` is lexically equal to `target`; nullopt when there is
// none (one absolute and one relative, or `base` needs a ".." that cannot be undone).
std::optional<std::string> pathRel(std::string_view base, std::string_view target);

// True when `path` (cleaned) is `root` (cleaned) or lies below it lexically. Symlinks are not
// resolved; callers that care open with O_NOFOLLOW or resolve first.
bool pathWithin(std::string_view root, std::string_view path);

// Writes all of `data` to `fd`, retrying short writes and EINTR. Errors: "write <what>: ...".
Status writeAll(int fd, std::string_view data, const std::string& what);

// ---- ids ------------------------------------------------------------------------------------

// False for "", ".", "..", and ids holding '/', '\\', NUL or a control character
// (below 0x20 or 0x7f).
bool validPathID(std::string_view id);
// validPathID as a Status with the error "invalid <what> id" (what: "server", "toolbox", ...).
Status checkPathID(std::string_view id, std::string_view what);

// ---- files ----------------------------------------------------------------------------------

// Writes `data` to `path` atomically with exactly `mode`: a new temporary file
// ".<base>.tmp-<random hex>" beside `path` (O_EXCL|O_NOFOLLOW), fchmod, write, fsync, close,
// rename over `path` (a symlink at `path` is replaced, not followed), fsync of the directory.
// On failure the temporary file is removed; errors read "write <path>: <system error>".
Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Creates or truncates `path` and writes `data` in place, not atomically. The mode is enforced
// with fchmod also when the file existed; a symlink as the last component is refused (ELOOP).
// Errors read "open <path>: ...", "chmod <path>: ...", "write <path>: ...".
Status writeFileMode(const std::string& path, std::string_view data, mode_t mode);

// The whole content of a file. Errors read "open <path>: ..." or "read <path>: ...".
Result<std::string> readFile(const std::string& path);

// Go's os.MkdirAll: creates `path` and any missing parents with `mode` (the umask applies, as
// with mkdir(2)); an existing directory is success, anything else in the way is an error
// ("mkdir <path>: not a directory").
Status mkdirAll(const std::string& path, mode_t mode);

// stat(2)-based tests; symlinks are followed.
bool exists(const std::string& path);
bool isDir(const std::string& path);
// Exists and is not a directory (a regular file, a device, a socket ...).
bool isRegularOrOther(const std::string& path);

}  // namespace kessimbar::common
