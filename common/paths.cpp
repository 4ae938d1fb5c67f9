/*
 * Computes paths as strings. pathClean() brings a path to one normal form, and joining, pathDir(),
 * pathRel() and pathWithin() rest on it. Joining adds the slashes first and cleans afterwards, so
 * a ".." in one element can undo an earlier element. Only workingDirectory(), which pathAbs()
 * calls for a relative path, asks the system.
 */
#include "common/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace kessimbar::common {

namespace {

std::string joinSpan(const std::string_view* elems, std::size_t n) {
  // Leading empty elements are skipped because they would add a slash: {"", "b"} must give "b",
  // not "/b". Later empty ones leave a doubled slash, which pathClean() collapses.
  std::size_t first = 0;
  while (first < n && elems[first].empty()) ++first;
  if (first == n) return "";
  std::string joined;
  for (std::size_t i = first; i < n; ++i) {
    if (i != first) joined.push_back('/');
    joined.append(elems[i]);
  }
  return pathClean(joined);
}

// The working directory the way Go's os.Getwd finds it: $PWD when it is absolute and names the
// same directory as ".", else getcwd().
Result<std::string> workingDirectory() {
  struct stat dot {};
  if (::stat(".", &dot) != 0) return fail(Error::fromErrno("stat .", errno));
  if (const char* pwd = std::getenv("PWD"); pwd != nullptr && pwd[0] == '/') {
    struct stat st {};
    // Device and inode together identify a directory, so a $PWD that goes through a symlink is
    // accepted and a stale one is not.
    if (::stat(pwd, &st) == 0 && st.st_dev == dot.st_dev && st.st_ino == dot.st_ino) {
      return std::string(pwd);
    }
  }
  std::string buf(PATH_MAX, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      buf.resize(std::char_traits<char>::length(buf.c_str()));
      // Linux reports an unreachable directory as "(unreachable)/..."; that is no path.
      if (buf.empty() || buf[0] != '/') return fail(Error::fromErrno("getwd", ENOENT));
      return buf;
    }
    if (errno != ERANGE) return fail(Error::fromErrno("getwd", errno));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

// ---- Go path/filepath semantics -------------------------------------------------------------

std::string pathClean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const std::size_t n = path.size();
  std::string out;
  out.reserve(n);
  // r: next byte to read; dotdot: the length of out that ".." may not back up past.
  std::size_t r = 0;
  std::size_t dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;  // empty element
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      // This branch also takes a "." that ends the path, so the next test may read path[r + 1].
      ++r;  // "." element
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;  // ".." element: back up one element, or keep it when nothing is left to remove
      if (out.size() > dotdot) {
        // Cuts the last element with its slash: "a/b" becomes "a", while "/a" stops at dotdot 1
        // and keeps the root slash.
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        // A kept ".." must not be removed by the next one: in "../../a" dotdot is 2 after the
        // first, so the second is appended too and dotdot becomes 5.
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      while (r < n && path[r] != '/') out.push_back(path[r++]);
    }
  }
  if (out.empty()) return std::string(".");
  return out;
}

std::string pathJoin(std::initializer_list<std::string_view> elems) {
  return joinSpan(elems.begin(), elems.size());
}

std::string pathJoin(const std::vector<std::string>& elems) {
  std::vector<std::string_view> views(elems.begin(), elems.end());
  return joinSpan(views.data(), views.size());
}

std::string pathDir(std::string_view path) {
  std::size_t i = path.size();
  while (i > 0 && path[i - 1] != '/') --i;
  // The cut comes after the last slash, so "/abc" keeps its "/"; "a/b/" loses nothing and is
  // cleaned to "a/b".
  return pathClean(path.substr(0, i));
}

std::string pathBase(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) {
    path.remove_prefix(slash + 1);
  }
  if (path.empty()) return "/";
  return std::string(path);
}

std::string pathExt(std::string_view path) {
  // Stopping at a slash keeps a directory's dot out of the result: "a.dir/b" has no extension.
  for (std::size_t i = path.size(); i > 0 && path[i - 1] != '/'; --i) {
    if (path[i - 1] == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

bool pathIsAbs(std::string_view path) { return !path.empty() && path[0] == '/'; }

Result<std::string> pathAbs(std::string_view path) {
  if (pathIsAbs(path)) return pathClean(path);
  auto wd = workingDirectory();
  if (!wd) return fail(wd.error());
  return pathJoin({*wd, path});
}

std::optional<std::string> pathRel(std::string_view basePath, std::string_view targPath) {
  std::string base = pathClean(basePath);
  const std::string targ = pathClean(targPath);
  if (targ == base) return ".";
  // "." stands for no element at all; left in place, it would count as one to climb out of and
  // turn "a/b" into "../a/b".
  if (base == ".") base.clear();
  const bool baseSlashed = !base.empty() && base[0] == '/';
  const bool targSlashed = !targ.empty() && targ[0] == '/';
  if (baseSlashed != targSlashed) return std::nullopt;

  // Position base[b0:bi] and targ[t0:ti] at the first elements that differ.
  const std::size_t bl = base.size();
  const std::size_t tl = targ.size();
  std::size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  // Equal paths have returned already, so a differing element is found and the loop ends.
  for (;;) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) {
      break;
    }
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // The directory that this ".." climbs out of has no known name, so there is no way back down:
  // base ".." and target "a" give nullopt.
  if (std::string_view(base).substr(b0, bi - b0) == "..") return std::nullopt;
  if (b0 != bl) {
    // Base elements are left: go up past each of them before going down into the target.
    std::string out = "..";
    // The first ".." covers one remaining element and each slash adds another: base "a/b/c" and
    // target "a/c/d" leave "b/c", so "../.." is followed by "/c/d".
    for (std::size_t i = b0; i < bl; ++i) {
      if (base[i] == '/') out.append("/..");
    }
    if (t0 != tl) {
      out.push_back('/');
      out.append(targ, t0);
    }
    return out;
  }
  return targ.substr(t0);
}

bool pathWithin(std::string_view root, std::string_view path) {
  const std::string r = pathClean(root);
  const std::string p = pathClean(path);
  if (p == r) return true;
  if (r == "/") return pathIsAbs(p);
  if (r == ".") return !pathIsAbs(p) && p != ".." && !p.starts_with("../");
  // Without the slash test, "/srv/ab" would count as lying below "/srv/a".
  return p.size() > r.size() && p.starts_with(r) && p[r.size()] == '/';
}

}  // namespace kessimbar::common
