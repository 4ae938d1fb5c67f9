#include "manager/api/seed_routes.hpp"

#include <unistd.h>

#include <cerrno>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "manager/seeds/toolbox_library.hpp"

namespace kessimbar::manager {

namespace json = common::json;

namespace {

constexpr std::string_view kPathRequired = "path (absolute, to a .kpak file) is required";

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
  auto st = decodeJSON(c.r, [&](json::ObjectReader& rd) { rd.get("path", path); });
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
  answerImported(c, importKpakFile(tmp->path, limit));
}

}  // namespace

void handleToolboxImport(ApiCall& c, std::uint64_t limit) {
  if (c.r.header("Content-Type").starts_with("application/json")) return importFromPath(c, limit);
  importUpload(c, limit);
}

void installSeedRoutes(ApiContext& ctx) {
  ctx.routes["POST /api/toolboxes/import"] = [](ApiCall& c) { handleToolboxImport(c); };
}

}  // namespace kessimbar::manager
