/*
 * Exercises the companion's HTTP routes, daemon lookup and announcement lines in process, without
 * a socket or a real daemon. The fixture wires a recording fake of the manager, a hand-moved clock
 * and an emitter that writes to a string into one handler; a test sends requests through call()
 * and compares the answers, the recorded starts and shutdowns, and the emitted lines. Lookups are
 * cached for two seconds, so after changing the fake daemon a test must call forget(), move the
 * clock or use a route that probes afresh. Tests of waiting and of simultaneous starts build their
 * own daemon object and handler.
 */
#include "manager/companion/companion.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include "common/gotext.hpp"
#include "manager/companion/start_page.hpp"
#include "net/page_headers.hpp"
#include "tests/support/eventually.hpp"

namespace kessimbar::manager::companion {
namespace KESSIMBAR_TEST_FILE_NS {

namespace json = common::json;
using namespace std::chrono_literals;

// Goes into both the handler's config and the default Host header of call(), so a plain request
// passes the host gate.
constexpr std::uint16_t kPort = 47000;
// The parentheses matter: with braces, 64 and 'a' would become two characters instead of 64 times
// the letter a.
const std::string kFingerprint(64, 'a');

// The rest of the manager, as the companion sees it, recorded.
struct FakeManager {
  // 0 stands for no daemon. A successful fake start sets 41250 and an accepted shutdown sets 0
  // again; tests also set it directly to play a daemon that comes or goes by itself.
  int daemonPort = 0;  // what the probe finds
  // Counts real probes, not find() calls, which is how tests tell a cached answer from a fresh
  // one.
  std::atomic<int> probes{0};
  // Emptied by a test to play a daemon that answers the probe but gives no info.
  std::optional<json::Value> info =
      json::Value{{"fingerprint", kFingerprint}, {"hostname", "box"}, {"version", "0.7.7"}};
  std::string mode = "manual";
  std::string name = "desk";
  std::string ostrelPath;
  // A default Status means success; tests assign a failure to make the next start or shutdown
  // fail.
  common::Status startResult;
  common::Status shutdownResult;
  bool daemonStaysAfterShutdown = false;
  bool startedProcessRuns = true;  // what the started daemon's pid tells
  // The ports in the order asked, refused shutdowns included, because the port is recorded before
  // the result is looked at.
  std::vector<int> shutdowns;
  // Counts attempts, so a failed start is counted too.
  int starts = 0;
  std::vector<std::string> logs;

  // The lambdas capture this, so the fake must outlive the services and stay where it is. In
  // return, a field changed in the middle of a test takes effect at the next call, with no need to
  // rebuild the handler.
  CompanionServices services() {
    CompanionServices s;
    s.daemonInfo = [this](int) { return info; };
    s.shutdownDaemon = [this](int port) {
      shutdowns.push_back(port);
      // Only an accepted shutdown makes the daemon vanish, and not even that when the test wants a
      // daemon that stays.
      if (shutdownResult && !daemonStaysAfterShutdown) daemonPort = 0;
      return shutdownResult;
    };
    s.startDaemon = [this]() -> common::Result<int> {
      ++starts;
      if (!startResult) return common::fail(startResult.error());
      daemonPort = 41250;
      // A different pid for each start: 4001 for the first, 4002 for the second.
      return 4000 + starts;
    };
    s.runMode = [this] { return mode; };
    s.setRunMode = [this](std::string_view m) -> common::Status {
      if (m != "manual" && m != "with-manager" && m != "login") {
        return common::fail("mode must be one of manual, with-manager, login, always");
      }
      mode = m;
      return {};
    };
    s.runModeOptions = [] {
      return json::Value::array(
          {json::Value{{"available", true}, {"id", "manual"}, {"label", "M"}, {"reason", ""}}});
    };
    s.managerName = [this] { return name; };
    s.setManagerName = [this](std::string_view n) -> common::Status {
      // Stored trimmed: " Den <1> " becomes "Den <1>", which is the name the route is expected to
      // answer with.
      name = common::trimSpace(n);
      return {};
    };
    s.ostrelAppPath = [this] { return ostrelPath; };
    s.openOstrelApp = [] { return common::fail("Kessimbar Ostrel isn't installed"); };
    s.log = [this](std::string_view line) { logs.emplace_back(line); };
    return s;
  }
};

class CompanionTest : public ::testing::Test {
 protected:
  // The members below are initialised in this order and depend on it: services comes from fake,
  // emitter writes to out, and handler is built last because makeHandler uses daemon, emitter and
  // services.
  FakeManager fake;
  CompanionServices services = fake.services();
  std::ostringstream out;
  LineEmitter emitter{true, out};
  // The arguments are the probe, the clock, how long an answer is cached, and whether the process
  // of a started daemon still runs.
  CompanionDaemon daemon{[this] {
                           ++fake.probes;
                           return fake.daemonPort;
                         },
                         [this] { return now; }, 2s,
                         [this](int) { return fake.startedProcessRuns; }};
  // Moves only when a test adds to it, so the two-second cache and the 15-second start limit are
  // tested without sleeping.
  std::chrono::steady_clock::time_point now{};
  // An empty token switches the bearer gate off, so tests of other things need no Authorization
  // header.
  net::Handler handler = makeHandler("");

  net::Handler makeHandler(std::string token) {
    CompanionConfig config{std::move(token), kPort, "0.7.7", "<!doctype html>page"};
    // Three looks, 1 ms apart, keep the test with a daemon that never exits down to a few
    // milliseconds.
    config.stopLooks = 3;
    config.stopInterval = 1ms;
    return companionHandler(std::move(config), daemon, emitter, services);
  }

  // Runs the handler on the calling thread, so the recorder is complete on return. The target is
  // used as the path unchanged; no query is split off. Without h the request goes to the fixture's
  // own handler.
  net::ResponseRecorder call(std::string method, std::string target, std::string body = "",
                             std::vector<std::pair<std::string, std::string>> headers = {},
                             const net::Handler* h = nullptr) {
    net::RequestHead head;
    head.method = std::move(method);
    head.target = target;
    head.path = target;
    head.headers.set("Host", "127.0.0.1:" + std::to_string(kPort));
    // Set after the default Host, so a "Host" entry in headers replaces it; the host gate test
    // relies on this.
    for (auto& [k, v] : headers) head.headers.set(k, v);
    net::Request r(std::move(head), std::move(body));
    net::ResponseRecorder w;
    (h != nullptr ? *h : handler)(r, w);
    return w;
  }

  // Also empties the buffer, so each check covers just the lines written since the previous
  // takeLines().
  std::string takeLines() {
    std::string s = out.str();
    out.str("");
    return s;
  }

  // Spells the line out by hand rather than through helperEvent, so that key order, spacing and
  // the final line feed are checked independently of the code under test.
  static std::string event(const char* kind, const std::string& fp = kFingerprint,
                           int port = 41250) {
    return std::string(R"({"event":")") + kind + R"(","fingerprint":")" + fp +
           R"(","url":"https://127.0.0.1:)" + std::to_string(port) + "\"}\n";
  }
};

TEST_F(CompanionTest, OutputLinesAreCompactSortedEscapedAndOnlyWithAnnounce) {
  emitter.emitJSONLine(announceLine(47123, "tok"));
  emitter.emitJSONLine(helperEvent("route", "<&>", "https://127.0.0.1:1"));
  EXPECT_EQ(takeLines(),
            "{\"host\":\"127.0.0.1\",\"port\":47123,\"token\":\"tok\"}\n"
            "{\"event\":\"route\",\"fingerprint\":\"\\u003c\\u0026\\u003e\","
            "\"url\":\"https://127.0.0.1:1\"}\n");

  std::ostringstream silent;
  // With announcing off the emitter accepts the same calls and writes nothing, so callers need no
  // check of their own.
  LineEmitter off(false, silent);
  off.emitJSONLine(announceLine(1, "x"));
  EXPECT_EQ(silent.str(), "");

  auto token = newCompanionToken();
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(token->size(), 32u);
  // The 64 characters of URL-safe base64 without padding, so the token can stand in a header or
  // URL unescaped.
  EXPECT_EQ(
      token->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  EXPECT_NE(*token, *newCompanionToken());
}

TEST_F(CompanionTest, FindCachesForTwoSecondsAndConcurrentLookupsProbeOnce) {
  fake.daemonPort = 41250;
  EXPECT_EQ(daemon.find(), 41250);
  // One millisecond short of the limit still gives the cached answer; at exactly 2000 ms the
  // answer has expired and the daemon is probed again.
  now += 1999ms;
  EXPECT_EQ(daemon.find(), 41250);
  EXPECT_EQ(fake.probes, 1);
  now += 1ms;
  fake.daemonPort = 0;
  EXPECT_EQ(daemon.find(), 0);
  EXPECT_EQ(fake.probes, 2);
  // The clock has not moved since the last probe, so the third probe can only come from forget().
  // A cached "none" is dropped just like a cached port.
  daemon.forget();
  EXPECT_EQ(daemon.find(), 0);
  EXPECT_EQ(fake.probes, 3);

  // Lookups at once: the probe holds the lock, the others wait for its answer.
  std::atomic<int> slowProbes{0};
  // The fixture's clock stands still here, so a thread that arrives after the 100 ms probe gets
  // the cached port. The count is therefore 1 however the eight threads are scheduled.
  CompanionDaemon slow(
      [&] {
        ++slowProbes;
        std::this_thread::sleep_for(100ms);
        return 43800;
      },
      [this] { return now; });
  std::vector<std::thread> threads;
  std::atomic<int> found{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (slow.find() == 43800) ++found;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(slowProbes, 1);
  EXPECT_EQ(found, 8);
}

// What has been announced is remembered apart from the cached port: forget() forces a new probe
// but no second announcement. Only a lookup that finds no daemon makes the next one count as new.
TEST_F(CompanionTest, ADaemonIsAnnouncedOnceUntilItIsGoneAndBack) {
  EXPECT_EQ(findAndAnnounce(daemon, emitter, services), 0);
  EXPECT_EQ(takeLines(), "");

  fake.daemonPort = 41250;
  daemon.forget();
  EXPECT_EQ(findAndAnnounce(daemon, emitter, services), 41250);
  EXPECT_EQ(takeLines(), event("route") + event("handoff"));
  daemon.forget();
  findAndAnnounce(daemon, emitter, services);
  EXPECT_EQ(takeLines(), "");

  // This lookup has to happen while the daemon is gone; without it the return would go unnoticed
  // and nothing would be written.
  fake.daemonPort = 0;
  daemon.forget();
  findAndAnnounce(daemon, emitter, services);
  fake.daemonPort = 41250;
  daemon.forget();
  findAndAnnounce(daemon, emitter, services);
  EXPECT_EQ(takeLines(), event("route") + event("handoff"));
}

// The port is still returned when the info lacks a fingerprint or is absent altogether. The daemon
// is then not marked as announced, so a later lookup with a fingerprint writes both lines.
TEST_F(CompanionTest, NoFingerprintWritesNothingAndTheNextLookupRetries) {
  fake.daemonPort = 41250;
  fake.info = json::Value{{"version", "0.7.7"}};
  EXPECT_EQ(findAndAnnounce(daemon, emitter, services), 41250);
  fake.info.reset();
  daemon.forget();
  findAndAnnounce(daemon, emitter, services);
  // Opening needs the fingerprint for its handoff line, so a running daemon without info gives
  // 503, not the 409 of a daemon that isn't running.
  auto open = call("POST", "/companion/open");
  EXPECT_EQ(open.code, 503u);
  EXPECT_EQ(open.body, "{\"error\":\"daemon info unavailable\"}\n");
  EXPECT_EQ(takeLines(), "");

  fake.info = json::Value{{"fingerprint", kFingerprint}};
  daemon.forget();
  findAndAnnounce(daemon, emitter, services);
  EXPECT_EQ(takeLines(), event("route") + event("handoff"));
}

TEST_F(CompanionTest, HostAndCrossSiteGatesComeFirst) {
  // The handler wants a token that these requests mostly leave out, so 401 shows that the host and
  // cross-site gates let a request through.
  const net::Handler tokened = makeHandler("secret-token");
  struct Case {
    const char* method;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned code;
    const char* body;
  };
  const char* notOurs = "{\"error\":\"forbidden: request is not addressed to this companion\"}\n";
  const char* crossSite = "{\"error\":\"forbidden: cross-site request refused\"}\n";
  const char* unauthorized = "{\"error\":\"unauthorized\"}\n";
  const std::string port = std::to_string(kPort);
  // The localhost:1 row carries the right token and is still refused, which puts the host gate
  // ahead of the bearer gate. A foreign Origin stops a POST but not a GET, and a loopback Origin
  // on another port, 51000 here, is accepted.
  const Case cases[] = {
      {"GET", {{"Host", "127.0.0.1:1"}}, 403, notOurs},
      {"GET", {{"Host", "evil.example:" + port}}, 403, notOurs},
      {"GET", {{"Host", "127.0.0.1"}}, 403, notOurs},
      {"POST", {{"Host", "localhost:1"}, {"Authorization", "Bearer secret-token"}}, 403, notOurs},
      {"POST", {{"Origin", "https://evil.example"}}, 403, crossSite},
      {"POST", {{"Origin", "null"}}, 403, crossSite},
      {"POST", {{"Sec-Fetch-Site", "cross-site"}}, 403, crossSite},
      // Passing the first gates, the bearer gate answers.
      {"GET", {{"Host", "LocalHost:" + port}}, 401, unauthorized},
      {"GET", {{"Origin", "https://evil.example"}}, 401, unauthorized},
      {"POST", {{"Origin", "http://127.0.0.1:51000"}}, 401, unauthorized},
      {"POST", {{"Sec-Fetch-Site", "same-origin"}}, 401, unauthorized},
  };
  for (const auto& c : cases) {
    // POST /companion/status is no route and would be 404; getting 403 or 401 shows that the gates
    // run before routing.
    for (const char* path : {"/", "/companion/status"}) {
      auto w = call(c.method, path, "", c.headers, &tokened);
      EXPECT_EQ(w.code, c.code) << c.method << " " << path << " " << c.headers.front().second;
      EXPECT_EQ(w.body, c.body) << c.method << " " << path;
      EXPECT_EQ(w.headers["Content-Type"], "application/json");
      EXPECT_EQ(w.headers["X-Content-Type-Options"], "nosniff");
    }
  }
}

TEST_F(CompanionTest, TheBearerGateComparesTheWholeTokenOnEveryPath) {
  const net::Handler tokened = makeHandler("secret-token");
  // In turn: no value, one character short, one too many, the last letter in the wrong case, the
  // scheme in lower case, and the token without its scheme.
  for (const char* auth : {"", "Bearer secret-toke", "Bearer secret-tokenn", "Bearer secret-tokeN",
                           "bearer secret-token", "secret-token"}) {
    for (const char* path : {"/", "/api/status"}) {
      auto w = call("GET", path, "", {{"Authorization", auth}}, &tokened);
      EXPECT_EQ(w.code, 401u) << auth << " " << path;
    }
  }
  EXPECT_EQ(call("GET", "/", "", {{"Authorization", "Bearer secret-token"}}, &tokened).code, 200u);
  // No token: everything passes.
  EXPECT_EQ(call("GET", "/").code, 200u);
}

TEST_F(CompanionTest, RoutesMatchMethodAndExactPath) {
  auto page = call("GET", "/");
  EXPECT_EQ(page.body, "<!doctype html>page");
  EXPECT_EQ(page.headers["Content-Type"], "text/html; charset=utf-8");
  // The page has to carry the whole shared set of security headers, so a header added to that
  // table is checked here without a change to the test.
  for (const auto& h : net::kPageSecurityHeaders) EXPECT_EQ(page.headers[h.name], h.value);
  EXPECT_EQ(call("POST", "/").body, "<!doctype html>page");
  // Each pair misses a route in one way: a wrong method, an unknown path, or a trailing slash. All
  // of them give the same JSON 404.
  for (auto [method, path] : {std::pair{"GET", "/companion/stop"},
                              {"GET", "/index.html"},
                              {"POST", "/companion/status"},
                              {"GET", "/companion/status/"}}) {
    auto w = call(method, path);
    EXPECT_EQ(w.code, 404u) << method << path;
    EXPECT_EQ(w.body, "{\"error\":\"not found\"}\n");
    EXPECT_EQ(w.headers["X-Content-Type-Options"], "nosniff");
  }
  // HEAD is accepted where GET is.
  EXPECT_EQ(call("HEAD", "/companion/status").code, 200u);
  auto status = call("GET", "/api/status");
  EXPECT_EQ(status.body, "{\"daemon\":false,\"version\":\"0.7.7\"}\n");
  EXPECT_EQ(status.headers["X-Content-Type-Options"], "nosniff");
}

// Without a daemon the hostname, nickname and version keys are left out altogether. With one they
// appear, and nickname is null because the fake's info has none.
TEST_F(CompanionTest, StatusCopiesTheDaemonsDetailsOnlyFromItsInfo) {
  EXPECT_EQ(call("GET", "/companion/status").body,
            "{\"daemon\":false,\"mode\":\"manual\",\"modes\":[{\"available\":true,\"id\":"
            "\"manual\",\"label\":\"M\",\"reason\":\"\"}],\"name\":\"desk\",\"os\":\"linux\","
            "\"ostrelApp\":false,\"starting\":false}\n");
  fake.daemonPort = 41250;
  fake.ostrelPath = "/opt/Kessimbar/Ostrel/KessimbarOstrel";
  // The first status call cached "no daemon" and the clock stands still, so the second would
  // repeat that answer without this.
  daemon.forget();
  auto w = call("GET", "/companion/status");
  EXPECT_EQ(w.body,
            "{\"daemon\":true,\"hostname\":\"box\",\"mode\":\"manual\",\"modes\":[{\"available\":"
            "true,\"id\":\"manual\",\"label\":\"M\",\"reason\":\"\"}],\"name\":\"desk\","
            "\"nickname\":null,\"os\":\"linux\",\"ostrelApp\":true,\"starting\":false,"
            "\"version\":\"0.7.7\"}\n");
  // A status poll that finds a new daemon announces it as well; no separate lookup is needed.
  EXPECT_EQ(takeLines(), event("route") + event("handoff"));
}

// Bodies are read leniently: "NAME" matches name, unknown keys are ignored, and so is text after
// the first JSON value. A name of blanks counts as missing, and a mode refused by setRunMode
// becomes a 409 with its message.
TEST_F(CompanionTest, NameAndModeBodies) {
  struct Case {
    const char* path;
    const char* body;
    unsigned code;
    const char* answer;
  };
  const Case cases[] = {
      {"/companion/name", "", 400, "{\"error\":\"bad JSON: EOF\"}\n"},
      {"/companion/name", "{\"name\":", 400, "{\"error\":\"bad JSON: unexpected EOF\"}\n"},
      {"/companion/name", "{\"name\":\"  \"}", 400, "{\"error\":\"name is required\"}\n"},
      {"/companion/name", "{}", 400, "{\"error\":\"name is required\"}\n"},
      {"/companion/name", "{\"NAME\":\" Den <1> \",\"x\":1} trailing", 200,
       "{\"name\":\"Den \\u003c1\\u003e\",\"ok\":true}\n"},
      {"/companion/mode", "{\"mode\":\"on-demand\"}", 409,
       "{\"error\":\"mode must be one of manual, with-manager, login, always\"}\n"},
      {"/companion/mode", "{\"mode\":\"login\"}", 200, "{\"mode\":\"login\",\"ok\":true}\n"},
  };
  for (const auto& c : cases) {
    auto w = call("POST", c.path, c.body);
    EXPECT_EQ(w.code, c.code) << c.body;
    EXPECT_EQ(w.body, c.answer) << c.body;
  }
  // Switching to "login" starts nothing; only "with-manager" does.
  EXPECT_EQ(fake.starts, 0);

  // 1048576 letters plus the 11 bytes of JSON around them make 1048587 bytes, which is over the
  // body limit. The reader's error comes back as 400, like other bad JSON.
  auto big = call("POST", "/companion/name", "{\"name\":\"" + std::string(1 << 20, 'a') + "\"}");
  EXPECT_EQ(big.code, 400u);
  EXPECT_EQ(big.body, "{\"error\":\"bad JSON: http: request body too large\"}\n");
}

TEST_F(CompanionTest, WithManagerModeStartsAMissingDaemon) {
  auto w = call("POST", "/companion/mode", "{\"mode\":\"with-manager\"}");
  EXPECT_EQ(w.body, "{\"mode\":\"with-manager\",\"ok\":true}\n");
  EXPECT_EQ(fake.starts, 1);
  EXPECT_TRUE(daemon.weStartedIt());
  // The cache was dropped: the started daemon is seen at once.
  EXPECT_EQ(daemon.find(), 41250);

  // A failed start is not reported by the mode route.
  FakeManager other;
  other.startResult = common::fail("boom");
  CompanionServices s = other.services();
  CompanionDaemon d([] { return 0; });
  net::Handler h = companionHandler({"", kPort, "0.7.7", ""}, d, emitter, s);
  auto failed = call("POST", "/companion/mode", "{\"mode\":\"with-manager\"}", {}, &h);
  EXPECT_EQ(failed.code, 200u);
  EXPECT_FALSE(d.weStartedIt());
}

TEST_F(CompanionTest, StartStopAndOpen) {
  // Stopping when nothing runs is a success marked "already", whereas opening needs a daemon and
  // answers 409.
  EXPECT_EQ(call("POST", "/companion/stop").body, "{\"already\":true,\"ok\":true}\n");
  EXPECT_EQ(call("POST", "/companion/open").body, "{\"error\":\"the daemon isn't running\"}\n");
  EXPECT_EQ(call("POST", "/companion/open").code, 409u);

  fake.startResult = common::fail("open log: permission denied");
  auto failed = call("POST", "/companion/start");
  EXPECT_EQ(failed.code, 500u);
  EXPECT_EQ(failed.body, "{\"error\":\"open log: permission denied\"}\n");
  EXPECT_FALSE(daemon.weStartedIt());

  fake.startResult = {};
  EXPECT_EQ(call("POST", "/companion/start").body, "{\"ok\":true}\n");
  EXPECT_TRUE(daemon.weStartedIt());
  // Answered from the start still in progress, so no second daemon is started.
  EXPECT_EQ(call("POST", "/companion/start").body, "{\"already\":true,\"ok\":true}\n");
  EXPECT_EQ(takeLines(), "");  // the start in progress answered; no lookup yet

  // Three lines: the lookup finds the daemon for the first time and writes route and handoff, then
  // opening writes a handoff of its own.
  auto open = call("POST", "/companion/open");
  EXPECT_EQ(open.body, "{\"ok\":true,\"url\":\"https://127.0.0.1:41250\"}\n");
  EXPECT_EQ(takeLines(), event("route") + event("handoff") + event("handoff"));

  // A refused shutdown passes its error on and leaves the daemon running, so the next stop sends a
  // second request; that is why 41250 is recorded twice.
  fake.shutdownResult = common::fail("daemon shutdown: http 403");
  auto refused = call("POST", "/companion/stop");
  EXPECT_EQ(refused.code, 500u);
  EXPECT_EQ(refused.body, "{\"error\":\"daemon shutdown: http 403\"}\n");
  fake.shutdownResult = {};
  EXPECT_EQ(call("POST", "/companion/stop").body, "{\"ok\":true}\n");
  EXPECT_EQ(fake.shutdowns, (std::vector<int>{41250, 41250}));
  // The stop answered once the daemon was gone: nothing reports it any more.
  EXPECT_EQ(call("GET", "/api/status").body, "{\"daemon\":false,\"version\":\"0.7.7\"}\n");

  // A daemon that still answers after its shutdown request is a failed stop.
  fake.daemonPort = 41250;
  // The shutdown is accepted but the port keeps answering, so all three looks find it. The 10s in
  // the message is fixed text and not worked out from the shortened wait.
  fake.daemonStaysAfterShutdown = true;
  auto stays = call("POST", "/companion/stop");
  EXPECT_EQ(stays.code, 500u);
  EXPECT_EQ(stays.body, "{\"error\":\"daemon did not exit within 10s\"}\n");

  EXPECT_EQ(call("POST", "/companion/open-ostrel").body,
            "{\"error\":\"Kessimbar Ostrel isn't installed\"}\n");
}

// Both conditions must hold: the daemon was started by this companion and the mode is
// "with-manager". The first two requests each miss one, and must neither send a shutdown nor write
// a log line.
TEST_F(CompanionTest, AppClosingStopsOnlyTheDaemonWeStartedInWithManagerMode) {
  fake.daemonPort = 41250;
  // Not started by us.
  fake.mode = "with-manager";
  EXPECT_EQ(call("POST", "/companion/app-closing").body, "{\"ok\":true}\n");
  // Started by us, but manual.
  daemon.markStartedByUs();
  fake.mode = "manual";
  EXPECT_EQ(call("POST", "/companion/app-closing").body, "{\"ok\":true}\n");
  EXPECT_TRUE(fake.shutdowns.empty());
  EXPECT_TRUE(fake.logs.empty());

  fake.mode = "with-manager";
  fake.shutdownResult = common::fail("daemon shutdown: http 500");  // ignored
  auto w = call("POST", "/companion/app-closing");
  EXPECT_EQ(w.code, 200u);
  EXPECT_EQ(w.body, "{\"ok\":true}\n");
  EXPECT_EQ(fake.shutdowns, std::vector<int>{41250});
  // The clock stands still, so an answer left in the cache would keep the count unchanged.
  const int probes = fake.probes;
  daemon.find();
  EXPECT_EQ(fake.probes, probes + 1);  // forgotten after the shutdown
  EXPECT_EQ(fake.logs, std::vector<std::string>{"companion: app closing \u2014 stopping the "
                                                "daemon we started (with-manager mode)"});
}

// The daemon that this companion started came up less than two seconds after a status poll
// cached "no daemon": a stop and the app-closing notice still find it and stop it.
TEST_F(CompanionTest, StopAndAppClosingProbeAfreshInsteadOfTrustingTheCache) {
  fake.mode = "with-manager";
  EXPECT_EQ(call("POST", "/companion/start").body, "{\"ok\":true}\n");
  // The single start above serves both rounds: the daemon still counts as ours for app-closing
  // after the stop route has shut it down.
  for (const char* route : {"/companion/stop", "/companion/app-closing"}) {
    SCOPED_TRACE(route);
    fake.daemonPort = 0;
    EXPECT_EQ(daemon.find(), 0);  // the status poll while the daemon is starting
    fake.daemonPort = 41250;      // up now, within the cache's two seconds
    fake.shutdowns.clear();
    EXPECT_EQ(call("POST", route).body, "{\"ok\":true}\n");
    EXPECT_EQ(fake.shutdowns, std::vector<int>{41250});
  }
}

// The application closes while the daemon it had this companion start is still starting: the
// notice waits for the daemon to answer and stops it; a start whose process ends stops nothing.
TEST_F(CompanionTest, AppClosingWaitsForADaemonOfOursThatIsStillStarting) {
  fake.mode = "with-manager";
  for (const bool comesUp : {true, false}) {
    SCOPED_TRACE(comesUp ? "the daemon comes up" : "its process ends");
    bool started = false;
    int looks = 0;  // lookups since the start; the third finds the daemon, or its process gone
    // Looks are counted only once started is true, so the start's own check beforehand is left
    // out. Looks 1 and 2 find nothing; look 3 gives 41250, or 0 together with a process check that
    // now says the process has ended.
    CompanionDaemon d([&] { return started && ++looks >= 3 && comesUp ? 41250 : 0; },
                      std::chrono::steady_clock::now, 2s,
                      [&](int) { return comesUp || looks < 3; });
    CompanionConfig config{"", kPort, "0.7.7", ""};
    config.stopInterval = 1ms;
    net::Handler h = companionHandler(std::move(config), d, emitter, services);
    // Replaced after the handler was built, so the test relies on the handler referring to
    // services and not holding a copy. The lambda refers to locals of this round and must not be
    // called after it.
    services.startDaemon = [&]() -> common::Result<int> {
      started = true;
      return 4242;
    };
    ASSERT_EQ(call("POST", "/companion/start", "", {}, &h).body, "{\"ok\":true}\n");
    fake.shutdowns.clear();
    EXPECT_EQ(call("POST", "/companion/app-closing", "", {}, &h).body, "{\"ok\":true}\n");
    EXPECT_EQ(fake.shutdowns, comesUp ? std::vector<int>{41250} : std::vector<int>{});
    // The wait ends at the look that settles the matter, in both rounds.
    EXPECT_EQ(looks, 3);
  }
}

// The application closes (or a stop signal comes) while a start is being made on another thread:
// the decision waits for that start and then stops its daemon. Once the companion is ending, no
// start follows, so no daemon of ours is left behind; after the notice it serves on.
TEST_F(CompanionTest, TheStopDecisionWaitsForAStartUnderWayAndAnEndingCompanionStartsNoMore) {
  fake.mode = "with-manager";
  struct Case {
    const char* name;
    Closing why;
    std::string laterStart;  // the answer of a start after the decision
  };
  const Case cases[] = {
      {"the app-closing notice", Closing::Notice, "{\"ok\":true}\n"},
      {"a stop signal", Closing::Ending, "{\"error\":\"the companion is closing\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CompanionDaemon d([this] { return fake.daemonPort; });
    net::Handler h = companionHandler({"", kPort, "0.7.7", ""}, d, emitter, services);
    // entered tells the test that a start is inside startDaemon; release lets that start finish.
    // The shared future stays ready, so a later start passes straight through.
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> starts{0};
    services.startDaemon = [&]() -> common::Result<int> {
      // Only the first start may set the promise, as a second set_value would throw; the notice
      // round does start a second time.
      if (++starts == 1) entered.set_value();
      released.wait();
      fake.daemonPort = 41250;
      return 4242;
    };
    fake.daemonPort = 0;
    fake.shutdowns.clear();
    std::string answer;
    std::thread start([&] { answer = call("POST", "/companion/start", "", {}, &h).body; });
    // Without this wait the closing thread could decide before any start was under way, and the
    // test would check nothing.
    entered.get_future().wait();
    std::atomic<bool> decided{false};
    std::thread closing([&] {
      stopTheDaemonWeStarted(d, emitter, services, c.why, 1ms);
      decided = true;
    });
    // The decision must still be open after 200 ms. A slow closing thread cannot make this check
    // fail wrongly.
    EXPECT_FALSE(testing::eventually([&] { return decided.load(); }, 200ms))
        << "decided while a start was under way";
    // Has to come before the joins: the start waits for it, and the closing thread waits for the
    // start.
    release.set_value();
    start.join();
    closing.join();
    EXPECT_EQ(answer, "{\"ok\":true}\n");
    EXPECT_EQ(fake.shutdowns, std::vector<int>{41250});

    // Plays the stopped daemon, so the last start is decided by the kind of closing and not by a
    // daemon found running.
    fake.daemonPort = 0;
    EXPECT_EQ(call("POST", "/companion/start", "", {}, &h).body, c.laterStart);
  }
}

// A started daemon answers only after a while: until then every start, from whichever route,
// answers "already" and the status says "starting". The start ends when a probe sees the
// daemon, when its process ends, or after 15 s.
TEST_F(CompanionTest, OneStartAtATimeUntilItsDaemonAnswersItsProcessEndsOrTimeRunsOut) {
  const std::string already = "{\"already\":true,\"ok\":true}\n";
  const std::string started = "{\"ok\":true}\n";
  // Asks through the status route, as the start page would, so the lookup made by that route can
  // itself end the start.
  auto startingNow = [&] {
    return call("GET", "/companion/status").body.find("\"starting\":true") != std::string::npos;
  };
  struct Case {
    const char* name;
    std::function<void()> ends;  // ends the start in progress
  };
  const Case cases[] = {
      {"the daemon answers",
       [&] {
         fake.daemonPort = 41250;
         now += 2s;  // past the cached "none"
       }},
      {"its process ends", [&] { fake.startedProcessRuns = false; }},
      {"15 s pass", [&] { now += 15s; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.daemonPort = 0;
    fake.startedProcessRuns = true;
    fake.starts = 0;
    ASSERT_EQ(call("POST", "/companion/start").body, started);
    // The fake's startDaemon sets the port at once, so it is taken back here to play a daemon that
    // is slow to answer.
    fake.daemonPort = 0;  // started, not answering yet
    // Still within the 15 s of a start, but past the two-second cache, so the requests below probe
    // again and find nothing.
    now += 14s;
    EXPECT_EQ(call("POST", "/companion/start").body, already);
    EXPECT_EQ(call("POST", "/companion/mode", "{\"mode\":\"with-manager\"}").code, 200u);
    EXPECT_TRUE(startingNow());
    EXPECT_EQ(fake.starts, 1);

    c.ends();
    EXPECT_FALSE(startingNow());
    fake.daemonPort = 0;
    EXPECT_EQ(call("POST", "/companion/start").body, started);
    EXPECT_EQ(fake.starts, 2);
    // Clears up for the next round: the last start request finds a running daemon, so no start is
    // left in progress.
    fake.daemonPort = 41250;
    now += 1h;
    (void)call("POST", "/companion/start");
  }
}

// Two clicks at once: the second waits for the first one's decision and start.
TEST_F(CompanionTest, ConcurrentStartsStartOneDaemon) {
  std::atomic<int> starts{0};
  CompanionServices slow = services;
  slow.startDaemon = [&]() -> common::Result<int> {
    ++starts;
    // Holds the first start open long enough for the other threads to arrive while it is being
    // made.
    std::this_thread::sleep_for(50ms);
    return 4242;
  };
  // The daemon never answers and its process always runs, so the start stays in progress and late
  // threads get "already" instead of starting another.
  CompanionDaemon d([] { return 0; }, std::chrono::steady_clock::now, 2s, [](int) { return true; });
  net::Handler h = companionHandler({"", kPort, "0.7.7", ""}, d, emitter, slow);
  // Sized before the threads begin, so each one writes to its own element and none of them moves.
  std::vector<std::string> answers(4);
  std::vector<std::thread> threads;
  for (auto& a : answers) {
    threads.emplace_back([&] { a = call("POST", "/companion/start", "", {}, &h).body; });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(std::count(answers.begin(), answers.end(), "{\"ok\":true}\n"), 1);
}

// Right after a stop a status poll may still have seen the daemon; a start probes afresh.
TEST_F(CompanionTest, AStartRightAfterAStopStartsTheDaemon) {
  fake.daemonPort = 41250;
  // Caches 41250. If the start trusted that, it would answer "already" and leave the user without
  // a daemon.
  EXPECT_NE(call("GET", "/companion/status").body.find("\"daemon\":true"), std::string::npos);
  fake.daemonPort = 0;  // stopped by someone else, within the cache's two seconds
  EXPECT_EQ(call("POST", "/companion/start").body, "{\"ok\":true}\n");
  EXPECT_EQ(fake.starts, 1);
}

TEST(CompanionStartPage, IsThePageWithItsLogicInlined) {
  const std::string_view page = companionStartPage();
  EXPECT_TRUE(page.starts_with("<!doctype html>"));
  EXPECT_NE(page.find("<title>Kessimbar Manager</title>"), std::string_view::npos);
  EXPECT_NE(page.find("function createNameSaver("), std::string_view::npos);
  // The placeholder must be gone, which together with the function found above shows that the
  // script was put in its place.
  EXPECT_EQ(page.find("@START_PAGE_LOGIC@"), std::string_view::npos);
  EXPECT_TRUE(page.ends_with("</html>\n"));
}

}  // namespace
}  // namespace kessimbar::manager::companion
