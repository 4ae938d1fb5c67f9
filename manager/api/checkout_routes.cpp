#include "manager/api/checkout_routes.hpp"

#include <filesystem>
#include <system_error>

#include "common/files.hpp"
#include "common/gotext.hpp"
#include "common/paths.hpp"
#include "manager/archives/git.hpp"
#include "manager/archives/store.hpp"
#include "manager/archives/upstream.hpp"
#include "manager/checkouts/clone.hpp"
#include "manager/checkouts/registry.hpp"
#include "manager/core/instance_files.hpp"
#include "manager/core/instance_helpers.hpp"
#include "manager/roots/bundle.hpp"
#include "manager/seeds/seed_export.hpp"

namespace kessimbar::manager {

namespace json = common::json;

namespace {

constexpr std::string_view kNotRegistered = "not a registered checkout (adopt it first)";

json::Value okWith(std::string_view key, json::Value value) {
  json::Value v = json::Value::object();
  v[std::string(key)] = std::move(value);
  v["ok"] = true;
  return v;
}

CheckoutContext checkoutContext(ApiCall& c) {
  return CheckoutContext{*c.ctx.checkouts, c.ctx.identity, c.ctx.httpPort.load()};
}

bool hasGitEntry(const std::string& dir) {
  return common::lexists(common::pathJoin({dir, ".git"}));
}

// The origin remote of a working copy, white space trimmed; "" when git can't tell.
std::string originOf(const std::string& dir) {
  auto out = runGitOutput(dir, {"remote", "get-url", "origin"});
  return out ? common::trimSpace(*out) : std::string();
}

void removeTree(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

void cloneRoute(ApiCall& c) {
  std::string toolboxId, peerRef, url, dir;
  auto st =
      decodeStrings(c.r, {{"toolboxId", toolboxId}, {"peer", peerRef}, {"url", url}, {"dir", dir}});
  if (!st || dir.empty()) return writeJSONError(c.w, 400, "dir is required (absolute path)");
  if (!common::pathIsAbs(dir)) return writeJSONError(c.w, 400, "dir must be absolute");
  if (common::lexists(dir)) return writeJSONError(c.w, 400, "dir already exists");

  CheckoutContext cc = checkoutContext(c);
  common::Result<Checkout> made;
  if (peerRef.empty() && url.empty() && !toolboxId.empty()) {
    made = checkoutFromLocal(cc, toolboxId, dir);
    if (!made) return writeJSONError(c.w, 400, made.error().message());
  } else if (!peerRef.empty() && !toolboxId.empty()) {
    if (!c.ctx.peers) return writeJSONError(c.w, 503, "peer store unavailable");
    auto peer = c.ctx.peers->Resolve(peerRef);
    if (!peer) {
      return writeJSONError(c.w, 404,
                            "no unique peer matches (label or \u226512-char fingerprint prefix)");
    }
    made = checkoutFromPeer(cc, *peer, toolboxId, dir);
    if (!made) return writeJSONError(c.w, 502, made.error().message());
  } else if (!url.empty()) {
    if (auto refusal = checkUpstreamURL(url, isLoopbackRequest(c.info))) {
      return writeJSONError(c.w, 400, *refusal);
    }
    if (auto cloned = cloneFromURL(url, dir); !cloned) {
      return writeJSONError(c.w, 502, cloned.error().message());
    }
    auto id = readToolboxManifestID(dir);
    if (!id) {
      removeTree(dir);
      return writeJSONError(c.w, 400, id.error().message());
    }
    made = c.ctx.checkouts->Add(Checkout{*id, dir, url, 0});
    if (!made) return writeJSONError(c.w, 500, made.error().message());
  } else {
    return writeJSONError(c.w, 400, "provide either {toolboxId, peer} or {url}");
  }
  writeJSON(c.w, 200, okWith("checkout", checkoutSummaryJSON(*made)));
}

// Registers one clone; the error text when it is not one.
common::Result<Checkout> adoptClone(CheckoutRegistry& registry, const std::string& path) {
  auto id = readToolboxManifestID(path);
  if (!id) return common::fail(id.error());
  return registry.Add(Checkout{*id, path, originOf(path), 0});
}

void adoptRoute(ApiCall& c) {
  std::string path;
  auto st = decodeStrings(c.r, {{"path", path}});
  if (!st || !common::pathIsAbs(path)) {
    return writeJSONError(c.w, 400, "path (absolute) is required");
  }
  if (!hasGitEntry(path)) {
    return writeJSONError(c.w, 400, "not a git repo (adopt registers plain-git checkouts)");
  }
  auto id = readToolboxManifestID(path);
  if (!id) return writeJSONError(c.w, 400, id.error().message());
  auto added = c.ctx.checkouts->Add(Checkout{*id, path, originOf(path), 0});
  if (!added) return writeJSONError(c.w, 500, added.error().message());
  writeJSON(c.w, 200, okWith("checkout", checkoutSummaryJSON(*added)));
}

void adoptScanRoute(ApiCall& c) {
  std::string dir;
  auto st = decodeStrings(c.r, {{"dir", dir}});
  if (!st || !common::pathIsAbs(dir)) return writeJSONError(c.w, 400, "dir (absolute) is required");
  auto entries = common::readDir(dir);
  if (!entries) return writeJSONError(c.w, 400, entries.error().message());
  json::Value adopted = json::Value::array();
  json::Value skipped = json::Value::array();
  auto skip = [&skipped](const std::string& path, std::string why) {
    json::Value s = json::Value::object();
    s["path"] = path;
    s["why"] = std::move(why);
    skipped.push_back(std::move(s));
  };
  for (const auto& entry : *entries) {
    if (!entry.isDir()) continue;
    const std::string child = common::pathJoin({dir, entry.name});
    if (!hasGitEntry(child)) {
      skip(child, "not a git repo");
      continue;
    }
    auto added = adoptClone(*c.ctx.checkouts, child);
    if (!added) {
      skip(child, added.error().message());
      continue;
    }
    adopted.push_back(checkoutSummaryJSON(*added));
  }
  json::Value v = json::Value::object();
  v["adopted"] = std::move(adopted);
  v["ok"] = true;
  v["skipped"] = std::move(skipped);
  writeJSON(c.w, 200, v);
}

void gitRoute(ApiCall& c, const std::string& verb) {
  std::string path;
  auto st = decodeStrings(c.r, {{"path", path}});
  if (!st || path.empty()) return writeJSONError(c.w, 400, "path is required");
  if (!c.ctx.checkouts->Get(path)) return writeJSONError(c.w, 404, kNotRegistered);
  if (auto ran = runCheckoutGit(path, verb); !ran) {
    return writeJSONError(c.w, 502, ran.error().message());
  }
  writeJSON(c.w, 200, okAnswer());
}

void packRoute(ApiCall& c) {
  std::string path, out;
  auto st = decodeStrings(c.r, {{"path", path}, {"out", out}});
  if (!st || path.empty() || !common::pathIsAbs(out)) {
    return writeJSONError(c.w, 400, "path and out (absolute .kpak path) are required");
  }
  if (!c.ctx.checkouts->Get(path)) return writeJSONError(c.w, 404, kNotRegistered);
  auto exported = exportToolbox("", path, out);
  if (!exported) return writeJSONError(c.w, 500, exported.error().message());
  json::Value v = okAnswer();
  v["out"] = exported->out;
  v["toolboxId"] = exported->toolboxId;
  json::Value warnings = json::Value::array();
  for (const auto& w : exported->warnings) warnings.push_back(w);
  v["warnings"] = exported->warnings.empty() ? json::Value() : std::move(warnings);
  writeJSON(c.w, 200, v);
}

void forgetRoute(ApiCall& c) {
  std::string path;
  auto st = decodeStrings(c.r, {{"path", path}});
  if (!st || path.empty()) return writeJSONError(c.w, 400, "path is required");
  auto removed = c.ctx.checkouts->Remove(path);
  if (!removed.existed) return writeJSONError(c.w, 404, "not registered");
  // The record is gone from memory, but a registry file that still lists it would bring it
  // back at the next start: say so rather than report success.
  if (!removed.saved) return writeJSONError(c.w, 500, removed.saved.error().message());
  json::Value v = json::Value::object();
  v["note"] = "unregistered \u2014 files untouched";
  v["ok"] = true;
  writeJSON(c.w, 200, v);
}

// One instance of the points listing, keys in ascending order.
json::Value instancePoint(const RegisteredServerEntry& e, const std::string& instancesRoot) {
  std::optional<InstanceToolboxIdentity> identity;
  if (auto id = readInstanceToolboxIdentity(e.ServerID)) identity = *id;
  std::optional<std::string> role;
  if (auto r = readInstanceRole(e.ServerID); r && !r->empty()) role = *r;
  bool unlinked = false;
  if (!instancesRoot.empty()) {
    auto hasOrigin = gitHasOrigin(common::pathJoin({instancesRoot, e.ServerID, "toolbox"}));
    unlinked = hasOrigin && !*hasOrigin;
  }
  json::Value v = json::Value::object();
  v["port"] = e.Port;
  if (role) v["role"] = *role;
  v["serverId"] = e.ServerID;
  v["status"] = e.Status;
  if (identity) {
    v["toolboxId"] = identity->id;
    v["toolboxName"] = identity->name;
  }
  if (unlinked) v["unlinked"] = true;
  return v;
}

// One hosted archive of the points listing, keys in ascending order.
json::Value originPoint(const std::string& id) {
  json::Value v = json::Value::object();
  ArchiveMeta meta;
  if (auto path = archivePath(id)) meta = readArchiveMeta(*path);
  if (meta.upstream) v["flagBranch"] = meta.upstream->flagBranch;
  v["role"] = meta.role;
  v["toolboxId"] = id;
  v["url"] = "/git/" + id;
  return v;
}

}  // namespace

void handleCheckouts(ApiCall& c) {
  if (!c.ctx.checkouts) return writeJSONError(c.w, 503, "checkout registry unavailable");
  const std::string_view path = c.r.path();
  if (c.r.method() == "POST") {
    if (path == "/api/checkouts") return cloneRoute(c);
    if (path == "/api/checkouts/adopt") return adoptRoute(c);
    if (path == "/api/checkouts/adopt-scan") return adoptScanRoute(c);
    if (path == "/api/checkouts/pull") return gitRoute(c, "pull");
    if (path == "/api/checkouts/push") return gitRoute(c, "push");
    if (path == "/api/checkouts/pack") return packRoute(c);
    if (path == "/api/checkouts/forget") return forgetRoute(c);
  }
  writeJSONError(c.w, 404, "Not found");
}

void handlePoints(ApiCall& c) {
  json::Value instances = json::Value::array();
  if (c.ctx.registry) {
    auto root = resolveInstancesRoot();
    const std::string instancesRoot = root ? *root : std::string();
    for (const auto& e : c.ctx.registry->GetServers()) {
      instances.push_back(instancePoint(e, instancesRoot));
    }
  }
  json::Value checkouts = json::Value::array();
  if (c.ctx.checkouts) {
    for (const Checkout& co : c.ctx.checkouts->List()) {
      auto [ok, note] = verifyCheckout(co);
      json::Value v = checkoutJSON(co);
      v["ok"] = ok;
      if (!note.empty()) v["note"] = note;
      checkouts.push_back(std::move(v));
    }
  }
  json::Value origins = json::Value::array();
  if (auto ids = listArchives()) {
    for (const std::string& id : *ids) origins.push_back(originPoint(id));
  }
  json::Value v = json::Value::object();
  v["checkouts"] = std::move(checkouts);
  v["instances"] = std::move(instances);
  v["origins"] = std::move(origins);
  writeJSON(c.w, 200, v);
}

void installCheckoutRoutes(ApiContext& ctx) {
  ctx.routes["GET /api/points"] = handlePoints;
  ctx.routes["/api/checkouts"] = handleCheckouts;
}

}  // namespace kessimbar::manager
