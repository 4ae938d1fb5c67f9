/*
 * Copies a seed file into the toolbox library under the name its manifest gives it. importKpakFile
 * reads and checks the manifest first, then copies the bytes through copyAtMost into a temporary
 * file in the library folder, and renames that onto "<id>.kpak" once copy, close and size check
 * have passed. A failed import therefore leaves an earlier seed of the same id as it was, and
 * RemoveOnExit clears the temporary file on each early return.
 */
#include "manager/seeds/seed_import.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/gotext.hpp"
#include "common/paths.hpp"
#include "manager/archives/archive_id.hpp"
#include "manager/roots/roots.hpp"
#include "manager/seeds/kpak.hpp"
#include "manager/seeds/toolbox_library.hpp"

namespace kessimbar::manager {

namespace {

// Removes a temporary file when it goes out of scope, unless it was taken over.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  ~RemoveOnExit() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  // An empty path is the mark for "nothing to remove".
  void release() { path_.clear(); }

 private:
  std::string path_;
};

// The toolboxes-root entry a library seed of `id` hides: the folder (or anything) named like
// the id, else "<id>.kpak", else "".
std::string shadowedEntry(const std::string& id) {
  const std::string root = resolveToolboxesRoot();
  // The order decides which entry is reported: for tb1, "tb1" wins over "tb1.kpak" when both
  // exist.
  for (const std::string& name : {id, id + ".kpak"}) {
    std::string path = common::pathJoin({root, name});
    if (common::exists(path)) return path;
  }
  return {};
}

}  // namespace

std::string importLimitMessage() {
  return fmt::format("seed exceeds the {}MB import limit", kImportLimit / (1024 * 1024));
}

common::json::Value toJSON(const ImportResult& r) {
  common::json::Value v = common::json::Value::object();
  v["toolboxId"] = r.toolboxId;
  v["name"] = r.name;
  v["path"] = r.path;
  v["replaced"] = r.replaced;
  if (!r.shadows.empty()) v["shadows"] = r.shadows;
  return v;
}

// Returns the number of bytes copied, which is less than max only when the source ended first. It
// does not report a longer source; the caller has to ask for one byte more than it allows.
common::Result<std::uint64_t> copyAtMost(const ByteSource& read, int fd, std::uint64_t max,
                                         const std::string& what) {
  std::vector<char> buf(256 * 1024);
  std::uint64_t copied = 0;
  while (copied < max) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), max - copied));
    // A read may deliver less than asked for; only 0 means the end of the source.
    auto n = read(buf.data(), want);
    if (!n) return common::fail(n.error());
    if (*n == 0) break;
    if (auto st = common::writeAll(fd, std::string_view(buf.data(), *n), what); !st) {
      return common::fail(st.error());
    }
    copied += *n;
  }
  return copied;
}

common::Result<ImportResult> importKpakFile(const std::string& source, std::uint64_t limit,
                                            const std::string& shownAs) {
  const std::string& name = shownAs.empty() ? source : shownAs;
  auto manifest = readKpakManifest(source, name);
  if (!manifest) return common::fail(manifest.error());
  if (manifest->id.empty()) {
    return common::fail(
        "the seed's toolbox.json has no id — repack it (Ostrel `pack`) or add the id");
  }
  // The id becomes part of a file name in the library, so it is checked before any path is built
  // from it.
  if (!validArchiveID(manifest->id)) {
    return common::failf("the seed's toolbox id {} is not a valid toolbox id",
                         common::goQuote(manifest->id));
  }

  auto root = toolboxLibraryRoot();
  if (!root) return common::fail(root.error());
  if (auto st = common::mkdirAll(*root, 0700); !st) return common::fail(st.error());

  const std::string target = common::pathJoin({*root, manifest->id + ".kpak"});
  // Must be asked before the rename, after which the target exists in any case.
  const bool replaced = common::exists(target);

  // Created in the library folder itself, so that the rename stays on one file system and swaps
  // the file in as one step.
  auto tmp = common::makeTempFile(*root, ".import-", ".kpak.tmp");
  if (!tmp) return common::fail(tmp.error());
  RemoveOnExit removeTmp(tmp->path);

  common::OwnedFd in = common::openFd(source, O_RDONLY);
  if (!in) return common::fail(common::Error::fromErrno("open " + name, errno));
  const int inFd = in.get();
  auto copied = copyAtMost(
      [&](char* buf, std::size_t n) -> common::Result<std::size_t> {
        for (;;) {
          const ssize_t got = ::read(inFd, buf, n);
          if (got >= 0) return static_cast<std::size_t>(got);
          if (errno != EINTR) return common::fail(common::Error::fromErrno("read " + name, errno));
        }
      },
      tmp->fd.get(), limit + 1, tmp->path);
  in.reset();
  // Closed by hand, not by the owner's destructor, because a write error may show up only at close
  // and has to stop the import before the rename.
  const int closed = ::close(tmp->fd.release());
  if (!copied) return common::fail(copied.error());
  if (closed != 0) return common::fail(common::Error::fromErrno("close " + tmp->path, errno));
  if (*copied > limit) return common::fail(importLimitMessage());

  if (::rename(tmp->path.c_str(), target.c_str()) != 0) {
    return common::fail(common::Error::fromErrno("rename " + tmp->path + " " + target, errno));
  }
  // After the rename the temporary name is no longer ours to remove.
  removeTmp.release();

  ImportResult result;
  result.toolboxId = manifest->id;
  result.name = manifest->name;
  result.path = target;
  result.replaced = replaced;
  result.shadows = shadowedEntry(manifest->id);
  return result;
}

}  // namespace kessimbar::manager
