// The companion: the small plain-HTTP server on 127.0.0.1 that the desktop application starts
// as its child (`kessimbar-manager companion --announce-json`) to report and control the local
// manager daemon and to show its start page.
//
// Output lines (LineEmitter): with --announce-json, one compact JSON object per line on
// standard output, keys ascending, "<>&" escaped, one line feed — the announce
// {"host","port","token"} first, then {"event","fingerprint","url"} events. Each line is
// written whole under one mutex and flushed at once (the reader is a pipe and waits for it).
// Without --announce-json nothing at all is written.
//
// Gates, on every request including "/": the Host header must be "127.0.0.1:<port>" or
// "localhost:<port>" (any case), else 403; a request other than GET/HEAD/OPTIONS whose Origin is
// not a loopback origin ("null" included) or that says "Sec-Fetch-Site: cross-site" is refused
// with 403; then, when a token exists, the first Authorization value must be "Bearer <token>"
// (lengths first, then a compare whose time depends only on the length), else 401.
//
// The daemon lookup (CompanionDaemon): `find` caches the probe's answer for 2 s and holds its
// mutex across the probe, so concurrent lookups probe once. `findAndAnnounce` emits a "route"
// and a "handoff" line for a daemon port not announced yet; when the daemon's /api/info gives no
// fingerprint it writes nothing and leaves the port unannounced, so the next lookup tries again.
// The two mutexes (lookup, emitter) are never held together.
//
// One daemon per start: a started daemon needs a while before it answers. `startOnce`
// (the Start button, the "with-manager" mode route and start-up) decides and starts under one
// lock, probing afresh, and the start then stays in progress until a probe sees the daemon, the
// started process ends, or 15 s pass; meanwhile every start answers "already". The status
// reports it as "starting". A stop answers once the daemon no longer answers, so a start right
// after it starts a new daemon. The app-closing notice waits for a daemon of ours that is still
// starting, so the daemon it started is stopped even when the application closes early. Its
// decision is made under the start lock, so a start under way is made first (and is then
// stopped); when the companion is ending (a stop signal), every later start is refused.
//
// Everything the companion asks of the rest of the manager (run mode, name, the daemon's info,
// shutdown and start, the sibling application) comes in through CompanionServices, so the routes
// run in-process in tests; the command binds the real ones.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"
#include "net/http_handler.hpp"

namespace kessimbar::manager::companion {

// Writes output lines; a no-op when disabled.
class LineEmitter {
 public:
  LineEmitter(bool enabled, std::ostream& out) : enabled_(enabled), out_(out) {}
  // One line: compact JSON, one line feed, written and flushed under the mutex. Write errors
  // are ignored.
  void emitJSONLine(const common::json::Value& object);

 private:
  bool enabled_;
  std::ostream& out_;
  std::mutex mu_;
};

// {"host":"127.0.0.1","port":N,"token":"..."}.
common::json::Value announceLine(std::uint16_t port, std::string_view token);
// {"event":...,"fingerprint":...,"url":...}.
common::json::Value helperEvent(std::string_view event, std::string_view fingerprint,
                                std::string_view url);

// 24 random bytes as unpadded URL-safe Base64 (32 characters).
common::Result<std::string> newCompanionToken();

// What a start did. Already: no start was made.
enum class DaemonStart { Already, Started };

// The companion's view of the local daemon.
class CompanionDaemon {
 public:
  using Probe = std::function<int()>;  // the daemon's API port, 0 when none answers
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Alive = std::function<bool(int pid)>;

  // `alive` tells whether a started daemon process still runs (default platform::processAlive).
  explicit CompanionDaemon(Probe probe, Clock clock = std::chrono::steady_clock::now,
                           std::chrono::milliseconds cacheFor = std::chrono::seconds(2),
                           Alive alive = {},
                           std::chrono::milliseconds startLimit = std::chrono::seconds(15));

  // The cached port while the last probe is younger than cacheFor, else a new probe (the mutex
  // is held across it). A probe that sees a daemon ends the start in progress.
  int find();
  // The next find probes at once.
  void forget();
  // 0 clears the announced port (false); the announced port again is false; another port
  // becomes the announced one (true).
  bool routeToAnnounce(int port);
  // Takes back an announcement of `port` that could not be written.
  void unannounce(int port);
  void markStartedByUs();
  bool weStartedIt();

  // Starts the daemon with `start` unless a start is in progress or `lookup` (called after the
  // cached answer is dropped) finds one; the started process counts as ours and its start is in
  // progress from then on. Two starts are decided one after the other, so they never both see
  // "no daemon". Errors: the start's; "the companion is closing" once the starts are ended.
  common::Result<DaemonStart> startOnce(const std::function<common::Result<int>()>& start,
                                        const std::function<int()>& lookup);
  // Whether this companion has started a daemon, decided under the start lock, so a start under
  // way is made (and counted) first. With `endStarts` every later start is refused.
  bool weStartedItSoFar(bool endStarts);
  // Whether a start is in progress: its process still runs, no probe has seen a daemon since,
  // and it began less than startLimit ago.
  bool starting();

 private:
  // Held while one start is decided and made; taken before mu_, never while holding it.
  std::mutex startMu_;
  std::mutex mu_;
  Probe probe_;
  Clock clock_;
  std::chrono::milliseconds cacheFor_;
  Alive alive_;
  std::chrono::milliseconds startLimit_;
  int port_ = 0;
  std::optional<std::chrono::steady_clock::time_point> checked_;
  int announced_ = 0;
  bool startedByUs_ = false;
  bool startsEnded_ = false;  // under startMu_
  int startingPid_ = 0;
  std::chrono::steady_clock::time_point startingSince_{};
};

// What the companion uses of the rest of the manager.
struct CompanionServices {
  // GET /api/info of the daemon on that port over the local daemon connection; nullopt on any
  // failure.
  std::function<std::optional<common::json::Value>(int port)> daemonInfo;
  // POST /api/shutdown; "daemon shutdown: http %d" for another status.
  std::function<common::Status(int port)> shutdownDaemon;
  // Starts the daemon detached from the companion; the started process's pid.
  std::function<common::Result<int>()> startDaemon;
  std::function<std::string()> runMode;
  std::function<common::Status(std::string_view)> setRunMode;
  std::function<common::json::Value()> runModeOptions;
  std::function<std::string()> managerName;
  std::function<common::Status(std::string_view)> setManagerName;
  std::function<std::string()> ostrelAppPath;
  std::function<common::Status()> openOstrelApp;
  // One line on standard error.
  std::function<void(std::string_view)> log;
};

struct CompanionConfig {
  std::string token;   // "" lets every request through the bearer gate
  std::uint16_t port;  // the listener's port, for the Host gate
  std::string version;
  // The page served at "/" (companionStartPage in the program).
  std::string_view startPage;
  // After a shutdown request the stop route looks for the daemon until it is gone: up to
  // stopLooks fresh lookups stopInterval apart (as `service stop`), then "daemon did not exit
  // within 10s". The app-closing notice looks for a daemon still starting stopInterval apart.
  int stopLooks = 40;
  std::chrono::milliseconds stopInterval{250};
};

// "https://127.0.0.1:<port>" and the info's "fingerprint" when it is a text, else "".
struct HandoffTarget {
  std::string url;
  std::string fingerprint;
};
HandoffTarget handoffTarget(const CompanionServices& services, int port);

// The lookup every route uses (see the file comment); the daemon's port or 0.
int findAndAnnounce(CompanionDaemon& daemon, LineEmitter& emitter,
                    const CompanionServices& services);

// Why the daemon we started is stopped: the app-closing notice (the companion serves on), or the
// companion's end (a stop signal), after which it starts no daemon.
enum class Closing { Notice, Ending };

// What the app-closing notice asks for, and what the companion does before it ends on a signal:
// in the "with-manager" run mode, the daemon that this companion started (weStartedItSoFar,
// ending the starts for Closing::Ending) is asked to shut down (found by a fresh lookup; while
// its start is still in progress the lookup is made again every `lookInterval` until the daemon
// answers or the start ends). Any other daemon, and every daemon in another run mode, is left
// alone. A failed shutdown request is not reported.
void stopTheDaemonWeStarted(CompanionDaemon& daemon, LineEmitter& emitter,
                            const CompanionServices& services, Closing why,
                            std::chrono::milliseconds lookInterval = std::chrono::milliseconds(250));

// Every JSON answer of the companion: the headers of net::sendJSON (Content-Type
// application/json, X-Content-Type-Options nosniff), the status, the value as one compact line
// (an object's keys in ascending order).
void writeCompanionJSON(net::ResponseWriter& w, unsigned status, common::json::Value value);

// The handler of every request: gates, then the routes. The referenced objects must outlive it.
net::Handler companionHandler(CompanionConfig config, CompanionDaemon& daemon, LineEmitter& emitter,
                              const CompanionServices& services);

}  // namespace kessimbar::manager::companion
