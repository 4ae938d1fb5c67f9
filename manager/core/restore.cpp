/*
 * Finds out which server folders still have a live process behind them and brings the registry
 * into line. restoreRegistry sorts the folders into vaults and candidates, then probes the
 * candidates in parallel and joins those threads before it reads their shared results. The offline
 * list then moves to a RestoreTasks thread running autoRestartOffline, where a Gate limits how
 * many restarts run together. Both health probes go through fetchHealth and decodeHealthBody; they
 * differ in whether the request is signed and in how strictly the reported id is judged. That
 * background thread keeps a reference to the registry, so the RestoreTasks must be waited for or
 * destroyed before the registry is.
 */
#include "manager/core/restore.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <string_view>

#include "common/files.hpp"
#include "common/gotext.hpp"
#include "common/ids.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/x509.hpp"
#include "manager/core/instance_helpers.hpp"
#include "manager/core/lifecycle.hpp"
#include "manager/roots/bundle.hpp"
#include "manager/trust/private_auth.hpp"
#include "manager/vault/private_vaults.hpp"
#include "manager/vault/vault.hpp"
#include "net/https_client.hpp"

namespace kessimbar::manager {

namespace json = common::json;
namespace log = common::log;

namespace {

// 1 << 20 is 1,048,576, set as the body limit of a probe's answer.
constexpr std::size_t kProbeBodyLimit = 1u << 20;

// The SHA-256 fingerprint of the first certificate in a PEM file, "" when there is none.
std::string pinOf(const std::string& serverDir) {
  auto text = common::readFile(common::pathJoin({serverDir, "certs", "cert.pem"}));
  if (!text) return {};
  std::string_view rest = *text;
  // Each pass moves `rest` past the block just decoded, so a key or other block ahead of the
  // certificate is skipped. In a chain the first certificate is the one pinned.
  while (auto block = common::x509::pemDecodeFirst(rest, &rest)) {
    if (block->type == "CERTIFICATE") return common::x509::fingerprint(block->bytes);
  }
  return {};
}

// Decodes a /health body the way a record with one string field "serverId" is decoded: the
// first JSON value must be an object or null, and its serverId a string or null.
HealthProbe decodeHealthBody(std::string_view body) {
  auto value = json::parseFirst(body);
  if (!value) return {};
  // A body of `null` counts as alive with an empty id, while a number, string or array at the top
  // level falls through to the next check and counts as not alive.
  if (value->is_null()) return {true, ""};
  if (!value->is_object()) return {};
  json::ObjectReader reader(*value);
  std::string id;
  if (!reader.get("serverId", id)) return {};
  return {true, id};
}

// One GET /health; nullopt when the exchange failed or the status is not 2xx.
std::optional<std::string> fetchHealth(int port, const std::string& serverDir,
                                       std::chrono::milliseconds timeout,
                                       const vault::Key* signingKey) {
  // Must come before the cast to uint16_t below, which would wrap: 65537 would turn into port 1
  // and probe something else.
  if (port < 1 || port > 65535) return std::nullopt;
  const std::string pin = pinOf(serverDir);
  // Without a pin there is nothing to hold the server's certificate against, so the probe fails
  // before any connection is made.
  if (pin.empty()) return std::nullopt;

  net::ClientOptions client;
  client.check = net::ServerCheck::Pinned;
  client.pinnedFingerprint = pin;
  client.timeout = timeout;
  client.bodyLimit = kProbeBodyLimit;

  net::ClientRequest req;
  req.method = net::http::verb::get;
  req.target = "/health";
  if (signingKey != nullptr) {
    const std::string_view key(reinterpret_cast<const char*>(signingKey->data()),
                               signingKey->size());
    // The signature covers the same method and target that are sent, with an empty body. Change
    // one and the other has to follow. If signing fails, no request goes out, not even an unsigned
    // one.
    if (!signAndSetHeaders(req.headers, "GET", req.target, key, "")) return std::nullopt;
  }
  auto resp = net::httpsRequest("127.0.0.1", static_cast<std::uint16_t>(port), req, client);
  if (!resp || resp->status < 200 || resp->status > 299) return std::nullopt;
  return std::move(resp->body);
}

// A counting gate: at most `slots` holders at a time.
class Gate {
 public:
  // At least one slot is kept: with 0 or a negative count every acquire() would wait forever.
  explicit Gate(int slots) : free_(std::max(1, slots)) {}
  void acquire() {
    std::unique_lock lock(mu_);
    // The predicate is checked again after each wake-up, so a spurious wake-up or a slot already
    // taken by another thread just leads to more waiting.
    cv_.wait(lock, [&] { return free_ > 0; });
    --free_;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      ++free_;
    }
    // One release frees one slot, so waking one waiter is enough. Notifying after the lock is
    // dropped lets that waiter take the mutex at once.
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int free_;
};

std::optional<std::string> toolboxNameOf(const std::string& instanceDir) {
  return readToolboxName(common::pathJoin({instanceDir, "toolbox", "toolbox.json"}));
}

}  // namespace

HealthProbe probeHealth(int port, const std::string& serverDir, std::chrono::milliseconds timeout) {
  auto body = fetchHealth(port, serverDir, timeout, nullptr);
  if (!body) return {};
  return decodeHealthBody(*body);
}

bool privateServerAlive(int port, const vault::Key& key, const std::string& expectedServerId,
                        const std::string& serverDir, std::chrono::milliseconds timeout) {
  auto body = fetchHealth(port, serverDir, timeout, &key);
  if (!body) return false;
  const HealthProbe probe = decodeHealthBody(*body);
  // The emptiness check matters because a body of `null` or one without an id decodes as alive
  // with an id of "", which would otherwise equal an empty expectedServerId.
  return probe.alive && !expectedServerId.empty() && probe.serverId == expectedServerId;
}

bool autostartDisabled(const std::string& instanceDir) {
  return common::exists(common::pathJoin({instanceDir, kNoAutostartFile}));
}

bool onRequestServer(const std::string& instanceDir) { return idleShutdownMsOf(instanceDir) > 0; }

std::optional<std::string> readToolboxName(const std::string& toolboxJsonPath) {
  auto text = common::readFile(toolboxJsonPath);
  if (!text) return std::nullopt;
  auto doc = json::parse(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  json::ObjectReader reader(*doc);
  std::string name;
  // An empty name is treated like a missing one, so callers need to handle only nullopt.
  if (!reader.get("name", name) || name.empty()) return std::nullopt;
  return name;
}

RestoreTasks::~RestoreTasks() { wait(); }

void RestoreTasks::start(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  // Assigning to a std::thread that is still joinable ends the program, so the previous pass is
  // joined first. The lock is held during the join; fn must therefore not call start() or wait()
  // on the same object, as it would be waiting for itself.
  if (thread_.joinable()) thread_.join();
  thread_ = std::thread(std::move(fn));
}

void RestoreTasks::wait() {
  std::lock_guard lock(mu_);
  if (thread_.joinable()) thread_.join();
}

void autoRestartOffline(const std::vector<InstanceCandidate>& offline,
                        const std::string& instancesRoot, ServerRegistry& registry,
                        const RestartFunc& restart, int slots) {
  Gate gate(slots);
  std::vector<std::thread> tasks;
  for (const auto& c : offline) {
    const std::string instanceDir = common::pathJoin({instancesRoot, c.serverID});
    // Registered before the checks below, so that servers deliberately left stopped get a row too.
    registry.AddOfflineServer(c.serverID, c.port, toolboxNameOf(instanceDir));
    if (autostartDisabled(instanceDir)) {
      log::printf("restore: {} offline — autostart disabled (.no-autostart), leaving stopped",
                  c.serverID);
      continue;
    }
    if (onRequestServer(instanceDir)) {
      log::printf(
          "restore: {} offline — on-request (idle-shutdown), leaving stopped until relaunched",
          c.serverID);
      continue;
    }
    // The gate and the restart function are captured by reference, which holds because all threads
    // are joined before this function returns. With five servers and three slots, five threads
    // start, three restart and two wait in acquire().
    tasks.emplace_back([&gate, &restart, id = c.serverID] {
      gate.acquire();
      log::printf("restore: auto-restarting offline server {}", id);
      // Matches the row registered above: stopped, no pid. HoldDownCounts keeps its default of
      // true, since the marker was consulted for this decision.
      const AutoRestartBasis basis{std::string(kStatusStopped), std::nullopt};
      // Calling an empty std::function would throw, so a missing restart function becomes an
      // ordinary failure, logged below.
      auto outcome = restart ? restart(id, basis)
                             : common::Result<AutoRestartOutcome>(
                                   common::fail("no restart function"));
      if (!outcome) {
        log::printf("restore: auto-restart {} failed: {} (left stopped)", id,
                    outcome.error().message());
      } else if (!outcome->Restarted) {
        log::printf("restore: auto-restart {} skipped: {}", id, outcome->Skipped);
      } else {
        log::printf("restore: auto-restarted {}", id);
      }
      gate.release();
    });
  }
  for (auto& t : tasks) t.join();
  log::print("restore: auto-restart pass complete");
}

common::Status restoreRegistry(ServerRegistry& registry, vault::PrivateVaults& vaults,
                               RestoreTasks& tasks, const RestoreOptions& options) {
  auto root = resolveInstancesRoot();
  if (!root) return common::failWrap("restore: resolveInstancesRoot", root.error());

  auto entries = common::readDir(*root);
  if (!entries) {
    if (entries.error().isNotExist()) {
      log::printf("restore: instances root {} does not exist yet, nothing to restore", *root);
      return {};
    }
    return common::failWrap(fmt::format("restore: readdir {}", *root), entries.error());
  }

  std::vector<InstanceCandidate> candidates;
  int vaultsLoaded = 0;
  for (const auto& e : *entries) {
    if (!e.isDir()) continue;
    const std::string dir = common::pathJoin({*root, e.name});
    // Tested before anything else, and the `continue` applies even when loading fails, so a broken
    // vault is never taken for an instance.
    if (vault::IsVaultDir(dir)) {
      if (auto st = vaults.LoadVaultFromDisk(dir); !st) {
        log::printf("restore: vault {}: {}", dir, st.error().message());
      } else {
        ++vaultsLoaded;
      }
      continue;
    }
    // A folder name that could not be a server id (a control character) never gets a row.
    if (!common::validPathID(e.name)) continue;
    const std::string serverDir = common::pathJoin({dir, "server"});
    // Read here only to tell a folder without a config, passed over silently, from one whose port
    // cannot be used, which is logged.
    if (!common::readFile(common::pathJoin({serverDir, "config.json"}))) continue;
    auto port = readPortFromConfig(serverDir);
    if (!port) {
      log::printf("restore: skip {} — unparseable config.json", e.name);
      continue;
    }
    candidates.push_back({e.name, *port});
  }
  if (vaultsLoaded > 0) log::printf("restore: loaded {} private vault(s) (locked)", vaultsLoaded);
  if (candidates.empty()) {
    log::printf("restore: {} contains no instance directories", *root);
    return {};
  }

  // Called from several threads at once, so a probe supplied in the options must allow concurrent
  // calls.
  const ProbeFunc probe = options.probe ? options.probe : [](int port, const std::string& dir) {
    return probeHealth(port, dir, kRestoreProbeTimeout);
  };
  std::mutex mu;
  int adopted = 0;
  std::vector<InstanceCandidate> offline;
  {
    std::vector<std::thread> probes;
    probes.reserve(candidates.size());
    for (const auto& c : candidates) {
      // The candidate is copied, the rest is shared by reference; the join at the end of the block
      // keeps those locals alive long enough.
      probes.emplace_back([&, c] {
        const std::string instanceDir = common::pathJoin({*root, c.serverID});
        const HealthProbe result = probe(c.port, common::pathJoin({instanceDir, "server"}));
        if (!result.alive) {
          std::lock_guard lock(mu);
          // Offline servers are added in the order their probes finish, not in folder order.
          offline.push_back(c);
          return;
        }
        // A differing id is only logged. The folder name stays the key because the instance's
        // paths are built from it: folder "a" reporting "b" is adopted as "a".
        if (!result.serverId.empty() && result.serverId != c.serverID) {
          log::printf("restore: {} on :{} reports serverId={} (mismatch — adopting under dirname)",
                      c.serverID, c.port, common::goQuote(result.serverId));
        }
        registry.adoptInternal(c.serverID, c.port, toolboxNameOf(instanceDir), std::nullopt, false);
        {
          std::lock_guard lock(mu);
          ++adopted;
        }
        log::printf("restore: adopted {} on :{}", c.serverID, c.port);
      });
    }
    // After this join no probe thread is left, so `adopted` and `offline` can be read without the
    // mutex.
    for (auto& t : probes) t.join();
  }
  // Has to run before the block below, which moves `offline` away and would leave its size
  // meaningless.
  log::printf("restore: {} adopted (alive), {} offline, of {} instance(s) at {}", adopted,
              offline.size(), candidates.size(), *root);

  if (!offline.empty()) {
    // The list, root and options are moved or copied into the task because this function returns
    // while it may still be running.
    tasks.start([offline = std::move(offline), rootDir = *root, &registry,
                 restart = options.restart, slots = options.restartSlots] {
      autoRestartOffline(offline, rootDir, registry, restart, slots);
    });
  }
  return {};
}

}  // namespace kessimbar::manager
