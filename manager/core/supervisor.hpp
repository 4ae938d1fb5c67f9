// The keepalive supervisor: keeps the daemon's running servers alive.
//
// Every period (20 s) one sweep probes, one after another on the loop thread, the /health of
// every non-private registry row whose status is exactly "running" (probeHealth with a 4-second
// limit, pinned to the instance's own certificate). The first sweep comes one period after
// start(), not at once; sweeps never overlap, and ticks missed while a sweep ran start at most
// one further sweep.
//   - An ordinary server that misses 2 probes in a row is respawned through the restart
//     function on a thread of its own, decided on the row the sweep saw. While that respawn
//     runs, failed probes of the server are not counted. A successful respawn resets the
//     misses, and so does one that the restart function skipped because the server was
//     stopped, restarted or held down meanwhile ("supervisor: respawn %s skipped: %s"); a
//     failed one is logged and the next failed probe asks again.
//   - Respawns are budgeted: at most 5 per server within any 300 s. The sixth attempt logs the
//     crash-looping line once and the server is given up: no respawn until a probe succeeds.
//   - A server that starts on request (idleShutdownMs > 0) exits by itself when idle: 2 missed
//     probes in a row only mark its row stopped, so it is no longer probed.
//   - A healthy probe resets the misses and clears the given-up state.
//
// Locks: one mutex guards the per-server tables (misses, respawn times, in flight, given up).
// It is never held across a probe, a restart or any registry call, so it is never held
// together with the registry's lock. The registry is read through copies (GetServers).
//
// stop() ends the loop and joins its thread; a sweep in progress ends after the probe that is
// running, so a shutdown never waits for a whole sweep of unreachable servers. Respawns already
// started run to their end and are joined by the destructor (or waitRespawns()). start() and
// stop() belong to the owner's thread; sweepOnce() may be driven directly (tests) instead of
// the loop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "manager/core/registry.hpp"
#include "manager/core/restore.hpp"

namespace kessimbar::manager {

inline constexpr std::chrono::milliseconds kSupervisorPeriod{20'000};
inline constexpr std::chrono::milliseconds kSupervisorProbeTimeout{4'000};
inline constexpr int kSupervisorMissesToAct = 2;
inline constexpr int kSupervisorRestartBudget = 5;
inline constexpr std::chrono::milliseconds kSupervisorBudgetWindow{300'000};

struct SupervisorOptions {
  std::chrono::milliseconds period = kSupervisorPeriod;
  // Respawns allowed per server within `window`.
  int budget = kSupervisorRestartBudget;
  std::chrono::milliseconds window = kSupervisorBudgetWindow;
  // Monotonic "now" for the respawn budget; steady_clock when empty.
  std::function<std::chrono::steady_clock::time_point()> clock;
  // Probes one instance; empty: probeHealth with kSupervisorProbeTimeout.
  ProbeFunc probe;
  // Required: the respawn of one server with no pull mode.
  RestartFunc restart;
  // The instances root; resolveInstancesRoot when empty.
  std::function<common::Result<std::string>()> instancesRoot;
};

class Supervisor {
 public:
  Supervisor(std::shared_ptr<ServerRegistry> registry, SupervisorOptions options);
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Starts the loop thread and logs "supervisor: keepalive running (every %s)". Once only.
  void start();
  // Ends the loop (a sweep in progress stops before its next probe) and joins it. Later calls
  // do nothing.
  void stop();

  // One sweep on the calling thread (the loop runs exactly this).
  void sweepOnce();
  // Waits until every respawn started so far has ended.
  void waitRespawns();

 private:
  void loop();
  void checkOne(const std::string& serverId, int port, const std::string& serverDir,
                const AutoRestartBasis& basis);
  void noteOnRequest(const std::string& serverId, int port, const std::string& serverDir);
  bool allowRestartLocked(const std::string& serverId);
  void respawn(const std::string& serverId, const AutoRestartBasis& basis);
  std::chrono::steady_clock::time_point now() const;
  HealthProbe probe(int port, const std::string& serverDir) const;

  std::shared_ptr<ServerRegistry> registry_;
  SupervisorOptions options_;

  // Guards the four tables.
  std::mutex mu_;
  std::map<std::string, int> misses_;
  std::map<std::string, std::vector<std::chrono::steady_clock::time_point>> restarts_;
  std::map<std::string, bool> inFlight_;
  std::map<std::string, bool> gaveUp_;

  // The loop's stop signal.
  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  bool started_ = false;
  std::thread loop_;

  // Respawn threads; finished ones are joined when the next one starts.
  std::mutex respawnMu_;
  struct RespawnThread {
    std::thread thread;
    std::shared_ptr<bool> done;  // set under respawnMu_
  };
  std::vector<RespawnThread> respawns_;
};

}  // namespace kessimbar::manager
