/*
 * Turns repeated failed health probes into one of two actions: respawning a server or marking its
 * row stopped. loop() calls sweepOnce() on each tick; that picks the eligible rows and hands each
 * one to checkOne() or noteOnRequest(). checkOne() asks the restart budget and leaves the slow
 * restart to a thread made by respawn(). Sweep and respawn threads meet in the tables under mu_,
 * while stopMu_ covers the stop flag and respawnMu_ the thread list.
 */
#include "manager/core/supervisor.hpp"

#include <algorithm>

#include "common/gotext.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "manager/roots/bundle.hpp"

namespace kessimbar::manager {

namespace log = common::log;
using Clock = std::chrono::steady_clock;

Supervisor::Supervisor(std::shared_ptr<ServerRegistry> registry, SupervisorOptions options)
    : registry_(std::move(registry)), options_(std::move(options)) {
  // loop() divides by the period, so zero must not get through, and a negative one would keep the
  // next tick in the past.
  if (options_.period <= std::chrono::milliseconds(0)) options_.period = kSupervisorPeriod;
}

Supervisor::~Supervisor() {
  // The loop has to end first: a sweep still running could start a respawn after waitRespawns()
  // had found the list empty. Both kinds of thread use this object, so none may outlive it.
  stop();
  waitRespawns();
}

// The injected clock dates budget entries only. loop() reads the steady clock itself, so moving
// the injected one does not shift the ticks.
Clock::time_point Supervisor::now() const {
  return options_.clock ? options_.clock() : Clock::now();
}

HealthProbe Supervisor::probe(int port, const std::string& serverDir) const {
  if (options_.probe) return options_.probe(port, serverDir);
  return probeHealth(port, serverDir, kSupervisorProbeTimeout);
}

void Supervisor::start() {
  {
    std::lock_guard lock(stopMu_);
    // A second start would assign to a joinable thread, which terminates the process. stopping_ is
    // not reset, so start() after stop() does nothing.
    if (started_ || stopping_) return;
    started_ = true;
  }
  loop_ = std::thread([this] { loop(); });
  log::printf("supervisor: keepalive running (every {})", common::formatDuration(options_.period));
}

void Supervisor::stop() {
  {
    std::lock_guard lock(stopMu_);
    stopping_ = true;
  }
  stopCv_.notify_all();
  if (loop_.joinable()) loop_.join();
}

void Supervisor::loop() {
  // Ticks fall at start + k * period. Ticks that fell due while a sweep ran collapse into one,
  // which runs at once; later ones keep to the grid.
  const auto period = options_.period;
  auto next = Clock::now() + period;
  for (;;) {
    {
      std::unique_lock lock(stopMu_);
      if (stopCv_.wait_until(lock, next, [&] { return stopping_; })) return;
    }
    sweepOnce();
    next += period;
    const auto after = Clock::now();
    // With a 20 s period, next at 40 s and after at 85 s, two whole periods are added and next
    // becomes 80 s. That is already past, so one sweep runs at once and the following tick is 100
    // s.
    if (next < after) next += ((after - next) / period) * period;
  }
}

void Supervisor::sweepOnce() {
  auto root = options_.instancesRoot ? options_.instancesRoot() : resolveInstancesRoot();
  for (const auto& e : registry_->GetServers()) {
    if (e.Private || e.Status != kStatusRunning) continue;
    {
      // A stop cuts the sweep short between probes, so shutdown waits for one probe at most.
      std::lock_guard lock(stopMu_);
      if (stopping_) return;
    }
    const std::string instanceDir = root ? common::pathJoin({*root, e.ServerID}) : e.ServerID;
    const std::string serverDir = common::pathJoin({instanceDir, "server"});
    // Without a root, on-request servers cannot be told apart, so each row takes the respawn path
    // with a relative directory such as s1/server.
    if (root && onRequestServer(instanceDir)) {
      noteOnRequest(e.ServerID, e.Port, serverDir);
    } else {
      checkOne(e.ServerID, e.Port, serverDir, AutoRestartBasis{e.Status, e.PID, false});
    }
  }
}

void Supervisor::checkOne(const std::string& serverId, int port, const std::string& serverDir,
                          const AutoRestartBasis& basis) {
  if (probe(port, serverDir).alive) {
    std::lock_guard lock(mu_);
    // restarts_ is left alone, so a server that recovers briefly after each respawn still uses up
    // its budget.
    misses_[serverId] = 0;
    gaveUp_[serverId] = false;
    return;
  }
  int misses = 0;
  {
    std::unique_lock lock(mu_);
    if (inFlight_[serverId]) return;
    misses = ++misses_[serverId];
    if (misses < kSupervisorMissesToAct) return;
    if (gaveUp_[serverId]) return;
    if (!allowRestartLocked(serverId)) {
      gaveUp_[serverId] = true;
      lock.unlock();
      log::printf(
          "supervisor: {} crash-looping (>{} restarts/{}) — giving up until it recovers or is "
          "restarted manually",
          serverId, options_.budget, common::formatDuration(options_.window));
      return;
    }
    inFlight_[serverId] = true;
  }
  log::printf("supervisor: {} unhealthy ({} misses) — respawning", serverId, misses);
  respawn(serverId, basis);
}

bool Supervisor::allowRestartLocked(const std::string& serverId) {
  const auto t = now();
  auto& times = restarts_[serverId];
  // An entry exactly one window old is dropped: with a 60 s window, a respawn at 0 s still counts
  // at 59 s but not at 60 s.
  std::erase_if(times, [&](Clock::time_point at) { return !(at > t - options_.window); });
  if (static_cast<int>(times.size()) >= options_.budget) return false;
  // The attempt is booked before the restart runs, so failed and skipped ones count too.
  times.push_back(t);
  return true;
}

void Supervisor::respawn(const std::string& serverId, const AutoRestartBasis& basis) {
  auto done = std::make_shared<bool>(false);
  std::lock_guard lock(respawnMu_);
  std::erase_if(respawns_, [](RespawnThread& r) {
    if (!*r.done) return false;
    r.thread.join();
    return true;
  });
  respawns_.push_back(
      {std::thread([this, serverId, basis, done] {
         auto outcome = options_.restart ? options_.restart(serverId, basis)
                                         : common::Result<AutoRestartOutcome>(
                                               common::fail("no restart function"));
         {
           std::lock_guard l(mu_);
           inFlight_[serverId] = false;
           if (!outcome) {
             log::printf("supervisor: respawn {} failed: {}", serverId, outcome.error().message());
           } else {
             // Respawned, or left alone because it was stopped, restarted or held down
             // meanwhile: either way the misses counted so far are over.
             misses_[serverId] = 0;
             if (!outcome->Restarted) {
               log::printf("supervisor: respawn {} skipped: {}", serverId, outcome->Skipped);
             }
           }
         }
         std::lock_guard l(respawnMu_);
         *done = true;
       }),
       done});
}

void Supervisor::waitRespawns() {
  for (;;) {
    std::vector<RespawnThread> pending;
    {
      // The threads are joined outside respawnMu_, because each needs that lock to set its done
      // flag before it can end.
      std::lock_guard lock(respawnMu_);
      pending.swap(respawns_);
    }
    if (pending.empty()) return;
    for (auto& r : pending) r.thread.join();
  }
}

void Supervisor::noteOnRequest(const std::string& serverId, int port,
                               const std::string& serverDir) {
  if (probe(port, serverDir).alive) {
    std::lock_guard lock(mu_);
    misses_[serverId] = 0;
    return;
  }
  {
    std::lock_guard lock(mu_);
    int& misses = misses_[serverId];
    ++misses;
    if (misses < kSupervisorMissesToAct) return;
    misses = 0;
  }
  log::printf("supervisor: {} idle-exited (on-request) — marking stopped, not respawning",
              serverId);
  registry_->MarkStopped(serverId);
}

}  // namespace kessimbar::manager
