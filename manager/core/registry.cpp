/*
 * Moves each server id through a small life cycle: ReservePort inserts a reserved row,
 * ConfirmServer makes it running, MarkStopped makes it stopped, and ReleaseServer or an expired
 * reservation deletes it. adoptInternal and AddOfflineServer enter rows directly as running or
 * stopped. Two mutexes split the work: mu_ covers servers_ and rng_, stopMu_ covers only the stop
 * flag, and sweepLoop drops stopMu_ before a sweep takes mu_. ReservationKeepAlive works against
 * the sweep from its own thread by moving ReservedAt forward until the launch confirms or loses
 * its row.
 */
#include "manager/core/registry.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "common/gotext.hpp"
#include "common/ids.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "platform/ports.hpp"

namespace kessimbar::manager {

namespace json = common::json;
using common::goQuote;

json::Value toJSON(const RegisteredServerEntry& e) {
  json::Value v = json::Value::object();
  v["serverId"] = e.ServerID;
  v["name"] = json::orNull(e.Name);
  v["port"] = e.Port;
  v["pid"] = json::orNull(e.PID);
  v["status"] = e.Status;
  v["reservedAt"] = e.ReservedAt;
  v["confirmedAt"] = json::orNull(e.ConfirmedAt);
  return v;
}

ServerRegistry::ServerRegistry(RegistryOptions options)
    : options_(std::move(options)), rng_(std::random_device{}()) {
  // The thread starts in the body, once every member it uses has been constructed.
  if (options_.sweepPeriod.count() > 0) {
    sweeper_ = std::thread([this] { sweepLoop(); });
  }
}

ServerRegistry::~ServerRegistry() { Stop(); }

void ServerRegistry::Stop() {
  {
    // Setting the flag under stopMu_ keeps sweepLoop from missing the notify between testing the
    // flag and going to sleep.
    std::lock_guard lock(stopMu_);
    stopped_ = true;
  }
  stopCv_.notify_all();
  // A thread that joins itself raises an error, hence the id check. After the first join the
  // thread is no longer joinable, so a repeated Stop falls through.
  if (sweeper_.joinable() && sweeper_.get_id() != std::this_thread::get_id()) sweeper_.join();
}

// Callers hold mu_, so an injected clock must not call back into the registry's row methods; it
// would block on the same mutex.
std::int64_t ServerRegistry::nowMs() const {
  if (options_.clock) return options_.clock();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

common::Result<int> ServerRegistry::ReservePort(const std::string& serverId,
                                                const std::optional<std::string>& name) {
  if (auto st = common::checkPathID(serverId, "server"); !st) return common::fail(st.error());
  std::lock_guard lock(mu_);
  // Erasing first puts the id's own port back into the draw: if 9050 is the last port and this id
  // holds it, a new reservation gets 9050 again.
  servers_.erase(serverId);
  auto port = findAvailablePortLocked();
  if (!port) return port;
  RegisteredServerEntry row;
  row.ServerID = serverId;
  row.Name = name;
  row.Port = *port;
  row.Status = kStatusReserved;
  row.ReservedAt = nowMs();
  servers_[serverId] = std::move(row);
  common::log::printf("Port {} reserved for {}", *port, goQuote(serverId));
  return *port;
}

// Requires mu_, which the caller keeps until the new row is inserted, so two reservations cannot
// draw the same port. Shuffling the range and taking the first usable port gives a random choice
// that tries each port at most once. An empty range ends in the error.
common::Result<int> ServerRegistry::findAvailablePortLocked() {
  std::set<int> held;
  for (const auto& [id, row] : servers_) held.insert(row.Port);
  std::vector<int> ports;
  for (int p = options_.firstPort; p <= options_.lastPort; ++p) ports.push_back(p);
  std::shuffle(ports.begin(), ports.end(), rng_);
  for (int p : ports) {
    // Ports held by a row are skipped before the probe, since a stopped or not yet started server
    // holds its port without listening on it.
    if (held.contains(p)) continue;
    const bool inUse = options_.probe ? options_.probe(p) : platform::portInUse(p);
    if (!inUse) return p;
  }
  return common::failf("no free ports in range {}-{} (checked registry + OS)", options_.firstPort,
                       options_.lastPort);
}

common::Status ServerRegistry::ConfirmServer(const std::string& serverId, int port,
                                             std::optional<int> pid) {
  std::lock_guard lock(mu_);
  auto it = servers_.find(serverId);
  if (it == servers_.end()) return common::failf("unknown server: {}", serverId);
  RegisteredServerEntry& row = it->second;
  // Checked before any write, so a mismatch leaves the row as it was.
  if (row.Port != port) {
    return common::failf("port mismatch: reserved {}, confirming {}", row.Port, port);
  }
  // Leaving the reserved status takes the row out of reach of the sweep and makes TouchReservation
  // return false.
  row.Status = kStatusRunning;
  row.ConfirmedAt = nowMs();
  row.PID = pid;
  common::log::printf("Server {} confirmed on port {} (private={})", goQuote(serverId), port,
                      row.Private);
  return {};
}

bool ServerRegistry::TouchReservation(const std::string& serverId, int port) {
  std::lock_guard lock(mu_);
  auto it = servers_.find(serverId);
  if (it == servers_.end()) return false;
  RegisteredServerEntry& row = it->second;
  if (row.Status != kStatusReserved || row.Port != port) return false;
  row.ReservedAt = nowMs();
  return true;
}

void ServerRegistry::adoptInternal(const std::string& serverId, int port,
                                   const std::optional<std::string>& name, std::optional<int> pid,
                                   bool isPrivate) {
  if (!common::validPathID(serverId)) return;
  std::lock_guard lock(mu_);
  const std::int64_t now = nowMs();
  RegisteredServerEntry row;
  row.ServerID = serverId;
  row.Name = name;
  row.Port = port;
  row.PID = pid;
  row.Status = kStatusRunning;
  row.ReservedAt = now;
  row.ConfirmedAt = now;
  row.Private = isPrivate;
  servers_[serverId] = std::move(row);
}

void ServerRegistry::AddOfflineServer(const std::string& serverId, int port,
                                      const std::optional<std::string>& name) {
  if (!common::validPathID(serverId)) return;
  std::lock_guard lock(mu_);
  // A row already known, whether reserved, running or stopped, wins over the offline one.
  if (servers_.contains(serverId)) return;
  RegisteredServerEntry row;
  row.ServerID = serverId;
  row.Name = name;
  row.Port = port;
  row.Status = kStatusStopped;
  row.ReservedAt = nowMs();
  servers_[serverId] = std::move(row);
}

void ServerRegistry::MarkStopped(const std::string& serverId) {
  std::lock_guard lock(mu_);
  auto it = servers_.find(serverId);
  if (it == servers_.end()) return;
  // The row stays in the table, so its port remains held and ConfirmServer can set it running
  // again on that port.
  it->second.Status = kStatusStopped;
  it->second.PID.reset();
}

bool ServerRegistry::ReleaseServer(const std::string& serverId) {
  std::lock_guard lock(mu_);
  auto it = servers_.find(serverId);
  if (it == servers_.end()) return false;
  // Logged before the erase, which invalidates the iterator.
  common::log::printf("Server {} released (was on port {})", goQuote(serverId), it->second.Port);
  servers_.erase(it);
  return true;
}

std::optional<RegisteredServerEntry> ServerRegistry::GetServer(const std::string& serverId) const {
  std::lock_guard lock(mu_);
  auto it = servers_.find(serverId);
  if (it == servers_.end()) return std::nullopt;
  return it->second;
}

std::optional<RegisteredServerEntry> ServerRegistry::GetServerByPort(int port) const {
  std::lock_guard lock(mu_);
  for (const auto& [id, row] : servers_) {
    if (row.Port == port) return row;
  }
  return std::nullopt;
}

std::vector<RegisteredServerEntry> ServerRegistry::GetServers() const {
  std::lock_guard lock(mu_);
  std::vector<RegisteredServerEntry> out;
  for (const auto& [id, row] : servers_) {
    if (!row.Private) out.push_back(row);
  }
  return out;
}

std::vector<RegisteredServerEntry> ServerRegistry::GetAllServersIncludingPrivate() const {
  std::lock_guard lock(mu_);
  std::vector<RegisteredServerEntry> out;
  out.reserve(servers_.size());
  for (const auto& [id, row] : servers_) out.push_back(row);
  return out;
}

void ServerRegistry::sweepStaleReservations() {
  std::lock_guard lock(mu_);
  // With a lifetime of 30,000 ms, a row reserved at 1,000,000 survives a sweep at 1,030,000, where
  // the cutoff equals its time, and goes at 1,030,001.
  const std::int64_t cutoff = nowMs() - options_.reservationLifetimeMs;
  for (auto it = servers_.begin(); it != servers_.end();) {
    const RegisteredServerEntry& row = it->second;
    if (row.Status == kStatusReserved && row.ReservedAt < cutoff) {
      common::log::printf("Reservation expired for {} (port {}), releasing", goQuote(row.ServerID),
                          row.Port);
      it = servers_.erase(it);
    } else {
      ++it;
    }
  }
}

void ServerRegistry::sweepLoop() {
  std::unique_lock lock(stopMu_);
  auto next = std::chrono::steady_clock::now() + options_.sweepPeriod;
  while (!stopped_) {
    // Waiting on the predicate ignores spurious wakeups: true means stop, false means the period
    // has passed. The first sweep therefore comes one full period after the start.
    if (stopCv_.wait_until(lock, next, [this] { return stopped_; })) break;
    // Released during the sweep so that Stop can set its flag meanwhile; the loop condition then
    // sees it after relocking.
    lock.unlock();
    sweepStaleReservations();
    lock.lock();
    // Advancing from the planned time, not from now, keeps the sweep's own duration from delaying
    // later ones.
    next += options_.sweepPeriod;
    // After a long stall (a suspended machine) the ticker drops the ticks it missed.
    const auto now = std::chrono::steady_clock::now();
    // With a 5 s period, a sweep due at 10 s that finishes at 60 s would leave next at 15 s; it
    // becomes 65 s instead of running the overdue sweeps back to back.
    if (next < now) next = now + options_.sweepPeriod;
  }
}

std::shared_ptr<ServerRegistry> NewServerRegistry(RegistryOptions options) {
  return std::make_shared<ServerRegistry>(std::move(options));
}

ReservationKeepAlive::ReservationKeepAlive(ServerRegistry& registry, std::string serverId, int port,
                                           std::chrono::milliseconds period) {
  // The registry is captured by reference and must outlive this object.
  thread_ = std::thread([this, &registry, id = std::move(serverId), port, period] {
    std::unique_lock lock(mu_);
    while (!done_) {
      // The lock is dropped while touching, which may wait for mu_ of the registry during a slow
      // port probe.
      lock.unlock();
      const bool alive = registry.TouchReservation(id, port);
      lock.lock();
      // The thread ends by itself here, yet it stays joinable, so the destructor still has to join
      // it.
      if (!alive) return;
      cv_.wait_for(lock, period, [this] { return done_; });
    }
  });
}

ReservationKeepAlive::~ReservationKeepAlive() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
  // Once the join returns, no further touch can reach the registry.
  if (thread_.joinable()) thread_.join();
}

}  // namespace kessimbar::manager
