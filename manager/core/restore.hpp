// Rebuilding the server registry when the daemon starts, and the health probes of instances.
//
// The registry lives in memory only while server processes outlive the daemon. restoreRegistry
// walks the instances root once, in ascending name order:
//   - a vault folder (vault.salt and vault.meta) is loaded locked into the private vaults and
//     never probed or registered;
//   - any other folder whose server/config.json holds a usable port (1..65535) is a candidate;
//     a folder without a readable config.json is passed over silently, one whose port is
//     missing, 0, out of range or not an integer is logged as unparseable.
// Every candidate is probed at the same time (one thread each, each probe bounded by its
// time-out). Live ones are recorded "running" under their folder name with no pid (a pid is
// only ever learnt from a process this daemon starts). The silent ones go to
// autoRestartOffline on a background thread owned by a RestoreTasks: each is registered
// "stopped" and, unless held down (.no-autostart) or started on request (idleShutdownMs > 0),
// restarted through the injected restart function, at most three at a time. A restart may wait
// a while for its slot; the restart function looks at the marker and the row again when its turn
// comes (AutoRestartServer), so a stop in the meantime holds.
//
// probeHealth is the plain /health probe shared with the supervisor: HTTPS to 127.0.0.1,
// accepting only the certificate of the instance's own server/certs/cert.pem (compared by
// SHA-256; the file is read for every probe, so an unreadable file fails the probe),
// presenting none. privateServerAlive is the signed probe of a private server.
//
// Nothing here holds a lock across a probe or a restart; the registry and the vaults lock
// inside their own operations, and one mutex guards the probe results while they are gathered.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "manager/core/registry.hpp"
#include "manager/vault/crypto.hpp"

namespace kessimbar::manager {

namespace vault {
class PrivateVaults;
}

inline constexpr std::chrono::milliseconds kRestoreProbeTimeout{2'000};
inline constexpr int kAutoRestartSlots = 3;

// What one /health probe learnt: alive, and the serverId the server reported ("" when it
// reported none or null).
struct HealthProbe {
  bool alive = false;
  std::string serverId;

  bool operator==(const HealthProbe&) const = default;
};

// GET https://127.0.0.1:<port>/health, the whole exchange limited to `timeout`, accepting only
// the certificate of <serverDir>/certs/cert.pem. Alive on a 2xx answer whose body's first JSON
// value is an object (or null) whose "serverId" (key matched without regard to case) is a
// string or null. Every failure is "not alive"; nothing is logged.
HealthProbe probeHealth(int port, const std::string& serverDir,
                        std::chrono::milliseconds timeout = kRestoreProbeTimeout);

// The same request signed with the vault key (empty body), sent with a 2-second limit and the
// same certificate rule; true only when the reported serverId equals expectedServerId byte for
// byte (an absent or null id never matches).
bool privateServerAlive(int port, const vault::Key& key, const std::string& expectedServerId,
                        const std::string& serverDir,
                        std::chrono::milliseconds timeout = kRestoreProbeTimeout);

// True when <instanceDir>/.no-autostart exists.
bool autostartDisabled(const std::string& instanceDir);

// True when <instanceDir>/server/config.json reads, parses and its idleShutdownMs is above 0.
bool onRequestServer(const std::string& instanceDir);

// The "name" of a toolbox.json when the file reads, parses as an object and the name is a
// non-empty string; nullopt otherwise.
std::optional<std::string> readToolboxName(const std::string& toolboxJsonPath);

// An instance found on disk: its folder name and the port of its config.json.
struct InstanceCandidate {
  std::string serverID;
  int port = 0;

  bool operator==(const InstanceCandidate&) const = default;
};

// What an automatic restart (this restore's, the supervisor's) was decided on: the server's
// registry row as the decider saw it, and whether the decision also rested on the instance not
// being held down. The restore's did (a stop writes ".no-autostart", which must keep the server
// down); the supervisor's respawn of a running server did not: keepalive looks at the row only,
// so a server whose autostart is "manual" (the same marker) is still kept alive while it runs,
// and a stop shows in the row (marked stopped).
struct AutoRestartBasis {
  std::string Status;
  std::optional<int> PID;
  bool HoldDownCounts = true;
};

// How an automatic restart ended when it did not fail: it restarted the server, or it found
// that the decision no longer applied and left the server alone (Skipped says why).
struct AutoRestartOutcome {
  bool Restarted = false;
  std::string Skipped;
};

// Restarts one server with no pull mode, decided on `basis` (the daemon passes
// AutoRestartServer, which looks again under the server's restart lock).
using RestartFunc = std::function<common::Result<AutoRestartOutcome>(
    const std::string& serverId, const AutoRestartBasis& basis)>;
// Probes one instance (the default is probeHealth with the restore time-out).
using ProbeFunc = std::function<HealthProbe(int port, const std::string& serverDir)>;

struct RestoreOptions {
  // Required: the restart of an offline instance. Without it, offline instances are only
  // registered stopped and each skipped restart is logged as failed.
  RestartFunc restart;
  // Empty: probeHealth with kRestoreProbeTimeout.
  ProbeFunc probe;
  // How many restarts may run at the same time.
  int restartSlots = kAutoRestartSlots;
};

// Owns the background auto-restart pass that restoreRegistry may start. wait() (and the
// destructor) blocks until the pass has finished every restart it started.
class RestoreTasks {
 public:
  RestoreTasks() = default;
  ~RestoreTasks();
  RestoreTasks(const RestoreTasks&) = delete;
  RestoreTasks& operator=(const RestoreTasks&) = delete;

  // Runs fn on a thread of its own; the previous pass, if any, is waited for first.
  void start(std::function<void()> fn);
  void wait();

 private:
  std::mutex mu_;
  std::thread thread_;
};

// Rebuilds the registry from the instances root (see the file comment) and starts the
// auto-restart of the offline candidates on `tasks`, returning without waiting for it.
// Errors: "restore: resolveInstancesRoot: %w", "restore: readdir %s: %w". A missing root is
// logged and is success.
common::Status restoreRegistry(ServerRegistry& registry, vault::PrivateVaults& vaults,
                               RestoreTasks& tasks, const RestoreOptions& options);

// Registers every candidate "stopped" (unless the registry already has a row for it) and
// restarts those that are neither held down nor on request, at most `slots` at a time, one
// thread per restart, each decided on a "stopped" row without a pid; a restart that finds the
// decision obsolete by the time it runs (a stop held the server down meanwhile) logs
// "restore: auto-restart %s skipped: %s". Returns after every restart has ended and "restore:
// auto-restart pass complete" was logged.
void autoRestartOffline(const std::vector<InstanceCandidate>& offline,
                        const std::string& instancesRoot, ServerRegistry& registry,
                        const RestartFunc& restart, int slots = kAutoRestartSlots);

}  // namespace kessimbar::manager
