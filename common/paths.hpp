// Path algebra.
//
// Path functions follow Go's path/filepath on Unix exactly (lexical, no file-system access
// except pathAbs's working directory): Clean, Join, Dir, Base, Ext, IsAbs, Abs, Rel. Names that
// come from outside (requests, command lines, files, peers) are joined with pathJoin only —
// never with std::filesystem::path::operator/, which drops the left side when the right side
// is absolute; ids are checked with validPathID (common/ids.hpp) before they are joined.
// Reading and writing files is common/files.hpp.
#pragma once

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

}  // namespace kessimbar::common
