#include "manager/api/seed_routes.hpp"

#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "common/files.hpp"
#include "common/gotext.hpp"
#include "common/ids.hpp"
#include "common/paths.hpp"
#include "manager/archives/git.hpp"
#include "manager/archives/git_download.hpp"
#include "manager/core/instance_files.hpp"
#include "manager/core/instance_helpers.hpp"
#include "manager/roots/bundle.hpp"
#include "manager/seeds/toolbox_library.hpp"
#include "net/http_handler.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"

namespace kessimbar::manager {

namespace json = common::json;

namespace {

constexpr std::string_view kPathRequired = "path (absolute, to a .kpak file) is required";
// How import errors name an uploaded seed (its temporary file is the library's business).
constexpr std::string_view kUploadedSeed = "(uploaded seed)";

void answerImported(ApiCall& c, const common::Result<ImportResult>& result) {
  if (!result) return writeJSONError(c.w, 400, result.error().message());
  json::Value v = json::Value::object();
  v["imported"] = toJSON(*result);
  v["ok"] = true;
  writeJSON(c.w, 200, v);
}

void importFromPath(ApiCall& c, std::uint64_t limit) {
  // A path names a file on this machine: only a caller on this machine may name one.
  if (!isLoopbackRequest(c.info)) {
    return writeJSONError(c.w, 403,
                          "forbidden: importing by path is for local callers only; upload the "
                          "seed as the request body");
  }
  std::string path;
  auto st = decodeStrings(c.r, {{"path", path}});
  if (!st || !common::pathIsAbs(path)) return writeJSONError(c.w, 400, kPathRequired);
  answerImported(c, importKpakFile(path, limit));
}

void importUpload(ApiCall& c, std::uint64_t limit) {
  auto root = toolboxLibraryRoot();
  if (!root) return writeJSONError(c.w, 500, root.error().message());
  if (auto st = common::mkdirAll(*root, 0700); !st) {
    return writeJSONError(c.w, 500, st.error().message());
  }
  auto tmp = common::makeTempFile(*root, ".upload-", ".kpak.tmp");
  if (!tmp) return writeJSONError(c.w, 500, tmp.error().message());
  struct Remove {
    const std::string& path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove{tmp->path};

  auto copied = copyAtMost([&](char* buf, std::size_t n) { return c.r.read(buf, n); },
                           tmp->fd.get(), limit + 1, tmp->path);
  const int closed = ::close(tmp->fd.release());
  if (!copied) return writeJSONError(c.w, 400, copied.error().message());
  if (closed != 0) {
    return writeJSONError(c.w, 400,
                          common::Error::fromErrno("close " + tmp->path, errno).message());
  }
  if (*copied > limit) return writeJSONError(c.w, 413, importLimitMessage());
  answerImported(c, importKpakFile(tmp->path, limit, std::string(kUploadedSeed)));
}

constexpr std::string_view kServersPrefix = "/api/servers/";
constexpr std::string_view kExportSuffix = "/export";

// Removes a folder and everything in it at scope exit.
struct RemoveTree {
  std::string path;
  ~RemoveTree() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

void serveSnapshot(ApiCall& c, const std::string& dir, const std::string& name) {
  auto git = platform::resolveBinary("git");
  if (!git) return writeJSONError(c.w, 500, git.error().message());
  auto scratch = common::makeTempDir(platform::systemTempDir(), "ks-snap-");
  if (!scratch) return writeJSONError(c.w, 500, scratch.error().message());
  RemoveTree removeScratch{*scratch};
  const std::string indexEntry = "GIT_INDEX_FILE=" + common::pathJoin({*scratch, "index"});

  auto runGit = [&](std::vector<std::string> args, bool combined) {
    platform::SpawnOptions o;
    o.program = *git;
    o.args = {"-C", dir};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = gitEnvWith(*git, {indexEntry});
    return combined ? platform::runCombined(std::move(o)) : platform::runCapture(std::move(o));
  };
  auto added = runGit({"add", "-A"}, true);
  if (!added || !added->status.success()) {
    const std::string out = added ? added->out : added.error().message();
    return writeJSONError(c.w, 409, "git add: " + common::trimSpace(out));
  }
  auto tree = runGit({"write-tree"}, false);
  if (!tree || !tree->status.success()) {
    return writeJSONError(c.w, 409, "git write-tree failed (is the toolbox a git repo?)");
  }
  serveGitArchive(c.w, dir, common::trimSpace(tree->out), name + "-snapshot", {indexEntry});
}

}  // namespace

void handleToolboxImport(ApiCall& c, std::uint64_t limit) {
  if (c.r.header("Content-Type").starts_with("application/json")) return importFromPath(c, limit);
  importUpload(c, limit);
}

void handleInstanceExport(ApiCall& c, const std::string& serverId) {
  auto root = resolveInstancesRoot();
  if (!root) return writeJSONError(c.w, 500, root.error().message());
  const std::string noToolbox = "no toolbox for " + serverId;
  if (!common::validPathID(serverId)) return writeJSONError(c.w, 404, noToolbox);
  const std::string dir = common::pathJoin({*root, serverId, "toolbox"});
  if (!common::exists(common::pathJoin({dir, "toolbox.json"}))) {
    return writeJSONError(c.w, 404, noToolbox);
  }
  std::string name = serverId;
  if (auto identity = readInstanceToolboxIdentity(serverId); identity && !identity->id.empty()) {
    name = identity->id;
  }
  const std::string mode = net::queryValue(c.r.rawQuery(), "mode");
  const bool seed = mode.empty() || mode == "seed";
  if (!seed && mode != "snapshot") return writeJSONError(c.w, 400, "mode must be seed or snapshot");
  // Both modes read the toolbox's own repository and nothing above it; git is never run in a
  // toolbox whose .git would send it elsewhere.
  if (auto own = requireOwnToolboxRepo(dir); !own) {
    return writeJSONError(c.w, 409, own.error().message());
  }
  if (seed) return serveGitArchive(c.w, dir, "HEAD", name, {});
  serveSnapshot(c, dir, name);
}

void installSeedRoutes(ApiContext& ctx) {
  ctx.routes["POST /api/toolboxes/import"] = [](ApiCall& c) { handleToolboxImport(c); };
  ctx.routes["GET /api/servers/<id>/export"] = [](ApiCall& c) {
    // "/api/servers/export" matches the row too: its prefix and suffix share the "/".
    const std::string_view path = c.r.path();
    const std::size_t cut = kServersPrefix.size() + kExportSuffix.size();
    handleInstanceExport(
        c, path.size() < cut ? std::string()
                             : std::string(path.substr(kServersPrefix.size(), path.size() - cut)));
  };
}

}  // namespace kessimbar::manager
