/*
 * Keeps the companion's picture of the local daemon and turns it into output lines and JSON
 * answers. A lookup passes from the cached probe to the record of the announced port and on to the
 * emitter, so a port is reported when it first appears, not on each lookup. Starts are decided
 * under a lock of their own, taken before the state lock, and record a process id that tells a
 * slow start from a dead one. Closing repeats the lookup while such a start is pending, then asks
 * for the shutdown. The probe, clock and liveness callbacks run under the state lock, so they must
 * not call back into the object.
 */
#include "manager/companion/companion.hpp"

#include <algorithm>
#include <thread>
#include <utility>

#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "common/gotext.hpp"
#include "platform/process.hpp"

namespace kessimbar::manager::companion {

namespace json = common::json;

// ---- output lines ------------------------------------------------------------------------------

void LineEmitter::emitJSONLine(const json::Value& object) {
  if (!enabled_) return;
  // Built before the lock is taken, so the mutex covers only the writing.
  const std::string line = json::compactLine(object);
  std::lock_guard lock(mu_);
  out_.write(line.data(), static_cast<std::streamsize>(line.size()));
  out_.flush();
  out_.clear();  // a closed reader is not our concern; the next line tries again
}

json::Value announceLine(std::uint16_t port, std::string_view token) {
  json::Value v = json::Value::object();
  v["host"] = "127.0.0.1";
  v["port"] = port;
  v["token"] = std::string(token);
  return v;
}

json::Value helperEvent(std::string_view event, std::string_view fingerprint,
                        std::string_view url) {
  json::Value v = json::Value::object();
  v["event"] = std::string(event);
  v["fingerprint"] = std::string(fingerprint);
  v["url"] = std::string(url);
  return v;
}

common::Result<std::string> newCompanionToken() {
  auto bytes = common::randomBytes(24);
  if (!bytes) return common::fail(bytes.error());
  std::string token = common::base64Encode(common::asView(*bytes));
  std::replace(token.begin(), token.end(), '+', '-');
  std::replace(token.begin(), token.end(), '/', '_');
  // 24 bytes encode to 24 / 3 * 4 = 32 characters with no padding, so this removes something only
  // if the byte count stops being a multiple of 3.
  std::erase(token, '=');
  return token;
}

// ---- the daemon lookup -------------------------------------------------------------------------

CompanionDaemon::CompanionDaemon(Probe probe, Clock clock, std::chrono::milliseconds cacheFor,
                                 Alive alive, std::chrono::milliseconds startLimit)
    : probe_(std::move(probe)),
      clock_(std::move(clock)),
      cacheFor_(cacheFor),
      alive_(alive ? std::move(alive) : Alive([](int pid) { return platform::processAlive(pid); })),
      startLimit_(startLimit) {}

int CompanionDaemon::find() {
  std::lock_guard lock(mu_);
  const auto now = clock_();
  // A cached 0 is reused just like a port; an empty checked_ forces the probe.
  if (checked_ && now - *checked_ < cacheFor_) return port_;
  port_ = probe_();
  // The clock is read again so that the age counts from the probe's end: a probe running from 0 s
  // to 1.5 s serves lookups until 3.5 s.
  checked_ = clock_();
  if (port_ != 0) startingPid_ = 0;
  return port_;
}

common::Result<DaemonStart> CompanionDaemon::startOnce(
    const std::function<common::Result<int>()>& start, const std::function<int()>& lookup) {
  std::lock_guard serial(startMu_);
  if (startsEnded_) return common::fail("the companion is closing");
  if (starting()) return DaemonStart::Already;
  // A cached port of a daemon that has since gone would otherwise block the start.
  forget();
  if (lookup() != 0) return DaemonStart::Already;
  // Runs under startMu_ alone, so other threads can still call find() and starting(). A failure
  // leaves the state untouched, and the next attempt may start at once.
  auto pid = start();
  if (!pid) return common::fail(pid.error());
  {
    std::lock_guard lock(mu_);
    startedByUs_ = true;
    startingPid_ = *pid;
    startingSince_ = clock_();
    checked_.reset();  // the next lookup probes the new daemon
  }
  return DaemonStart::Started;
}

bool CompanionDaemon::weStartedItSoFar(bool endStarts) {
  std::lock_guard serial(startMu_);
  if (endStarts) startsEnded_ = true;
  return weStartedIt();
}

bool CompanionDaemon::starting() {
  std::lock_guard lock(mu_);
  if (startingPid_ <= 0) return false;
  // Zeroing the pid makes the end of a start final: later calls return false without asking alive_
  // again.
  if (clock_() - startingSince_ >= startLimit_ || !alive_(startingPid_)) startingPid_ = 0;
  return startingPid_ > 0;
}

void CompanionDaemon::forget() {
  std::lock_guard lock(mu_);
  checked_.reset();
}

bool CompanionDaemon::routeToAnnounce(int port) {
  std::lock_guard lock(mu_);
  // Clearing on 0 lets a daemon that comes back on the same port be announced again: 7000 gives
  // true, 7000 false, 0 false, 7000 true.
  if (port == 0) {
    announced_ = 0;
    return false;
  }
  if (port == announced_) return false;
  announced_ = port;
  return true;
}

void CompanionDaemon::unannounce(int port) {
  std::lock_guard lock(mu_);
  // Another thread may have announced a different port meanwhile; that one must stay.
  if (announced_ == port) announced_ = 0;
}

void CompanionDaemon::markStartedByUs() {
  std::lock_guard lock(mu_);
  startedByUs_ = true;
}

bool CompanionDaemon::weStartedIt() {
  std::lock_guard lock(mu_);
  return startedByUs_;
}

HandoffTarget handoffTarget(const CompanionServices& services, int port) {
  // The URL is filled in even when the info call fails, so callers must take the empty fingerprint
  // as the sign of failure.
  HandoffTarget t{"https://127.0.0.1:" + std::to_string(port), ""};
  if (auto info = services.daemonInfo(port); info && info->is_object()) {
    if (auto it = info->find("fingerprint"); it != info->end() && it->is_string()) {
      t.fingerprint = it->get<std::string>();
    }
  }
  return t;
}

int findAndAnnounce(CompanionDaemon& daemon, LineEmitter& emitter,
                    const CompanionServices& services) {
  const int port = daemon.find();
  if (!daemon.routeToAnnounce(port)) return port;
  const HandoffTarget t = handoffTarget(services, port);
  if (t.fingerprint.empty()) {
    // The desktop cannot pin an empty fingerprint: keep the announcement for a later lookup.
    daemon.unannounce(port);
    return port;
  }
  emitter.emitJSONLine(helperEvent("route", t.fingerprint, t.url));
  emitter.emitJSONLine(helperEvent("handoff", t.fingerprint, t.url));
  return port;
}

void stopTheDaemonWeStarted(CompanionDaemon& daemon, LineEmitter& emitter,
                            const CompanionServices& services, Closing why,
                            std::chrono::milliseconds lookInterval) {
  // Decided once a start under way has been made (and, when ending, with no start after it); the
  // run mode is read afterwards, since the mode route sets it before it starts.
  if (!daemon.weStartedItSoFar(why == Closing::Ending) || services.runMode() != "with-manager") {
    // weStartedItSoFar is tested first, so Closing::Ending refuses later starts even when the run
    // mode leads here.
    return;
  }
  // Never the cached answer: a status poll made while the daemon was still starting caches
  // "none" for two seconds.
  int port = 0;
  for (;;) {
    daemon.forget();
    port = findAndAnnounce(daemon, emitter, services);
    // starting() bounds the wait: it turns false when the process ends or the start limit passes,
    // at the defaults about 15 s / 250 ms = 60 rounds.
    if (port != 0 || !daemon.starting()) break;
    std::this_thread::sleep_for(lookInterval);
  }
  if (port == 0) return;
  services.log("companion: app closing \u2014 stopping the daemon we started (with-manager mode)");
  (void)services.shutdownDaemon(port);
  // As after a stop: the next lookup must not report the stopped daemon from the cache.
  daemon.forget();
}

void writeCompanionJSON(net::ResponseWriter& w, unsigned status, json::Value value) {
  if (value.is_object()) json::sortKeys(value);
  net::sendJSON(w, status, json::compactLine(value));
}

}  // namespace kessimbar::manager::companion
