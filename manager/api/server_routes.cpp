// The server operation routes of the API (launch, port reservation, role, lifecycle, restart,
// stop, seed update, re-link, uninstall, release, shutdown) and the two server lists
// (GET /api/servers, GET /api/instances), which share one item builder.
//
// The operations themselves are reached through ctx.ops, so that tests can replace them; a
// missing operation answers 501 naming it, after the route's own checks.
//
// Safety rules applied here beyond the plain route descriptions:
//   - a remote caller may not lower a server's role protection (test < staging/none < live);
//   - request-port and confirm of an id that already exists (registry row or instance folder)
//     need the per-server manage check; a remote key that reserves a new id is bound to it, so
//     it can confirm (and later manage) what it reserved; request-port refuses an id that could
//     not name a folder under the instances root ("invalid server id", 400);
//   - a "port" given to confirm, restart or stop must be a TCP port (common::portFromJSON):
//     anything else answers 400 with its refusal text, before the port is looked at;
//   - a pid sent to confirm by a remote caller is not recorded: the row then carries no pid, so
//     no kill ever trusts it (the pid file of the instance, checked as usual, is used instead);
//   - the listings' git origin probe is cached per toolbox folder for a few seconds and at most
//     a few probes run at once, so unauthenticated listings cannot start unbounded git processes.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <semaphore>
#include <thread>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/gotext.hpp"
#include "common/ids.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/port.hpp"
#include "manager/api/api.hpp"
#include "manager/archives/archive_id.hpp"
#include "manager/core/instance_files.hpp"
#include "manager/core/instance_helpers.hpp"
#include "manager/core/lifecycle.hpp"
#include "manager/core/restart.hpp"
#include "manager/core/stop.hpp"
#include "manager/core/update.hpp"
#include "manager/roots/bundle.hpp"
#include "manager/secrets/secrets.hpp"
#include "manager/seeds/kpak.hpp"
#include "manager/seeds/toolbox_library.hpp"

namespace kessimbar::manager {

namespace json = common::json;
namespace log = common::log;

namespace {

// ---- the origin probe of the listings ----

constexpr auto kOriginProbeTTL = std::chrono::seconds(5);
// Upper bound on remembered folders, so that a long run with many different instances cannot make
// the map grow without end.
constexpr std::size_t kOriginProbeCacheMax = 4096;

// Remembers for each toolbox folder whether git reported an origin. Two separate guards are at
// work: `mu` protects the map and is held only for a lookup or an insert, while `slots` lets at
// most four git probes run at a time. The probe runs without `mu`, so a slow git process does not
// block requests whose answer is already stored.
struct OriginProbeCache {
  struct Entry {
    std::chrono::steady_clock::time_point at;
    std::optional<bool> hasOrigin;  // nullopt: the probe failed
  };
  std::mutex mu;
  std::map<std::string, Entry> entries;
  std::counting_semaphore<4> slots{4};

  // Returns a copy, since the map may change as soon as the lock is released. An entry aged
  // exactly five seconds already counts as stale. The outer optional says whether there is a
  // usable entry, the inner one what the probe found, so a remembered failure is still a hit.
  std::optional<Entry> fresh(const std::string& dir) {
    std::lock_guard lock(mu);
    auto it = entries.find(dir);
    if (it == entries.end() ||
        std::chrono::steady_clock::now() - it->second.at >= kOriginProbeTTL) {
      return std::nullopt;
    }
    return it->second;
  }

  void store(const std::string& dir, std::optional<bool> value) {
    std::lock_guard lock(mu);
    const auto now = std::chrono::steady_clock::now();
    // At the bound, stale entries go first. If all 4096 are still fresh the whole map is emptied,
    // which costs only repeated probes. Either way fewer than 4096 remain before the insert, so
    // the map does not pass the bound.
    if (entries.size() >= kOriginProbeCacheMax) {
      std::erase_if(entries, [&](const auto& kv) { return now - kv.second.at >= kOriginProbeTTL; });
      if (entries.size() >= kOriginProbeCacheMax) entries.clear();
    }
    entries[dir] = Entry{now, value};
  }
};

// One cache for the whole process, so the limit of four probes holds across all requests together.
// The language guarantees that the static is constructed once even when the first calls are
// concurrent.
OriginProbeCache& originCache() {
  static OriginProbeCache cache;
  return cache;
}

// Whether the toolbox folder has an origin remote; nullopt when git could not tell.
std::optional<bool> probeOrigin(const std::string& dir) {
  // A missing folder is answered without taking a slot or storing an entry, so a toolbox created a
  // moment later is probed at once.
  if (!common::isDir(dir)) return std::nullopt;
  auto& cache = originCache();
  if (auto hit = cache.fresh(dir)) return hit->hasOrigin;
  cache.slots.acquire();
  // Another request may have probed the same folder while this one waited for a slot.
  if (auto hit = cache.fresh(dir)) {
    // This early return has to give the slot back itself, because the semaphore is not tied to a
    // scope. A lost slot would lower the limit for the rest of the process.
    cache.slots.release();
    return hit->hasOrigin;
  }
  auto r = gitHasOrigin(dir);
  cache.slots.release();
  // A failed probe is stored as nullopt like any other result, so a folder on which git fails is
  // not probed again by each listing within the five seconds.
  std::optional<bool> value = r ? std::optional<bool>(*r) : std::nullopt;
  cache.store(dir, value);
  return value;
}

// ---- answers and checks ----

bool isRemote(const ApiCall& c) { return !isLoopbackRequest(c.info); }

// The per-server manage check; answers 403 itself when it fails.
bool manageCheck(ApiCall& c, const std::string& serverId) {
  // On false the response has already been written, so the caller must return without writing
  // another.
  if (callerCanManage(c.info, c.ctx.keys.get(), c.ctx.bindings.get(), serverId)) return true;
  writeJSONError(c.w, 403, "not authorized to manage this server");
  return false;
}

void notAvailable(ApiCall& c, std::string_view operation) {
  writeJSONError(c.w, 501, fmt::format("{} is not available in this build", operation));
}

// The registry every server route needs; answers 503 itself when the context has none.
ServerRegistry* registryOf(ApiCall& c) {
  // Both stores are required although only the registry is returned. Handlers rely on this: after
  // a successful call they use *c.ctx.privateVaults with no check of their own, and so do the real
  // restart, stop and destroy operations.
  if (!c.ctx.registry || !c.ctx.privateVaults) {
    writeJSONError(c.w, 503, "server registry is not available");
    return nullptr;
  }
  return c.ctx.registry.get();
}

// Whether the id already names a server: a registry row or an instance folder.
bool serverExists(const ServerRegistry& registry, const std::string& serverId) {
  return registry.GetServer(serverId).has_value() || serverInstanceExists(serverId);
}

// Whether a listed (non-private) registry row of this id is running.
bool listedRunning(const ServerRegistry& registry, const std::string& serverId) {
  auto row = registry.GetServer(serverId);
  return row && !row->Private && row->Status == kStatusRunning;
}

// ---- the list items ----

enum class ListKind { Servers, Instances };

// Builds one row from the registry entry plus what is read from the instance's files. Facts that
// cannot be read are left out, not reported as errors, so one damaged instance does not spoil the
// listing. The Servers kind adds the pid, the two times and the seed fields.
json::Value serverItem(const RegisteredServerEntry& e, const common::Result<std::string>& root,
                       ListKind kind) {
  json::Value item = json::Value::object();
  item["serverId"] = e.ServerID;
  item["name"] = json::orNull(e.Name);
  item["port"] = e.Port;
  item["status"] = e.Status;
  if (kind == ListKind::Servers) {
    item["pid"] = json::orNull(e.PID);
    item["reservedAt"] = e.ReservedAt;
    item["confirmedAt"] = json::orNull(e.ConfirmedAt);
  }
  if (auto role = readInstanceRole(e.ServerID); role && !role->empty()) item["role"] = *role;
  if (auto identity = readInstanceToolboxIdentity(e.ServerID)) {
    item["toolboxId"] = identity->id;
    item["toolboxName"] = identity->name;
  }
  // The id becomes part of a path here, so it must pass the path check first. When the instances
  // root could not be resolved, the probe is skipped for all rows.
  if (root && common::validPathID(e.ServerID)) {
    // Only a definite "no origin" sets the flag. A probe that failed gives nullopt and leaves the
    // key out, so an absent "unlinked" can mean either linked or unknown.
    if (auto has = probeOrigin(common::pathJoin({*root, e.ServerID, "toolbox"})); has && !*has) {
      item["unlinked"] = true;
    }
  }
  if (kind == ListKind::Servers) {
    if (auto seed = instanceSeededFrom(e.ServerID); seed && !seed->empty()) {
      item["seededFrom"] = *seed;
      // libraryToolboxPath refuses ids that are not toolbox ids before building a path.
      if (!libraryToolboxPath(*seed).empty()) item["seedInLibrary"] = true;
    }
  }
  // Fields were added in the order they were found out; sorting makes the key order of the answer
  // independent of that.
  json::sortKeys(item);
  return item;
}

// Without a registry the answer is 200 with an empty list, unlike the 503 of the routes that act
// on a server. The root is resolved once and shared by all rows.
void listServers(ApiCall& c, ListKind kind) {
  json::Value list = json::Value::array();
  if (c.ctx.registry) {
    const auto root = resolveInstancesRoot();
    for (const auto& e : c.ctx.registry->GetServers()) list.push_back(serverItem(e, root, kind));
  }
  json::Value v = json::Value::object();
  v[kind == ListKind::Servers ? "servers" : "instances"] = std::move(list);
  writeJSON(c.w, 200, v);
}

void getServers(ApiCall& c) { listServers(c, ListKind::Servers); }
void getInstances(ApiCall& c) { listServers(c, ListKind::Instances); }

// ---- launch, reservation, confirmation ----

void postLaunch(ApiCall& c) {
  LaunchOptions options;
  if (auto st =
          decodeJSON(c.r, [&](json::ObjectReader& rd) { return bindLaunchOptions(rd, options); });
      !st) {
    return writeDecodeError(c.w, st.error());
  }
  // Only the check matters here; the operation takes the registry from the context it is given.
  if (!registryOf(c)) return;
  if (!c.ctx.ops.launch) return notAvailable(c, "launch");
  auto result = c.ctx.ops.launch(options, c.ctx);
  if (!result) {
    log::printf("Server launch failed: {}", result.error().message());
    return writeJSONError(c.w, 500, result.error().message());
  }
  const std::string& fp = c.caller.keyId;
  // The caller's key is bound to the new server so that it can manage it later. By now the server
  // has been launched, so a failed binding is only logged and the answer remains a success.
  // Callers without a key have nothing to bind.
  if (!fp.empty() && c.ctx.bindings) {
    if (auto st = c.ctx.bindings->Bind(result->ServerID, fp)) {
      log::printf("launch: bound server {} to app {}", result->ServerID, fp);
    } else {
      log::printf("launch: bind {}\u2192{} failed: {}", result->ServerID, fp, st.error().message());
    }
  }
  writeJSON(c.w, 200, toJSON(*result));
}

void postRequestPort(ApiCall& c) {
  std::string serverId;
  std::optional<std::string> name;
  if (auto st = decodeJSON(c.r,
                           [&](json::ObjectReader& rd) {
                             rd.get("serverId", serverId);
                             rd.get("name", name);
                           });
      !st) {
    return writeDecodeError(c.w, st.error());
  }
  if (serverId.empty()) return writeJSONError(c.w, 400, "serverId is required");
  // A reserved id later names the instance folder: refuse one that could not.
  if (auto valid = common::checkPathID(serverId, "server"); !valid) {
    return writeJSONError(c.w, 400, valid.error().message());
  }
  ServerRegistry* registry = registryOf(c);
  if (!registry) return;
  // Must be determined before ReservePort, since the reservation itself can create the row and the
  // id would then always look as if it had existed. The value decides two things: a known id needs
  // the manage check, and only a new one is bound to the caller's key.
  const bool existed = serverExists(*registry, serverId);
  if (existed && !manageCheck(c, serverId)) return;
  auto port = registry->ReservePort(serverId, name);
  if (!port) return writeJSONError(c.w, 503, port.error().message());
  // A key that reserves a new id may confirm and manage it afterwards.
  if (!existed && !c.caller.keyId.empty() && c.ctx.bindings) {
    // The reservation stands even if the binding fails; the failure is logged and the port is
    // still returned.
    if (auto st = c.ctx.bindings->Bind(serverId, c.caller.keyId); !st) {
      log::printf("request-port: bind {}\u2192{} failed: {}", serverId, c.caller.keyId,
                  st.error().message());
    }
  }
  json::Value v = json::Value::object();
  v["port"] = *port;
  writeJSON(c.w, 200, v);
}

void postConfirm(ApiCall& c) {
  std::string serverId;
  json::Value portValue;
  std::optional<int> pid;
  if (auto st = decodeJSON(c.r,
                           [&](json::ObjectReader& rd) {
                             rd.get("serverId", serverId);
                             rd.get("port", portValue);
                             rd.get("pid", pid);
                           });
      !st) {
    return writeDecodeError(c.w, st.error());
  }
  // The result has two layers: an error means that a port was sent but is not valid, while a
  // success holding nullopt means that none was sent. The first gets its own refusal text, the
  // second the "required" message below.
  auto port = common::optionalPortFromJSON(portValue);
  if (!port) return writeJSONError(c.w, 400, port.error().message());
  if (serverId.empty() || !*port) return writeJSONError(c.w, 400, "serverId and port are required");
  ServerRegistry* registry = registryOf(c);
  if (!registry) return;
  // An id that names neither a row nor a folder skips the manage check; whether it can be
  // confirmed is then up to ConfirmServer, whose refusal is answered as 400.
  if (serverExists(*registry, serverId) && !manageCheck(c, serverId)) return;
  // A remote caller's pid is never recorded: nothing may later end a process on its word.
  if (isRemote(c)) pid.reset();
  if (auto st = registry->ConfirmServer(serverId, **port, pid); !st) {
    return writeJSONError(c.w, 400, st.error().message());
  }
  writeJSON(c.w, 200, okAnswer());
}

// ---- role and lifecycle ----

void postRole(ApiCall& c) {
  std::string serverId, role;
  if (auto st = decodeStrings(c.r, {{"serverId", serverId}, {"role", role}}); !st) {
    return writeDecodeError(c.w, st.error());
  }
  // The value is checked before the caller's rights, so an unknown role gets 400 whoever asks.
  // This route needs no registry, because it works on the instance's own files.
  if (!validServerRole(role)) return writeJSONError(c.w, 400, "role must be test|staging|live");
  if (!manageCheck(c, serverId)) return;
  if (isRemote(c)) {
    auto current = readInstanceRole(serverId);
    // A role that cannot be read counts as none. By the order given at the top, a remote caller
    // may then set "staging", which is level with none, or "live", but not "test". Raising or
    // keeping the protection passes; only a lower level is refused.
    const std::string now = current ? *current : std::string();
    if (roleProtection(role) < roleProtection(now)) {
      return writeJSONError(c.w, 403,
                            "lowering a deploy's role protection requires machine access");
    }
  }
  if (auto st = writeInstanceRole(serverId, role); !st) {
    return writeJSONError(c.w, 500, st.error().message());
  }
  log::printf("role: stamped {} = {}", serverId, role);
  json::Value v = json::Value::object();
  v["note"] = "effective at the server's next restart";
  v["ok"] = true;
  writeJSON(c.w, 200, v);
}

void getLifecycle(ApiCall& c) {
  // Collected in a std::map first, so the servers come out sorted by id. Rows whose folder cannot
  // be resolved are left out, and without a registry or vaults the table is empty and the answer
  // still 200.
  std::map<std::string, json::Value> table;
  if (c.ctx.registry && c.ctx.privateVaults) {
    for (const auto& e : c.ctx.registry->GetServers()) {
      if (auto loc = resolveInstanceDir(e.ServerID, *c.ctx.privateVaults)) {
        table[e.ServerID] = toJSON(readLifecycle(loc->Dir));
      }
    }
  }
  json::Value lifecycle = json::Value::object();
  for (auto& [id, l] : table) lifecycle[id] = std::move(l);
  json::Value v = json::Value::object();
  v["lifecycle"] = std::move(lifecycle);
  writeJSON(c.w, 200, v);
}

void postLifecycle(ApiCall& c) {
  std::string serverId;
  ServerLifecycle wanted;
  if (auto st = decodeJSON(c.r,
                           [&](json::ObjectReader& rd) {
                             rd.get("serverId", serverId);
                             rd.get("autostart", wanted.Autostart);
                             rd.get("autoclose", wanted.Autoclose);
                             rd.get("idleMinutes", wanted.IdleMinutes);
                           });
      !st) {
    return writeDecodeError(c.w, st.error());
  }
  // Comes before the folder is looked up, so a caller without rights gets 403 and does not learn
  // from a 404 whether the instance exists.
  if (!manageCheck(c, serverId)) return;
  if (!registryOf(c)) return;
  auto loc = resolveInstanceDir(serverId, *c.ctx.privateVaults);
  if (!loc) return writeJSONError(c.w, 404, loc.error().message());
  if (auto st = applyLifecycle(loc->Dir, wanted); !st) {
    return writeJSONError(c.w, 400, st.error().message());
  }
  json::Value v = json::Value::object();
  // Read back from the instance folder instead of echoing `wanted`, so the answer shows the
  // settings as they now stand, including any the request did not name.
  v["lifecycle"] = toJSON(readLifecycle(loc->Dir));
  v["ok"] = true;
  writeJSON(c.w, 200, v);
}

// ---- restart and stop ----

void postRestart(ApiCall& c) {
  std::string serverId, pull;
  json::Value portValue;
  if (auto st = decodeJSON(c.r,
                           [&](json::ObjectReader& rd) {
                             rd.get("serverId", serverId);
                             rd.get("port", portValue);
                             rd.get("pull", pull);
                           });
      !st) {
    return writeDecodeError(c.w, st.error());
  }
  auto port = common::optionalPortFromJSON(portValue);
  if (!port) return writeJSONError(c.w, 400, port.error().message());
  if (!registryOf(c)) return;
  // The server may be given by id or by port. When neither leads to one, the error has already
  // been written and the handler just returns.
  auto id = resolveServerIDParam(c.w, c.ctx, serverId, *port);
  if (!id) return;
  // An empty pull is allowed and is passed on to the operation unchanged. The rejected value is
  // quoted, so stray spaces or control characters show up in the message.
  if (!pull.empty() && pull != "toolbox" && pull != "server" && pull != "both") {
    return writeJSONError(
        c.w, 400,
        fmt::format("invalid pull value {} (expected toolbox|server|both)", common::goQuote(pull)));
  }
  // Checks the resolved id, not the one in the request: when only a port was sent, serverId is
  // empty and the rights must be those for the server found on that port.
  if (!manageCheck(c, *id)) return;
  if (!c.ctx.ops.restart) return notAvailable(c, "restart");
  auto result = c.ctx.ops.restart(*id, pull, c.ctx);
  if (!result) {
    log::printf("Restart failed: {}", result.error().message());
    return writeJSONError(c.w, 500, result.error().message());
  }
  writeJSON(c.w, 200, *result);
}

void postStop(ApiCall& c) {
  std::string serverId;
  json::Value portValue;
  if (auto st = decodeJSON(c.r,
                           [&](json::ObjectReader& rd) {
                             rd.get("serverId", serverId);
                             rd.get("port", portValue);
                           });
      !st) {
    return writeDecodeError(c.w, st.error());
  }
  auto port = common::optionalPortFromJSON(portValue);
  if (!port) return writeJSONError(c.w, 400, port.error().message());
  if (!registryOf(c)) return;
  auto id = resolveServerIDParam(c.w, c.ctx, serverId, *port);
  if (!id) return;
  // As in the restart route, rights are checked on the resolved id, and before the test for a
  // missing operation, so 501 is seen only by callers who could have stopped the server.
  if (!manageCheck(c, *id)) return;
  if (!c.ctx.ops.stop) return notAvailable(c, "stop");
  auto result = c.ctx.ops.stop(*id, c.ctx);
  if (!result) {
    log::printf("Stop failed: {}", result.error().message());
    return writeJSONError(c.w, 500, result.error().message());
  }
  writeJSON(c.w, 200, *result);
}

// ---- the replacing and destroying routes ----

// The confirm text, the manage check and the remote role guard, in this order; answers itself
// and returns false when the request may not go on.
bool destructiveGuard(ApiCall& c, const std::string& serverId, const std::string& confirm,
                      std::string_view confirmMessage, std::string_view roleMessage) {
  // The caller must have refused an empty serverId beforehand, because an empty confirm would
  // match it here.
  if (confirm != serverId) {
    writeJSONError(c.w, 400, confirmMessage);
    return false;
  }
  if (!manageCheck(c, serverId)) return false;
  if (isRemote(c)) {
    auto role = readInstanceRole(serverId);
    // Local callers skip this test. For remote ones only the exact label "test" opens the way: a
    // missing, unreadable or different role is refused, so an instance that was never labeled is
    // protected too.
    if (!role || *role != "test") {
      writeJSONError(c.w, 403, roleMessage);
      return false;
    }
  }
  return true;
}

// Shared by the seed update and the re-link, since both replace the toolbox of an existing
// instance.
constexpr std::string_view kReplaceRoleMessage =
    "this deploy is not labeled 'test' — replacing its toolbox requires machine access";

void postUpdateFromSeed(ApiCall& c) {
  std::string serverId, confirm;
  // A body that cannot be decoded gets the same answer as a missing serverId; the decoding error
  // itself is not reported. The empty id has to be caught here because the guard below would
  // accept it together with an empty confirm.
  auto st = decodeStrings(c.r, {{"serverId", serverId}, {"confirm", confirm}});
  if (!st || serverId.empty()) return writeJSONError(c.w, 400, "serverId is required");
  if (!destructiveGuard(c, serverId, confirm,
                        "seed-update replaces the server's toolbox CODE under its data — set "
                        "confirm to the serverId to proceed",
                        kReplaceRoleMessage)) {
    return;
  }
  ServerRegistry* registry = registryOf(c);
  if (!registry) return;
  // Replacing code under a running process could leave it with a mix of old and new files, so a
  // listed server has to be stopped first.
  if (listedRunning(*registry, serverId)) {
    return writeJSONError(c.w, 409, "the server is running — stop it before updating its toolbox");
  }
  // Two different outcomes: an error reading the origin is answered with 404, while an instance
  // that was readable but has no seed recorded gets 409.
  auto seedId = instanceSeededFrom(serverId);
  if (!seedId) return writeJSONError(c.w, 404, seedId.error().message());
  if (seedId->empty()) {
    return writeJSONError(c.w, 409,
                          "this instance has no seededFrom — it is not a seed-started deploy "
                          "(topology members update by pull)");
  }
  // The id comes from a file inside the instance: only a toolbox id may name a library path.
  const std::string seedPath =
      validArchiveID(*seedId) ? libraryToolboxPath(*seedId) : std::string();
  // Empty covers two cases with one answer: the recorded id is not a valid toolbox id, or the
  // library has no seed by that id.
  if (seedPath.empty()) {
    return writeJSONError(c.w, 404,
                          "the library holds no seed " + *seedId +
                              " — import the newer seed first (the library import is the "
                              "trusted channel)");
  }
  // The library path is found by id, but what counts is the id inside the archive. If seededFrom
  // is "demo" and the manifest found there says "other", the update is refused. An unreadable
  // manifest is refused as well and shows as an empty id in the message.
  auto manifest = readKpakManifest(seedPath);
  if (!manifest || manifest->id != *seedId) {
    return writeJSONError(
        c.w, 409,
        fmt::format("the library seed's manifest id ({}) does not match this deploy's seededFrom "
                    "({}) — REFUSING: updating to an unrelated toolbox could do everything wrong",
                    manifest ? manifest->id : std::string(), *seedId));
  }
  if (!c.ctx.ops.seedUpdate) return notAvailable(c, "update-from-seed");
  if (auto done = c.ctx.ops.seedUpdate(serverId, seedPath, *seedId); !done) {
    return writeJSONError(c.w, 500, done.error().message());
  }
  json::Value v = json::Value::object();
  v["ok"] = true;
  v["updatedFrom"] = *seedId;
  writeJSON(c.w, 200, v);
}

void postRelink(ApiCall& c) {
  std::string serverId, toolboxId, peer, confirm;
  auto st = decodeStrings(
      c.r,
      {{"serverId", serverId}, {"toolboxId", toolboxId}, {"peer", peer}, {"confirm", confirm}});
  if (!st || serverId.empty() || toolboxId.empty()) {
    return writeJSONError(c.w, 400, "serverId and toolboxId are required");
  }
  if (!destructiveGuard(c, serverId, confirm,
                        "re-linking hard-resets the toolbox to the origin's content — set confirm "
                        "to the serverId to proceed",
                        kReplaceRoleMessage)) {
    return;
  }
  ServerRegistry* registry = registryOf(c);
  if (!registry) return;
  if (listedRunning(*registry, serverId)) {
    return writeJSONError(c.w, 409, "the server is running — stop it before re-linking");
  }
  // Stays empty when the request names no peer; the operation receives it that way. A name that
  // was given but does not resolve to a single peer ends the request instead of falling back to
  // that case.
  std::optional<Peer> origin;
  if (!peer.empty()) {
    if (!c.ctx.peers) return writeJSONError(c.w, 503, "peer store unavailable");
    origin = c.ctx.peers->Resolve(peer);
    if (!origin) return writeJSONError(c.w, 404, "no unique peer matches");
  }
  if (!c.ctx.ops.relink) return notAvailable(c, "relink");
  // A failed re-link is reported as 409, unlike the 500 used when launch, restart, stop or
  // uninstall fails.
  if (auto done = c.ctx.ops.relink(c.ctx, serverId, origin, toolboxId); !done) {
    return writeJSONError(c.w, 409, done.error().message());
  }
  json::Value v = json::Value::object();
  v["ok"] = true;
  v["toolboxId"] = toolboxId;
  writeJSON(c.w, 200, v);
}

void postUninstall(ApiCall& c) {
  std::string serverId, confirm;
  if (auto st = decodeStrings(c.r, {{"serverId", serverId}, {"confirm", confirm}}); !st) {
    return writeDecodeError(c.w, st.error());
  }
  // Besides the clearer message, this keeps an empty id with an empty confirm from passing the
  // comparison in destructiveGuard.
  if (serverId.empty()) return writeJSONError(c.w, 400, "serverId is required");
  if (!destructiveGuard(c, serverId, confirm,
                        "uninstall is destructive (deletes the server's data) — set confirm to the "
                        "serverId to proceed",
                        "this deploy is not labeled 'test' — destroying it requires machine access "
                        "(unlabeled deploys are protected like live)")) {
    return;
  }
  if (!registryOf(c)) return;
  if (!c.ctx.ops.destroy) return notAvailable(c, "uninstall");
  if (auto done = c.ctx.ops.destroy(serverId, c.ctx); !done) {
    log::printf("Uninstall failed: {}", done.error().message());
    return writeJSONError(c.w, 500, done.error().message());
  }
  // Comes only after the server has been destroyed: dropping the bindings earlier would take from
  // a bound key the right to retry a failed uninstall. The result is ignored because the data is
  // already gone and the request has done its work.
  if (c.ctx.bindings) (void)c.ctx.bindings->RemoveServer(serverId);
  writeJSON(c.w, 200, okAnswer());
}

void deleteServer(ApiCall& c) {
  // The route key ends in a slash, so the rest of the path is the id: "/api/servers/srv1" gives
  // "srv1". The path must be at least as long as the prefix, otherwise substr throws.
  const std::string serverId(
      std::string_view(c.r.path()).substr(std::string_view("/api/servers/").size()));
  if (serverId.empty()) return writeJSONError(c.w, 400, "serverId is required");
  if (!manageCheck(c, serverId)) return;
  ServerRegistry* registry = registryOf(c);
  if (!registry) return;
  // Only the registry row is released and, below, the key bindings are removed. This handler calls
  // neither the stop nor the destroy operation.
  if (!registry->ReleaseServer(serverId)) {
    json::Value v = json::Value::object();
    v["error"] = "Server not found";
    v["ok"] = false;
    return writeJSON(c.w, 404, v);
  }
  if (c.ctx.bindings) (void)c.ctx.bindings->RemoveServer(serverId);
  writeJSON(c.w, 200, okAnswer());
}

// ---- shutdown ----

void postShutdown(ApiCall& c) {
  if (isRemote(c)) return writeJSONError(c.w, 403, "shutdown is local-only");
  json::Value v = json::Value::object();
  v["ok"] = true;
  v["stopping"] = true;
  // The answer is written before the thread starts, since nothing can be sent once the process has
  // ended.
  writeJSON(c.w, 200, v);
  // The task owns copies of what it uses: it outlives this request.
  std::thread([delay = c.ctx.ops.shutdownDelay, stopWithManager = c.ctx.ops.stopWithManager,
               exitProcess = c.ctx.ops.exitProcess, registry = c.ctx.registry,
               vaults = c.ctx.privateVaults] {
    // The delay gives the response time to leave. The thread is detached because this handler must
    // return for the request to finish.
    std::this_thread::sleep_for(delay);
    log::print("shutdown requested via API");
    // Servers are stopped before the exit, as the real exitProcess does not return. If a store or
    // an operation is missing, that step is skipped; without exitProcess the manager simply keeps
    // running.
    if (stopWithManager && registry && vaults) stopWithManager(*registry, *vaults);
    if (exitProcess) exitProcess();
  }).detach();
}

}  // namespace

// A given id wins and is returned as it is, without a check that such a server exists; the port is
// then ignored. Otherwise the port is looked up in the registry first and then among the instances
// on disk, which also finds servers without a row. On nullopt the error answer (404 for an unknown
// port, 400 when neither was given) is already written.
std::optional<std::string> resolveServerIDParam(net::ResponseWriter& w, ApiContext& ctx,
                                                const std::string& serverId,
                                                std::optional<int> port) {
  if (!serverId.empty()) return serverId;
  if (port) {
    if (ctx.registry) {
      if (auto row = ctx.registry->GetServerByPort(*port)) return row->ServerID;
    }
    if (auto id = findInstanceByPort(*port)) return *id;
    writeJSONError(w, 404, fmt::format("no server on port {}", *port));
    return std::nullopt;
  }
  writeJSONError(w, 400, "serverId or port required");
  return std::nullopt;
}

// Connects the routes to the functions that do the work. Restart, stop and destroy dereference the
// registry and the vaults without a test, so they may be called only after a check such as
// registryOf. The shutdown delay is not set here and keeps the default of ServerOperations.
ServerOperations realServerOperations() {
  ServerOperations ops;
  ops.launch = [](const LaunchOptions& options, ApiContext& ctx) {
    LaunchConfig config;
    config.ToolboxesRoot = ctx.toolboxesRoot;
    config.ServerSource = ctx.serverSource;
    config.Registry = ctx.registry.get();
    return LaunchServer(options, config);
  };
  ops.restart = [](const std::string& serverId, const std::string& pull,
                   ApiContext& ctx) -> common::Result<json::Value> {
    auto r = RestartServer(serverId, pull, *ctx.registry, *ctx.privateVaults);
    if (!r) return common::fail(r.error());
    return toJSON(*r);
  };
  ops.stop = [](const std::string& serverId, ApiContext& ctx) -> common::Result<json::Value> {
    auto r = StopServer(serverId, *ctx.registry, *ctx.privateVaults);
    if (!r) return common::fail(r.error());
    return toJSON(*r);
  };
  ops.destroy = [](const std::string& serverId, ApiContext& ctx) {
    return DestroyServer(serverId, *ctx.registry, *ctx.privateVaults);
  };
  ops.seedUpdate = [](const std::string& serverId, const std::string& seedPath,
                      const std::string& seedId) {
    return seedUpdateInstance(serverId, seedPath, seedId);
  };
  ops.relink = [](ApiContext& ctx, const std::string& serverId, const std::optional<Peer>& peer,
                  const std::string& toolboxId) {
    // The port is read when the operation runs, not when it is installed, so it is the value
    // current at that moment.
    return relinkInstance(RelinkContext{ctx.httpPort.load(), ctx.identity}, serverId, peer,
                          toolboxId);
  };
  ops.stopWithManager = [](ServerRegistry& registry, vault::PrivateVaults& vaults) {
    stopWithManagerServers(registry, vaults);
  };
  ops.exitProcess = [] {
    // std::_Exit ends the process without flushing C streams, running exit handlers or destroying
    // statics. Buffered output would be lost without these two calls, and threads still serving
    // requests do not see shared objects such as the probe cache torn down under them.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
  };
  return ops;
}

// Each key is the method, a space and the path. Assigning replaces a handler already stored under
// the same key, so the order of installation matters if two installers use one. The DELETE key
// ends in a slash because deleteServer takes the id from what follows it.
void installServerRoutes(ApiContext& ctx) {
  ctx.routes["POST /api/servers/role"] = postRole;
  ctx.routes["POST /api/servers/launch"] = postLaunch;
  ctx.routes["POST /api/servers/request-port"] = postRequestPort;
  ctx.routes["POST /api/servers/confirm"] = postConfirm;
  ctx.routes["GET /api/servers"] = getServers;
  ctx.routes["GET /api/servers/lifecycle"] = getLifecycle;
  ctx.routes["POST /api/servers/lifecycle"] = postLifecycle;
  ctx.routes["POST /api/shutdown"] = postShutdown;
  ctx.routes["GET /api/instances"] = getInstances;
  ctx.routes["DELETE /api/servers/"] = deleteServer;
  ctx.routes["POST /api/servers/restart"] = postRestart;
  ctx.routes["POST /api/servers/stop"] = postStop;
  ctx.routes["POST /api/servers/update-from-seed"] = postUpdateFromSeed;
  ctx.routes["POST /api/servers/relink"] = postRelink;
  ctx.routes["POST /api/servers/uninstall"] = postUninstall;
}

}  // namespace kessimbar::manager
