/*
 * Locates this machine's manager daemon by probing loopback ports, sends it HTTPS requests, and
 * turns its JSON answers into printed text and exit codes or into typed results. The command
 * handlers share one path: find the port, make one call, decode the 200 body, print. Functions
 * that take a CliIO report failures themselves, while those returning Result or Status leave the
 * wording of the report to their caller. No connection state is kept between calls: the
 * certificate fingerprint is read from disk again for each pinned request, so finding the port and
 * using it are two separately checked steps.
 */
#include "manager/cli/daemon_client.hpp"

#include <optional>

#include <fmt/format.h>

#include "common/gotext.hpp"
#include "common/json.hpp"
#include "common/port.hpp"
#include "common/words/nickname.hpp"
#include "manager/trust/locality.hpp"

namespace kessimbar::manager::cli {

namespace json = common::json;
using net::http::verb;

namespace {

// The short limit serves pair, clients and shutdown, the long one the restart and stop commands
// and peerAPI, and the launch limit both apiLaunch and apiRestart. The same restart route
// therefore gets 30 s from the command line but 60 s through apiRestart.
constexpr std::chrono::milliseconds kShortTimeout{5000};
constexpr std::chrono::milliseconds kLongTimeout{30000};
constexpr std::chrono::milliseconds kLaunchTimeout{60000};

// A missing key and a value of another type both give "", so {"machineHost":5} is treated like an
// answer without a host name rather than as an error. The argument must already be known to be an
// object.
std::string fieldText(const json::Value& obj, std::string_view key) {
  auto it = obj.find(std::string(key));
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// A body of null succeeds without running `bind`, so callers give their variables meaningful
// starting values before decoding. `bind` runs before this returns, which is why the lambdas below
// may capture locals by reference.
template <class Bind>
common::Status decodeAnswer(std::string_view body, std::string_view typeName, Bind&& bind) {
  return decodeRecord(body, typeName, std::forward<Bind>(bind));
}

// The mode picks both the TLS check and the evidence of locality: Pinned relies on the
// certificate, AnyManager takes whatever certificate is presented and relies on the reported host
// name alone.
enum class Probe { Pinned, AnyManager };

// Ports are tried one after another and the first match wins, so the order of options.ports is a
// preference. With the default three ports and 500 ms each, a search that times out everywhere
// takes about 1.5 s.
common::Result<int> probePorts(const DaemonClientOptions& options, Probe mode) {
  std::string pin;
  // A certificate that cannot be read becomes an empty pin, and the loop then stops before
  // contacting any port. The read error itself is dropped; the caller sees the ordinary "no
  // running manager" message.
  if (mode == Probe::Pinned) pin = localManagerCertFingerprint().value_or("");
  for (std::uint16_t port : options.ports) {
    // Without a readable manager certificate nothing can be accepted.
    if (mode == Probe::Pinned && pin.empty()) break;
    net::ClientRequest req;
    req.method = verb::get;
    req.target = "/api/info";
    net::ClientOptions co;
    co.check = mode == Probe::Pinned ? net::ServerCheck::Pinned : net::ServerCheck::AnyCertificate;
    co.pinnedFingerprint = pin;
    co.timeout = options.probeTimeout;
    auto resp = net::httpsRequest("127.0.0.1", port, req, co);
    // A closed port, a time-out, a refused certificate and a status other than 200 all mean "not
    // this port" and move the search on. The individual reasons are not reported.
    if (!resp || resp->status != 200) continue;
    auto body = json::parse(resp->body);
    // Some other service may answer 200 with HTML or a JSON array. The object check has to come
    // before fieldText, which looks up a key.
    if (!body || !body->is_object()) continue;
    const std::string machineHost = fieldText(*body, "machineHost");
    bool local = false;
    if (mode == Probe::Pinned) {
      // The locality test: a presented certificate equal to manager-cert.pem decides. The pin
      // already required exactly that, so this re-reads the file in case it changed meanwhile.
      auto now = localManagerCertFingerprint();
      // When the file can be read, equality of fingerprints alone decides and machineHost is
      // ignored. The host name counts only if the file became unreadable after the pin was taken
      // at the top of the function.
      local = now ? *now == resp->peerFingerprint : isSameMachine(machineHost);
    } else {
      local = isSameMachine(machineHost);
    }
    if (local) return static_cast<int>(port);
  }
  // The message lists the configured ports, whether or not each one was contacted, in the form
  // [41250 43800 46900].
  return common::failf("no running manager on apiPorts {}", common::formatList(options.ports));
}

}  // namespace

common::Result<int> findManagerAPI(const DaemonClientOptions& options) {
  return probePorts(options, Probe::Pinned);
}

common::Result<int> probeSecondManager(const DaemonClientOptions& options) {
  return probePorts(options, Probe::AnyManager);
}

namespace {

// Pinned to manager-cert.pem (an unreadable certificate pins nothing, so nothing is accepted);
// no client certificate.
net::ClientOptions localDaemonClientOptions(std::chrono::milliseconds timeout) {
  // Reading the fingerprint here, for each request, means a request rests on its own certificate
  // check and not on the probe that found the port. If another process takes over the port in
  // between, it fails the pin.
  net::ClientOptions co;
  co.check = net::ServerCheck::Pinned;
  co.pinnedFingerprint = localManagerCertFingerprint().value_or("");
  co.timeout = timeout;
  return co;
}

}  // namespace

// An error here means that no HTTP answer was obtained; any status, 404 or 500 included, comes
// back as a success that the caller must check. The port is narrowed to 16 bits, so it must be a
// real port number such as findManagerAPI returns.
common::Result<net::ClientResponse> localDaemonRequest(int port, verb method, std::string target,
                                                       std::string body, bool jsonBody,
                                                       std::chrono::milliseconds timeout) {
  net::ClientRequest req;
  req.method = method;
  req.target = std::move(target);
  req.body = std::move(body);
  // The flag decides, not the body: pair and shutdown send an empty body and still carry the JSON
  // content type.
  if (jsonBody) req.headers.set(net::http::field::content_type, "application/json");
  return net::httpsRequest("127.0.0.1", static_cast<std::uint16_t>(port), req,
                           localDaemonClientOptions(timeout));
}

// For example "../pair/new" becomes "..%2Fpair%2Fnew": dots are kept, but without a bare slash the
// text stays a single segment.
std::string escapePathSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are read as unsigned so that values from 0x80 up stay positive; a negative value
  // shifted right would index outside kHex. UTF-8 text is escaped byte by byte, so "é" (C3 A9)
  // becomes "%C3%A9".
  for (unsigned char c : s) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high four bits come first: "/" is 0x2F, so 0x2F >> 4 is 2 and 0x2F & 15 is 15, giving
      // "%2F".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

namespace {

// Sends one request to the local daemon and returns its answer when the status is 200.
// Otherwise prints "<word>: <transportPrefix><error>" or "<word>: HTTP <status>: <body>" and
// returns nothing.
std::optional<net::ClientResponse> daemonCallOK(CliIO& io, std::string_view word, int port,
                                                verb method, std::string target, std::string body,
                                                bool jsonBody, std::chrono::milliseconds timeout,
                                                std::string_view transportPrefix = "") {
  auto resp =
      localDaemonRequest(port, method, std::move(target), std::move(body), jsonBody, timeout);
  if (!resp) {
    io.err << word << ": " << transportPrefix << resp.error().message() << '\n';
    return std::nullopt;
  }
  // The body is printed as received, without trimming, so an answer that ends in a newline is
  // followed by an empty line. peerAPI trims its text instead.
  if (resp->status != 200) {
    io.err << fmt::format("{}: HTTP {}: {}", word, resp->status, resp->body) << '\n';
    return std::nullopt;
  }
  return std::move(*resp);
}

// The daemon's API port, or nothing after printing "<word>: <error>".
std::optional<int> findManagerAPIOrReport(CliIO& io, std::string_view word,
                                          const DaemonClientOptions& options) {
  auto port = findManagerAPI(options);
  if (!port) {
    io.err << word << ": " << port.error().message() << '\n';
    return std::nullopt;
  }
  return *port;
}

}  // namespace

int peerAPI(CliIO& io, std::string_view base, verb method, std::string_view path,
            const std::optional<std::string>& body, const AnswerFill& fill) {
  // The base is always this machine's daemon: "https://127.0.0.1:<port>".
  constexpr std::string_view kPrefix = "https://127.0.0.1:";
  // The joined address is used only in the error text below. The request itself goes to the fixed
  // loopback address with `path` as its target.
  const std::string url = std::string(base) + std::string(path);
  const auto port = base.starts_with(kPrefix) ? common::atoi(base.substr(kPrefix.size()))
                                              : std::optional<long long>{};
  if (!port || !common::validPort(*port)) {
    io.err << fmt::format("peer: parse {}: not a local daemon address", common::goQuote(url))
           << '\n';
    return 1;
  }
  net::ClientRequest req;
  req.method = method;
  req.target = std::string(path);
  // What counts is whether a body was given, not whether it holds text: an empty string still sets
  // the content type, while nullopt sends neither.
  if (body) {
    req.body = *body;
    req.headers.set(net::http::field::content_type, "application/json");
  }
  // The cap bounds memory use. JSON longer than the cap arrives cut off, so `fill` fails on it and
  // the command reports a bad response rather than using part of the data.
  net::ClientOptions co = net::readBodyLimited(localDaemonClientOptions(kLongTimeout));
  auto resp = net::httpsRequest("127.0.0.1", static_cast<std::uint16_t>(*port), req, co);
  if (!resp) {
    io.err << "peer: " << resp.error().message() << '\n';
    return 1;
  }
  if (resp->status != 200) {
    io.err << fmt::format("peer: HTTP {}: {}", resp->status, common::trimSpace(resp->body)) << '\n';
    return 1;
  }
  // Without a `fill` the content of a 200 answer is ignored and the status alone means success.
  if (fill) {
    if (auto st = fill(resp->body); !st) {
      io.err << "peer: bad response: " << st.error().message() << '\n';
      return 1;
    }
  }
  return 0;
}

// The three strings are sent even when empty; nothing is validated on this side. Success means
// that the daemon said 200 and the body decoded: a body of null gives a LaunchAnswer with its
// defaults, port 0 and pid 0.
common::Result<LaunchAnswer> apiLaunch(int port, std::string_view toolboxId,
                                       std::string_view network, std::string_view authorization) {
  json::Value req = json::Value::object();
  req["toolboxId"] = std::string(toolboxId);
  req["network"] = std::string(network);
  req["authorization"] = std::string(authorization);
  auto resp = localDaemonRequest(port, verb::post, "/api/servers/launch", json::compact(req), true,
                                 kLaunchTimeout);
  if (!resp) return common::fail(resp.error());
  if (resp->status != 200) {
    return common::fail(fmt::format("HTTP {}: {}", resp->status, common::trimSpace(resp->body)));
  }
  LaunchAnswer answer;
  if (auto st = decodeAnswer(resp->body, "main.LaunchResult",
                             [&](json::ObjectReader& r) {
                               r.get("serverId", answer.serverId);
                               r.get("port", answer.port);
                               r.get("address", answer.address);
                               r.get("combinedCloneRoot", answer.combinedCloneRoot);
                               r.get("pid", answer.pid);
                             });
      !st) {
    return common::failWrap("bad launch response", st.error());
  }
  return answer;
}

// The reference is sent as a serverId whatever it looks like, so "9001" goes out as
// {"serverId":"9001"}. The restart command differs: it sends a positive number as a port.
common::Status apiRestart(int port, std::string_view serverId) {
  json::Value req = json::Value::object();
  req["serverId"] = std::string(serverId);
  auto resp = localDaemonRequest(port, verb::post, "/api/servers/restart", json::compact(req), true,
                                 kLaunchTimeout);
  if (!resp) return common::fail(resp.error());
  if (resp->status != 200) {
    return common::fail(fmt::format("HTTP {}: {}", resp->status, common::trimSpace(resp->body)));
  }
  return {};
}

// Only the status goes into the error; unlike apiRestart, the answer's body is left out. A 200
// says the daemon accepted the request, not that its process has already ended.
common::Status shutdownDaemon(int port) {
  auto resp = localDaemonRequest(port, verb::post, "/api/shutdown", "", true, kShortTimeout);
  if (!resp) return common::fail(resp.error());
  if (resp->status != 200)
    return common::fail(fmt::format("daemon shutdown: http {}", resp->status));
  return {};
}

// The arguments are unnamed because they are ignored: extra words after "pair" cause no usage
// error.
int runPairCLIWith(const Args&, CliIO& io, const DaemonClientOptions& options) {
  auto port = findManagerAPIOrReport(io, "pair", options);
  if (!port) return 1;
  auto resp = daemonCallOK(io, "pair", *port, verb::post, "/api/pair/new", "", true, kShortTimeout);
  if (!resp) return 1;
  std::string code;
  std::int64_t expiresAt = 0;
  if (auto st = decodeAnswer(resp->body, "main.pairResp",
                             [&](json::ObjectReader& r) {
                               r.get("code", code);
                               r.get("expiresAt", expiresAt);
                             });
      !st) {
    io.err << "pair: bad response: " << st.error().message() << '\n';
    return 1;
  }
  io.out
      << "Pairing code: " << code << '\n'
      << "Enter it in the Kessimbar app to pair this device. Valid for 10 minutes; single use.\n";
  return 0;
}

namespace {

// The rows are collected completely before anything is printed, so one bad entry in the middle of
// the list yields an error and exit code 1, never half a table.
int clientsList(CliIO& io, int port) {
  auto resp =
      daemonCallOK(io, "clients", port, verb::get, "/api/clients", "", false, kShortTimeout);
  if (!resp) return 1;
  struct Row {
    std::string fingerprint, label, kind;
  };
  std::vector<Row> rows;
  // Wrapping the decoding in a lambda lets its many early exits return one Status, reported in a
  // single place below. The parsed document dies with the lambda, so the rows hold their own
  // strings.
  auto st = [&]() -> common::Status {
    auto v = json::parse(resp->body);
    if (!v) return common::fail(v.error());
    if (v->is_null()) return {};
    if (!v->is_object()) return common::fail(json::unmarshalTypeError(*v, "struct"));
    auto it = v->find("clients");
    // The exact key "clients" wins. Only when it is absent are the other keys compared by
    // keyMatchesField, and since the loop does not stop at a match, the last matching key is used.
    if (it == v->end()) {
      for (auto i = v->begin(); i != v->end(); ++i) {
        if (json::keyMatchesField(i.key(), "clients")) it = i;
      }
    }
    // A missing or null list is treated like [], so the command prints "No approved keys." and
    // exits with 0.
    if (it == v->end() || it->is_null()) return {};
    if (!it->is_array()) {
      return common::fail("json: cannot unmarshal non-array into Go struct field .clients");
    }
    for (const auto& item : *it) {
      // A null entry keeps its place as a row of empty strings, which is then listed with the kind
      // "client".
      if (item.is_null()) {
        rows.push_back({});
        continue;
      }
      if (!item.is_object()) {
        return common::fail("json: cannot unmarshal non-object into Go struct field .clients");
      }
      Row row;
      json::ObjectReader r(item, "", "clients.");
      r.get("fingerprint", row.fingerprint);
      r.get("label", row.label);
      r.get("kind", row.kind);
      if (!r.status()) return r.status();
      rows.push_back(std::move(row));
    }
    return {};
  }();
  if (!st) {
    io.err << "clients: bad response: " << st.error().message() << '\n';
    return 1;
  }
  if (rows.empty()) {
    io.out << "No approved keys.\n";
    return 0;
  }
  // The first three columns are padded to 24, 7 and 30 characters and the last is left as it is. A
  // longer label is not cut; it pushes the fingerprint to the right.
  auto line = [&](std::string_view a, std::string_view b, std::string_view c, std::string_view d) {
    io.out << common::padRight(a, 24) << ' ' << common::padRight(b, 7) << ' '
           << common::padRight(c, 30) << ' ' << d << '\n';
  };
  line("NICKNAME", "KIND", "LABEL", "FINGERPRINT");
  for (const auto& row : rows) {
    // The nickname is computed here from the fingerprint and is not part of the daemon's answer.
    line(common::words::Nickname(row.fingerprint), row.kind.empty() ? "client" : row.kind,
         row.label, row.fingerprint);
  }
  return 0;
}

}  // namespace

// The daemon is looked up before the action is examined, so without a daemon even an unknown
// action exits with 1 and not 2. The restart and stop commands check their arguments first.
int runClientsCLIWith(const Args& args, CliIO& io, const DaemonClientOptions& options) {
  auto port = findManagerAPIOrReport(io, "clients", options);
  if (!port) return 1;
  const std::string action = args.empty() ? "list" : args[0];
  if (action == "list") return clientsList(io, *port);
  if (action == "grant") {
    // args[0] is the action itself, so three entries mean a fingerprint and a server id. Further
    // words are ignored.
    if (args.size() < 3) {
      io.err << "usage: kessimbar-manager clients grant <key-fingerprint[≥12-char-prefix]> "
                "<serverId>\n";
      return 2;
    }
    json::Value body = json::Value::object();
    // A fingerprint prefix is passed on as typed; matching it to a full key is left to the daemon.
    // It travels inside JSON, so it needs no path escaping, unlike in revoke.
    body["clientId"] = args[1];
    body["serverId"] = args[2];
    auto resp = daemonCallOK(io, "clients", *port, verb::post, "/api/bindings", json::compact(body),
                             true, kShortTimeout);
    if (!resp) return 1;
    io.out << fmt::format("granted {} management of {}", args[1], args[2]) << '\n';
    return 0;
  }
  if (action == "revoke") {
    if (args.size() < 2) {
      io.err << "usage: kessimbar-manager clients revoke <key-fingerprint[≥12-char-prefix]>\n";
      return 2;
    }
    // The reference is one path segment: "/", "?", "#" or "%" cannot steer the request.
    auto resp =
        daemonCallOK(io, "clients", *port, verb::delete_,
                     "/api/clients/" + escapePathSegment(args[1]), "", false, kShortTimeout);
    if (!resp) return 1;
    io.out << "revoked " << args[1] << '\n';
    return 0;
  }
  io.err << fmt::format("clients: unknown action {} (list|grant|revoke)", common::goQuote(action))
         << '\n';
  return 2;
}

namespace {

// Text that parses as a positive number names a port, anything else a server id: "9001" gives
// {"port":9001}, while "0", "-3" and "abc" give a serverId with that same text. There is no upper
// limit here.
json::Value targetBody(const std::string& target) {
  json::Value body = json::Value::object();
  auto n = common::atoi(target);
  if (n && *n > 0) {
    body["port"] = *n;
  } else {
    body["serverId"] = target;
  }
  return body;
}

}  // namespace

int runRestartCLIWith(const Args& args, CliIO& io, const DaemonClientOptions& options) {
  if (args.empty()) {
    io.err << "usage: kessimbar-manager restart <serverId|port> [--pull toolbox|server|both]\n";
    return 2;
  }
  const std::string& target = args[0];
  std::string pull;
  // Options come in pairs from index 1, the flag at i and its value at i + 1. With "9001 --pull
  // both --pull server", i = 1 stores "both" and i = 3 replaces it with "server", so the last one
  // wins.
  for (std::size_t i = 1; i < args.size(); i += 2) {
    if (args[i] != "--pull") {
      io.err << "restart: unknown arg " << common::goQuote(args[i]) << '\n';
      return 2;
    }
    if (i + 1 >= args.size()) {
      io.err << "restart: --pull requires a value (toolbox|server|both)\n";
      return 2;
    }
    pull = args[i + 1];
  }
  // The check runs after the loop, on the value that won. An empty value counts as no option at
  // all and leaves "pull" out of the request.
  if (!pull.empty() && pull != "toolbox" && pull != "server" && pull != "both") {
    io.err << "restart: invalid --pull value " << common::goQuote(pull)
           << " (expected toolbox|server|both)\n";
    return 2;
  }
  auto port = findManagerAPIOrReport(io, "restart", options);
  if (!port) return 1;
  json::Value body = targetBody(target);
  if (!pull.empty()) body["pull"] = pull;
  // The "HTTP error: " prefix appears only when no answer was obtained; a status other than 200
  // keeps the plain "restart: HTTP <status>: " form.
  auto resp = daemonCallOK(io, "restart", *port, verb::post, "/api/servers/restart",
                           json::compact(body), true, kLongTimeout, "HTTP error: ");
  if (!resp) return 1;
  std::string serverId;
  long long rport = 0, newPid = 0;
  // Being optional, the old pid can tell "none reported" from a number, and that selects the
  // shorter message below.
  std::optional<long long> oldPid;
  if (auto st = decodeAnswer(resp->body, "main.RestartResult",
                             [&](json::ObjectReader& r) {
                               r.get("serverId", serverId);
                               r.get("port", rport);
                               r.get("oldPid", oldPid);
                               r.get("newPid", newPid);
                             });
      !st) {
    // The raw answer is printed as well, so that the user can see what the daemon sent when it
    // could not be decoded.
    io.err << "restart: bad response: " << st.error().message() << '\n' << resp->body << '\n';
    return 1;
  }
  if (oldPid) {
    io.out << fmt::format("restarted {} on port {} (pid {} → {})", serverId, rport, *oldPid, newPid)
           << '\n';
  } else {
    io.out << fmt::format("restarted {} on port {} (pid {})", serverId, rport, newPid) << '\n';
  }
  return 0;
}

// Exactly one argument is accepted, and this is checked before the daemon is looked up.
int runStopCLIWith(const Args& args, CliIO& io, const DaemonClientOptions& options) {
  if (args.size() != 1) {
    io.err << "usage: kessimbar-manager stop <serverId|port>\n";
    return 2;
  }
  auto port = findManagerAPIOrReport(io, "stop", options);
  if (!port) return 1;
  auto resp = daemonCallOK(io, "stop", *port, verb::post, "/api/servers/stop",
                           json::compact(targetBody(args[0])), true, kLongTimeout, "HTTP error: ");
  if (!resp) return 1;
  std::string serverId;
  long long sport = 0;
  bool stopped = false;
  if (auto st = decodeAnswer(resp->body, "main.StopResult",
                             [&](json::ObjectReader& r) {
                               r.get("serverId", serverId);
                               r.get("port", sport);
                               r.get("stopped", stopped);
                             });
      !st) {
    io.err << "stop: bad response: " << st.error().message() << '\n' << resp->body << '\n';
    return 1;
  }
  // Both outcomes exit with 0: stopping a server that is already down is no failure. The port is
  // printed only when something was stopped.
  if (stopped) {
    io.out << fmt::format("stopped {} (port {}) — held down until next launch/restart", serverId,
                          sport)
           << '\n';
  } else {
    io.out << serverId << " was not running — hold-down marker written\n";
  }
  return 0;
}

// The empty braces build a default DaemonClientOptions, so these entry points use the standard
// ports and probe time-out. Tests call the With variants to supply their own.
int runPairCLI(const Args& args, CliIO& io) { return runPairCLIWith(args, io, {}); }
int runClientsCLI(const Args& args, CliIO& io) { return runClientsCLIWith(args, io, {}); }
int runRestartCLI(const Args& args, CliIO& io) { return runRestartCLIWith(args, io, {}); }
int runStopCLI(const Args& args, CliIO& io) { return runStopCLIWith(args, io, {}); }

}  // namespace kessimbar::manager::cli
