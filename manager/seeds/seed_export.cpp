/*
 * Packs a toolbox folder into a seed by running an external program and turning its report into an
 * ExportResult. exportToolbox first finds the program through resolveOstrel, then chooses a
 * destination, runs the pack command, and lets parsePackOutput check what it printed. The final
 * file name depends on the id in that report, so without an output path the seed goes to a
 * temporary name first and is renamed last. Each failure after the program has run passes through
 * dropTemporary.
 */
#include "manager/seeds/seed_export.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/gotext.hpp"
#include "common/ids.hpp"
#include "common/paths.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"

namespace kessimbar::manager {

namespace json = common::json;

namespace {

struct PackOutput {
  std::string id;
  std::vector<std::string> warnings;
};

// The pack command's standard output: exactly one JSON document, an object whose "id" is a text
// and whose "warnings", when present, a list of texts. Anything else is nullopt.
std::optional<PackOutput> parsePackOutput(const std::string& out) {
  auto doc = json::parse(out);
  // Turns away valid JSON of another kind, such as a list or a bare text, before any field is
  // read.
  if (!doc || !doc->is_object()) return std::nullopt;
  PackOutput p;
  auto st = json::decodeInto(out, [&](json::ObjectReader& rd) {
    rd.get("id", p.id);
    rd.get("warnings", p.warnings);
  });
  if (!st) return std::nullopt;
  return p;
}

}  // namespace

json::Value toJSON(const ExportResult& r) {
  json::Value v = json::Value::object();
  v["serverId"] = r.serverId;
  v["toolboxId"] = r.toolboxId;
  v["out"] = r.out;
  v["warnings"] = r.warnings.empty() ? json::Value() : json::list(r.warnings);
  return v;
}

common::Result<std::string> resolveOstrel() {
  // A variable that is set but empty counts as not set. One that names no file is an error and
  // does not fall back to the search below, so a mistyped path is noticed.
  if (const char* env = std::getenv("KESSIMBAR_OSTREL_BIN"); env != nullptr && *env != '\0') {
    if (!common::isRegularOrOther(env)) {
      return common::failf("KESSIMBAR_OSTREL_BIN={} is not a file", env);
    }
    return std::string(env);
  }
  if (auto found = platform::resolveBinary("kessimbar-ostrel")) return *found;
  return common::failf(
      "kessimbar-ostrel not found — install Ostrel from {} (or set KESSIMBAR_OSTREL_BIN)",
      kOstrelDownloadURL);
}

common::Result<ExportResult> exportToolbox(const std::string& serverId,
                                           const std::string& toolboxDir,
                                           const std::string& outPath) {
  auto ostrel = resolveOstrel();
  if (!ostrel) return common::fail(ostrel.error());

  const bool temporary = outPath.empty();
  std::string dest = outPath;
  if (temporary) {
    auto cwd = common::pathAbs(".");
    if (!cwd) return common::fail(cwd.error());
    // The process id keeps exports by two processes in one folder apart, and the file already lies
    // in its final folder, so the later rename stays within one file system.
    dest = common::pathJoin({*cwd, fmt::format(".ks-export-{}.kpak.tmp", ::getpid())});
  }
  auto dropTemporary = [&] {
    // The result of unlink is ignored, since the program may have failed before creating the file.
    // A path given by the caller is never removed.
    if (temporary) ::unlink(dest.c_str());
  };

  platform::SpawnOptions opts;
  opts.program = *ostrel;
  opts.args = {"pack", toolboxDir, "--out", dest};
  opts.env = platform::childEnvironment();
  auto run = platform::runCapture(std::move(opts));
  // Joins two kinds of failure: the program could not be run, or it ran and ended badly. Only the
  // second has a standard error to quote.
  common::Status ran = run ? run->status.asError() : common::Status(common::fail(run.error()));
  if (!ran) {
    dropTemporary();
    const std::string err = run ? common::trimSpace(run->err) : std::string();
    if (!err.empty()) return common::failf("ostrel pack: {}", err);
    return common::failWrap("ostrel pack", ran.error());
  }

  auto pack = parsePackOutput(run->out);
  // The id names the seed file: it must be one safe path element.
  if (!pack || pack->id.empty() || !common::validPathID(pack->id)) {
    dropTemporary();
    return common::failf("ostrel pack: unexpected output {}", common::goQuote(run->out));
  }

  ExportResult result;
  result.serverId = serverId;
  result.toolboxId = pack->id;
  result.out = dest;
  result.warnings = std::move(pack->warnings);
  if (temporary) {
    // For the id tb1 this gives "<cwd>/tb1.kpak"; rename replaces a file already there.
    result.out = common::pathJoin({common::pathDir(dest), pack->id + ".kpak"});
    if (::rename(dest.c_str(), result.out.c_str()) != 0) {
      // Saved first, because the unlink in dropTemporary may change errno.
      const int e = errno;
      dropTemporary();
      return common::fail(common::Error::fromErrno("rename " + dest + " " + result.out, e));
    }
  }
  return result;
}

}  // namespace kessimbar::manager
