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
#include <optional>
#include <vector>

#include <zlib.h>
#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/tree_copy.hpp"
#include "manager/archives/git.hpp"
#include "manager/core/instance_helpers.hpp"
#include "manager/roots/bundle.hpp"
#include "manager/seeds/kpak.hpp"
#include "manager/seeds/toolbox_library.hpp"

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

// The fault of a gzip member header, read from the start of fd, in the words of a gzip reader:
// "EOF" for an empty file, "unexpected EOF" for a header cut short, "gzip: invalid header" for
// a wrong magic number or compression method, an over-long name or comment, or a header
// checksum that does not match. nullopt for a sound header.
std::optional<Error> gzipHeaderFault(int fd) {
  constexpr std::size_t kMaxText = 512;  // name and comment, with their terminating NUL
  std::vector<unsigned char> buf(10 + 2 + 0xffff + 2 * kMaxText + 2);
  std::size_t have = 0;
  while (have < buf.size()) {
    const ssize_t n = ::pread(fd, buf.data() + have, buf.size() - have, static_cast<off_t>(have));
    if (n < 0) return Error::fromErrno("read", errno);
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  const Error unexpectedEOF("unexpected EOF");
  const Error invalid("gzip: invalid header");
  if (have == 0) return Error("EOF");
  if (have < 10) return unexpectedEOF;
  if (buf[0] != 0x1f || buf[1] != 0x8b || buf[2] != 8) return invalid;
  const unsigned flags = buf[3];
  std::size_t pos = 10;
  if (flags & 0x04) {  // FEXTRA: a length and that many bytes
    if (have < pos + 2) return unexpectedEOF;
    const std::size_t len = buf[pos] | (static_cast<std::size_t>(buf[pos + 1]) << 8);
    pos += 2 + len;
    if (have < pos) return unexpectedEOF;
  }
  for (unsigned flag : {0x08u, 0x10u}) {  // FNAME, FCOMMENT: NUL-terminated texts
    if (!(flags & flag)) continue;
    for (std::size_t i = 0;; ++i) {
      if (i >= kMaxText) return invalid;
      if (pos >= have) return unexpectedEOF;
      if (buf[pos++] == 0) break;
    }
  }
  if (flags & 0x02) {  // FHCRC: the low 16 bits of the CRC-32 of the header so far
    if (have < pos + 2) return unexpectedEOF;
    const unsigned long crc = ::crc32(0L, buf.data(), static_cast<uInt>(pos));
    const unsigned stored = buf[pos] | (static_cast<unsigned>(buf[pos + 1]) << 8);
    if ((crc & 0xffff) != stored) return invalid;
  }
  return std::nullopt;
}

// libarchive's error for a failed read, with its texts for data that ends too early worded as
// a reader that hit the end of its input says it.
Error archiveReadCause(archive* a) {
  const char* raw = archive_error_string(a);
  const std::string text = raw != nullptr ? raw : "unknown error";
  if (text.starts_with("Truncated") || text.find("truncated") != std::string::npos ||
      text.starts_with("Premature end")) {
    return Error("unexpected EOF");
  }
  return Error(text, archive_errno(a));
}

// Where the link text `text`, read in the real folder `from`, leads the way the kernel resolves
// it against what is on disk now: links met on the way are followed, ".." steps to the parent
// of what was reached. Elements that do not exist yet are taken as they are. nullopt when the
// answer depends on what is put there later — a ".." after an element that does not exist or
// is no folder — and for a loop (more than 40 links).
std::optional<std::string> resolveOnDisk(const std::string& from, std::string_view text) {
  std::vector<std::string> pending;  // elements still to walk, the next one last
  auto push = [&](std::string_view t) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= t.size()) {
      std::size_t slash = t.find('/', start);
      if (slash == std::string_view::npos) slash = t.size();
      const std::string_view part = t.substr(start, slash - start);
      if (!part.empty() && part != ".") parts.emplace_back(part);
      start = slash + 1;
    }
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
  };
  std::string at = common::pathIsAbs(text) ? "/" : from;
  push(text);
  bool known = true;  // everything reached so far exists and is a folder
  int links = 0;
  while (!pending.empty()) {
    const std::string name = std::move(pending.back());
    pending.pop_back();
    if (name == "..") {
      if (!known) return std::nullopt;
      at = common::pathDir(at);
      continue;
    }
    const std::string next = at == "/" ? "/" + name : at + "/" + name;
    struct stat st {};
    if (!known || ::lstat(next.c_str(), &st) != 0) {
      known = false;
      at = next;
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      auto target = common::readLink(next);
      if (!target || ++links > 40) return std::nullopt;
      if (common::pathIsAbs(*target)) at = "/";
      push(*target);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) known = false;
    at = next;
  }
  return at;
}

// Whether the link at `linkPath` with the text `text` leads to the real destination `rootReal`
// or below it (see resolveOnDisk); the link's folder must exist.
bool linkStaysBelow(const std::string& rootReal, const std::string& linkPath,
                    std::string_view text) {
  const auto from = common::realPath(common::pathDir(linkPath));
  if (!from) return false;
  const auto to = resolveOnDisk(*from, text);
  return to && common::pathWithin(rootReal, *to);
}

Status gitClone(const std::string& source, const std::string& dest) {
  return runGit("", {"clone", "--quiet", "--", source, dest});
}

}  // namespace

// ---- server source ------------------------------------------------------------------------------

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

// ---- toolbox source -----------------------------------------------------------------------------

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
  if (isBundledToolbox(source)) return common::copyDir(source, dest);
  return gitClone(source, dest);
}

// ---- tarballs -----------------------------------------------------------------------------------

namespace {

// A link the extraction made: the entry's name and where it is on disk.
struct MadeLink {
  std::string name;
  std::string path;
};

// The error of a failed tar read: the next entry wrapped as "read tar %s: %w", an entry's bytes
// the reader's own.
Status tarReadError(archive* a, const std::string& tarballPath) {
  const Error cause = archiveReadCause(a);
  return fail(
      Error::wrapWithMessage(fmt::format("read tar {}: {}", tarballPath, cause.message()), cause));
}

// Writes every entry of the open archive below `root` (whose real path is `rootReal`), in
// order, and records each link it makes in `links`. Stops at the first failure.
Status unpackEntries(archive* ar, const std::string& tarballPath, const std::string& root,
                     const std::string& rootReal, std::vector<MadeLink>& links) {
  std::array<char, 64 * 1024> buf{};
  for (;;) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(ar, &entry);
    if (rc == ARCHIVE_EOF) return {};
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return tarReadError(ar, tarballPath);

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
        if (auto st = common::mkdirBelow(root, common::pathDir(target), 0755); !st)
          return mapLoop(st);
        common::OwnedFd out = common::openFd(target, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, perm);
        if (!out) return mapLoop(fail(Error::fromErrno("open " + target, errno)));
        for (;;) {
          la_ssize_t n = archive_read_data(ar, buf.data(), buf.size());
          if (n == 0) break;
          if (n < 0) return fail(archiveReadCause(ar));
          const std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
          if (auto st = common::writeAll(out.get(), chunk, target); !st) return st;
        }
        if (::close(out.release()) != 0) return fail(Error::fromErrno("close " + target, errno));
        break;
      }
      case AE_IFLNK: {
        const char* rawLink = archive_entry_symlink(entry);
        const std::string link = rawLink != nullptr ? rawLink : "";
        if (auto st = common::mkdirBelow(root, common::pathDir(target), 0755); !st)
          return mapLoop(st);
        if (!linkStaysBelow(rootReal, target, link)) return escapes();
        removeEntry(target);
        if (::symlink(link.c_str(), target.c_str()) != 0) {
          return fail(Error::fromErrno("symlink " + link + " " + target, errno));
        }
        links.push_back({name, target});
        break;
      }
      case AE_IFDIR:
        if (auto st = common::mkdirBelow(root, target, perm | 0700); !st) return mapLoop(st);
        break;
      default:
        break;  // devices, pipes and the like are skipped
    }
  }
}

// Judges every link the extraction made again, as it is on disk now, and removes each one that
// no longer stays below `rootReal`: a later entry can change where an earlier link leads (a
// link replaced, an empty folder replaced by a link). The first refused link's name, if any.
std::optional<std::string> removeLinksLeadingOut(const std::string& rootReal,
                                                 const std::vector<MadeLink>& links) {
  std::optional<std::string> refused;
  for (const MadeLink& l : links) {
    auto text = common::readLink(l.path);
    if (!text) continue;  // replaced by a folder or file since, or gone
    if (linkStaysBelow(rootReal, l.path, *text)) continue;
    ::unlink(l.path.c_str());  // never left behind for a later step to write through
    if (!refused) refused = l.name;
  }
  return refused;
}

}  // namespace

Status extractTarball(const std::string& tarballPath, const std::string& dest) {
  // The descriptor stays ours; libarchive does not close it.
  common::OwnedFd fd = common::openFd(tarballPath, O_RDONLY);
  if (!fd) return fail(Error::fromErrno("open " + tarballPath, errno));
  // libarchive would also read a plain tar and words header faults its own way, so the gzip
  // header is checked here.
  if (auto cause = gzipHeaderFault(fd.get())) {
    return fail(
        Error::wrapWithMessage(fmt::format("gzip {}: {}", tarballPath, cause->message()), *cause));
  }

  std::unique_ptr<archive, ArchiveReadDeleter> ar(archive_read_new());
  archive_read_support_filter_gzip(ar.get());
  archive_read_support_format_tar(ar.get());
  archive_read_support_format_empty(ar.get());
  if (archive_read_open_fd(ar.get(), fd.get(), 64 * 1024) != ARCHIVE_OK) {
    return tarReadError(ar.get(), tarballPath);
  }

  if (auto st = common::mkdirAll(dest, 0755); !st) return st;
  const std::string root = common::pathClean(dest);
  const auto rootReal = common::realPath(root);
  if (!rootReal) return fail(Error::fromErrno("realpath " + root, errno));

  // Every link is judged when it is made, and all of them again however the extraction ends:
  // an extraction that fails half-way leaves what it wrote, but never a link leading out.
  std::vector<MadeLink> links;
  const Status unpacked = unpackEntries(ar.get(), tarballPath, root, *rootReal, links);
  const auto refused = removeLinksLeadingOut(*rootReal, links);
  if (!unpacked) return unpacked;
  if (refused) return common::failf("tarball entry escapes dest: {}", *refused);
  return {};
}

// ---- toolbox repository -------------------------------------------------------------------------

Status initToolboxRepo(const std::string& dir) {
  auto own = hasOwnGitFolder(dir);
  if (!own) return fail(own.error());
  if (*own) return {};
  if (auto st = runGit(dir, {"init", "--quiet"}); !st) {
    return common::failWrap("toolbox git init", st.error());
  }
  if (auto st = runGit(dir, {"add", "-A"}); !st) {
    return common::failWrap("toolbox git add", st.error());
  }
  if (auto st = runGit(
          dir, {"-c", "user.name=" + std::string(kToolboxCommitterName), "-c",
                "user.email=" + std::string(kToolboxCommitterEmail), "-c", "commit.gpgsign=false",
                "commit", "--quiet", "-m", "Seed toolbox from .kpak"});
      !st) {
    return common::failWrap("toolbox initial commit", st.error());
  }
  return {};
}

}  // namespace kessimbar::manager
