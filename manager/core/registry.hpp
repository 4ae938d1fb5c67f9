// ServerRegistry: the daemon's in-memory table of server instances and their ports.
//
// One row per server id. New instances draw their port from a fixed range (9000-9100 by
// default) through ReservePort, which never hands out a port that another row holds (whatever
// its status or Private flag) or that a listen probe finds taken on this host. A reservation
// that nobody confirms expires: rows with status "reserved" older than the reservation
// lifetime (30 s) are removed by a sweep that runs every 5 s on the registry's own thread
// until Stop. A launch that works longer than that keeps its reservation fresh with
// TouchReservation (or a ReservationKeepAlive), so the sweep never takes a port from under a
// launch that is still running.
//
// Server ids that could not name a folder directly under the instances root (empty, ".", "..",
// path separators, NUL or control characters) never get a row.
//
// Concurrency: one mutex guards the table; every method that reads or changes rows holds it for
// its whole run, including the listen probes of a reservation, and takes no other lock.
// Readers get copies. Logging happens under the lock. Stop and the destructor take no row lock.
//
// The table lives in memory only and is lost when the process ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace kessimbar::manager {

inline constexpr int kInstancePortFirst = 9000;
inline constexpr int kInstancePortLast = 9100;
inline constexpr std::int64_t kReservationLifetimeMs = 30'000;
inline constexpr std::chrono::milliseconds kReservationSweepPeriod{5'000};

inline constexpr std::string_view kStatusReserved = "reserved";
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusStopped = "stopped";

struct RegisteredServerEntry {
  std::string ServerID;
  std::optional<std::string> Name;
  int Port = 0;
  std::optional<int> PID;
  std::string Status;
  std::int64_t ReservedAt = 0;  // Unix milliseconds
  std::optional<std::int64_t> ConfirmedAt;
  bool Private = false;  // never serialised

  bool operator==(const RegisteredServerEntry&) const = default;
};

// {"serverId","name","port","pid","status","reservedAt","confirmedAt"} in this order; absent
// optional fields are null. Private is never written.
common::json::Value toJSON(const RegisteredServerEntry& e);

struct RegistryOptions {
  // The port range, inclusive.
  int firstPort = kInstancePortFirst;
  int lastPort = kInstancePortLast;
  // How often the sweep runs; zero starts no sweep thread (sweepStaleReservations can still be
  // called directly).
  std::chrono::milliseconds sweepPeriod = kReservationSweepPeriod;
  // A reservation older than this (strictly) is removed by a sweep.
  std::int64_t reservationLifetimeMs = kReservationLifetimeMs;
  // Unix milliseconds now; the wall clock when empty.
  std::function<std::int64_t()> clock;
  // The OS probe of a port; platform::portInUse when empty.
  std::function<bool(int)> probe;
};

class ServerRegistry {
 public:
  explicit ServerRegistry(RegistryOptions options = {});
  ~ServerRegistry();
  ServerRegistry(const ServerRegistry&) = delete;
  ServerRegistry& operator=(const ServerRegistry&) = delete;

  // Fires the stop signal and waits for the sweep thread to end. Later calls do nothing.
  void Stop();

  // Removes any row of the id, draws a free port and inserts a "reserved" row. Errors:
  // "invalid server id" (no row is touched), "no free ports in range %d-%d (checked registry +
  // OS)" (the id's old row stays removed).
  common::Result<int> ReservePort(const std::string& serverId,
                                  const std::optional<std::string>& name = std::nullopt);

  // Sets the row "running" with ConfirmedAt now and PID pid (absent clears it), whatever its
  // status was. Errors: "unknown server: %s", "port mismatch: reserved %d, confirming %d".
  common::Status ConfirmServer(const std::string& serverId, int port, std::optional<int> pid);

  // Keeps a reservation alive: when the id's row is still "reserved" on `port`, its ReservedAt
  // becomes now and the result is true; otherwise nothing changes and the result is false.
  bool TouchReservation(const std::string& serverId, int port);

  // Inserts or replaces the id's row as "running" with ReservedAt = ConfirmedAt = now. No port
  // check, no log line. An invalid id is ignored.
  void adoptInternal(const std::string& serverId, int port, const std::optional<std::string>& name,
                     std::optional<int> pid, bool isPrivate);

  // Inserts a "stopped" row unless the id already has one. An invalid id is ignored.
  void AddOfflineServer(const std::string& serverId, int port,
                        const std::optional<std::string>& name);

  // Status "stopped" and no PID; port, name and times stay. A missing id is ignored.
  void MarkStopped(const std::string& serverId);

  // Deletes the id's row; true when there was one.
  bool ReleaseServer(const std::string& serverId);

  std::optional<RegisteredServerEntry> GetServer(const std::string& serverId) const;
  // A row holding the port (private rows included); the one with the smallest id when several do.
  std::optional<RegisteredServerEntry> GetServerByPort(int port) const;
  // Every row whose Private flag is false.
  std::vector<RegisteredServerEntry> GetServers() const;
  std::vector<RegisteredServerEntry> GetAllServersIncludingPrivate() const;

  // One sweep: removes every "reserved" row whose ReservedAt is strictly below
  // now - reservation lifetime. The sweep thread calls it once per period.
  void sweepStaleReservations();

 private:
  std::int64_t nowMs() const;
  common::Result<int> findAvailablePortLocked();
  void sweepLoop();

  RegistryOptions options_;
  mutable std::mutex mu_;
  std::map<std::string, RegisteredServerEntry> servers_;
  std::mt19937_64 rng_;

  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopped_ = false;
  std::thread sweeper_;
};

// A new empty registry with its sweep thread running.
std::shared_ptr<ServerRegistry> NewServerRegistry(RegistryOptions options = {});

// Keeps one reservation alive while a launch works: touches it at once and then every `period`
// on its own thread, until destroyed. Touching stops for good once the reservation is gone or
// confirmed.
class ReservationKeepAlive {
 public:
  ReservationKeepAlive(ServerRegistry& registry, std::string serverId, int port,
                       std::chrono::milliseconds period = std::chrono::milliseconds(2'000));
  ~ReservationKeepAlive();
  ReservationKeepAlive(const ReservationKeepAlive&) = delete;
  ReservationKeepAlive& operator=(const ReservationKeepAlive&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace kessimbar::manager
