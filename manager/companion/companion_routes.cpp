// The companion's gates and routes (see companion.hpp).
#include <cctype>
#include <string>
#include <thread>
#include <utility>

#include <boost/beast/core/string.hpp>
#include <fmt/format.h>

#include "common/gotext.hpp"
#include "manager/companion/companion.hpp"
#include "net/loopback.hpp"
#include "net/page_headers.hpp"

namespace kessimbar::manager::companion {

namespace json = common::json;
namespace http = net::http;

namespace {

// Request bodies larger than this are refused.
constexpr std::size_t kMaxBody = 1 << 20;

json::Value errorBody(std::string_view text) {
  json::Value v = json::Value::object();
  v["error"] = std::string(text);
  return v;
}

json::Value okBody() {
  json::Value v = json::Value::object();
  v["ok"] = true;
  return v;
}

// Still a success: the stop route sends it when no daemon is found, the start route when no start
// was made.
json::Value alreadyBody() {
  json::Value v = okBody();
  v["already"] = true;
  return v;
}

bool hostIsOurs(std::string_view host, std::uint16_t port) {
  return boost::beast::iequals(host, fmt::format("127.0.0.1:{}", port)) ||
         boost::beast::iequals(host, fmt::format("localhost:{}", port));
}

// The comparison is case-sensitive, so any other spelling or method has to pass the origin checks
// in serve().
bool safeMethod(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS";
}

// Equal lengths first; then every byte is compared, so the time depends only on the length.
bool tokenMatches(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < given.size(); ++i) {
    // A differing byte sets bits that later equal bytes cannot clear: 'a' ^ 'b' is 0x61 ^ 0x62 =
    // 0x03, and OR with 0 keeps it. Leaving the loop early would show through the time how many
    // leading bytes were right.
    diff |= static_cast<unsigned char>(given[i] ^ expected[i]);
  }
  return diff == 0;
}

// The one text field of a request body: the first JSON value of the body, an object whose
// `key` (any case) is taken; unknown keys are ignored. Errors are "bad JSON: <decoder text>".
common::Result<std::string> readTextField(net::Request& r, std::string_view key) {
  auto body = r.readAll(kMaxBody);
  // A body that cannot be read, one over the size limit included, gets the same prefix as a syntax
  // error, and both callers answer 400.
  if (!body) return common::fail("bad JSON: " + body.error().message());
  if (auto first = json::parseFirst(*body); !first) {
    return common::fail("bad JSON: " + first.error().message());
  }
  // Stays empty unless the reader fills it. name() refuses an empty text itself; mode() hands it
  // to setRunMode to judge.
  std::string value;
  auto st = json::decodeInto(*body, [&](json::ObjectReader& reader) { reader.get(key, value); });
  if (!st) return common::fail("bad JSON: " + st.error().message());
  return value;
}

// One object serves every request and keeps nothing between them: config_ is not changed after
// construction, and the shared state lives in daemon_ and emitter_, which do their own locking.
class Routes {
 public:
  Routes(CompanionConfig config, CompanionDaemon& daemon, LineEmitter& emitter,
         const CompanionServices& services)
      : config_(std::move(config)), daemon_(daemon), emitter_(emitter), services_(services) {}

  void serve(net::Request& r, net::ResponseWriter& w) {
    if (!hostIsOurs(r.header("Host"), config_.port)) {
      return writeCompanionJSON(w, 403,
                                errorBody("forbidden: request is not addressed to this companion"));
    }
    if (!safeMethod(r.method())) {
      const auto& headers = r.headers();
      // Presence is tested apart from the value because clients that are not browsers often send
      // no Origin, and they must get through to the token check.
      const bool foreignOrigin = headers.find(http::field::origin) != headers.end() &&
                                 !net::isLoopbackOrigin(r.header("Origin"));
      if (foreignOrigin || boost::beast::iequals(r.header("Sec-Fetch-Site"), "cross-site")) {
        return writeCompanionJSON(w, 403, errorBody("forbidden: cross-site request refused"));
      }
    }
    // The whole header value is compared, scheme included and case-sensitive: a 32-character token
    // needs exactly 7 + 32 = 39 characters. An empty token skips this gate.
    if (!config_.token.empty() &&
        !tokenMatches(r.header("Authorization"), "Bearer " + config_.token)) {
      return writeCompanionJSON(w, 401, errorBody("unauthorized"));
    }
    route(r, w);
  }

 private:
  // Paths are matched whole, and a known path with the wrong method falls through to the 404, as
  // GET /companion/stop does. "/" is matched without regard to the method.
  void route(net::Request& r, net::ResponseWriter& w) {
    const std::string& m = r.method();
    const std::string& p = r.path();
    const bool get = m == "GET" || m == "HEAD";
    if (get && p == "/companion/status") return status(w);
    if (get && p == "/api/status") return apiStatus(w);
    if (m == "POST") {
      if (p == "/companion/open-ostrel") return openOstrel(w);
      if (p == "/companion/name") return name(r, w);
      if (p == "/companion/mode") return mode(r, w);
      if (p == "/companion/stop") return stop(w);
      if (p == "/companion/app-closing") return appClosing(w);
      if (p == "/companion/start") return start(w);
      if (p == "/companion/open") return open(w);
    }
    if (p == "/") {
      http::fields h;
      h.set(http::field::content_type, "text/html; charset=utf-8");
      net::setPageSecurityHeaders(h);
      (void)w.send(200, std::move(h), config_.startPage);
      return;
    }
    writeCompanionJSON(w, 404, errorBody("not found"));
  }

  // Has a side effect: any route that looks for the daemon, a plain status poll included, may
  // write the route and handoff lines for a port not yet announced.
  int lookup() { return findAndAnnounce(daemon_, emitter_, services_); }

  // The stop route's lookup: a fresh probe, never the cached answer. A status poll made while a
  // daemon was still starting caches "none" for two seconds; a stop in that window would
  // otherwise leave the running daemon alone.
  int lookupNow() {
    daemon_.forget();
    return lookup();
  }

  void status(net::ResponseWriter& w) {
    const int port = lookup();
    json::Value v = json::Value::object();
    v["daemon"] = port != 0;
    // Evaluated after the lookup, since a probe that sees the daemon ends the start in progress.
    // "daemon" and "starting" are thus never both true.
    v["starting"] = port == 0 && daemon_.starting();
    v["mode"] = services_.runMode();
    v["modes"] = services_.runModeOptions();
    v["name"] = services_.managerName();
    v["os"] = "linux";
    v["ostrelApp"] = !services_.ostrelAppPath().empty();
    if (port != 0) {
      // The daemon can stop answering between the lookup and this call. The three keys are then
      // absent, whereas a key missing from an info object that did arrive is sent as null.
      if (auto info = services_.daemonInfo(port); info && info->is_object()) {
        for (const char* key : {"version", "hostname", "nickname"}) {
          auto it = info->find(key);
          v[key] = it != info->end() ? *it : json::Value();
        }
      }
    }
    writeCompanionJSON(w, 200, std::move(v));
  }

  void apiStatus(net::ResponseWriter& w) {
    json::Value v = json::Value::object();
    v["daemon"] = lookup() != 0;
    // The version from the companion's configuration, unlike "version" in status(), which comes
    // from the daemon's info.
    v["version"] = config_.version;
    writeCompanionJSON(w, 200, std::move(v));
  }

  void openOstrel(net::ResponseWriter& w) {
    if (auto st = services_.openOstrelApp(); !st) {
      return writeCompanionJSON(w, 409, errorBody(st.error().message()));
    }
    writeCompanionJSON(w, 200, okBody());
  }

  void name(net::Request& r, net::ResponseWriter& w) {
    auto name = readTextField(r, "name");
    if (!name) return writeCompanionJSON(w, 400, errorBody(name.error().message()));
    // Trimming serves only this test: a name of blanks is refused, but an accepted one is passed
    // on with its surrounding spaces.
    if (common::trimSpace(*name).empty()) {
      return writeCompanionJSON(w, 400, errorBody("name is required"));
    }
    if (auto st = services_.setManagerName(*name); !st) {
      return writeCompanionJSON(w, 500, errorBody(st.error().message()));
    }
    json::Value v = okBody();
    // Read back from the service, so the answer shows the name now in force and not simply the
    // text that was sent.
    v["name"] = services_.managerName();
    writeCompanionJSON(w, 200, std::move(v));
  }

  void mode(net::Request& r, net::ResponseWriter& w) {
    auto mode = readTextField(r, "mode");
    if (!mode) return writeCompanionJSON(w, 400, errorBody(mode.error().message()));
    // The mode must be set before the start. In the other order, a closing notice that waited for
    // the start could still read the old mode and leave the new daemon running.
    if (auto st = services_.setRunMode(*mode); !st) {
      return writeCompanionJSON(w, 409, errorBody(st.error().message()));
    }
    if (*mode == "with-manager") {
      // A failed start is not reported here: the status shows the daemon still stopped.
      (void)startOnce();
    }
    json::Value v = okBody();
    v["mode"] = services_.runMode();
    writeCompanionJSON(w, 200, std::move(v));
  }

  // Answers once the daemon is gone: the daemon ends a moment after it has answered the
  // shutdown request, and a start made meanwhile would still find it and start nothing.
  void stop(net::ResponseWriter& w) {
    const int port = lookupNow();
    if (port == 0) return writeCompanionJSON(w, 200, alreadyBody());
    if (auto st = services_.shutdownDaemon(port); !st) {
      return writeCompanionJSON(w, 500, errorBody(st.error().message()));
    }
    // The first look comes at once. With the defaults the pauses add up to 40 * 250 ms = 10 s, the
    // figure in the error text; the time the probes take comes on top.
    for (int look = 0; look < config_.stopLooks; ++look) {
      // A lookup that finds nothing also clears the announced port, so a daemon started later on
      // the same port is announced again.
      if (lookupNow() == 0) return writeCompanionJSON(w, 200, okBody());
      std::this_thread::sleep_for(config_.stopInterval);
    }
    daemon_.forget();
    writeCompanionJSON(w, 500, errorBody("daemon did not exit within 10s"));
  }

  void appClosing(net::ResponseWriter& w) {
    // Can hold the request while a daemon of ours is still starting. Closing::Notice leaves later
    // starts allowed, and since the call returns nothing, the answer is 200 whatever came of the
    // shutdown.
    stopTheDaemonWeStarted(daemon_, emitter_, services_, Closing::Notice, config_.stopInterval);
    writeCompanionJSON(w, 200, okBody());
  }

  void start(net::ResponseWriter& w) {
    // Does not wait for the daemon to answer: success means the process was started, and status()
    // reports "starting" until a probe sees it.
    auto started = startOnce();
    if (!started) return writeCompanionJSON(w, 500, errorBody(started.error().message()));
    writeCompanionJSON(w, 200, *started == DaemonStart::Already ? alreadyBody() : okBody());
  }

  void open(net::ResponseWriter& w) {
    const int port = lookup();
    if (port == 0) return writeCompanionJSON(w, 409, errorBody("the daemon isn't running"));
    const HandoffTarget t = handoffTarget(services_, port);
    // The daemon was found but its fingerprint was not, hence 503 here and 409 above for no daemon
    // at all.
    if (t.fingerprint.empty()) {
      return writeCompanionJSON(w, 503, errorBody("daemon info unavailable"));
    }
    // Bypasses routeToAnnounce on purpose of the request: each open sends a handoff, even for a
    // port announced long ago. If the lookup above has just announced the port, a second handoff
    // line follows the first.
    emitter_.emitJSONLine(helperEvent("handoff", t.fingerprint, t.url));
    json::Value v = okBody();
    v["url"] = t.url;
    writeCompanionJSON(w, 200, std::move(v));
  }

  common::Result<DaemonStart> startOnce() {
    // The lookup runs while startOnce holds the start lock, so it must not call anything that
    // takes that lock again. Going through lookup() also announces a daemon that turns out to be
    // running already.
    return daemon_.startOnce(services_.startDaemon, [this] { return lookup(); });
  }

  // Holds startPage as a view, so the page text must outlive the handler although the rest of the
  // configuration is owned here.
  CompanionConfig config_;
  CompanionDaemon& daemon_;
  LineEmitter& emitter_;
  const CompanionServices& services_;
};

}  // namespace

net::Handler companionHandler(CompanionConfig config, CompanionDaemon& daemon, LineEmitter& emitter,
                              const CompanionServices& services) {
  // Copies of the returned handler share this one Routes, which lives until the last copy is gone.
  auto routes = std::make_shared<Routes>(std::move(config), daemon, emitter, services);
  return [routes](net::Request& r, net::ResponseWriter& w) { routes->serve(r, w); };
}

}  // namespace kessimbar::manager::companion
