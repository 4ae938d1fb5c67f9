// Command-line clients of the running daemon: finding it and the pair, clients, restart and
// stop commands.
//
// The local daemon connection: HTTPS to 127.0.0.1 on the daemon's API port, accepted only when
// the daemon's leaf certificate has the fingerprint of manager-cert.pem in the instances root
// (no readable certificate: no connection at all), presenting no client certificate — a
// loopback caller holds every capability.
//
// findManagerAPI tries the API ports in order with GET /api/info (0.5 s each) and returns the
// first whose answer is 200, a JSON object, and passes the locality test; otherwise
// "no running manager on apiPorts [41250 43800 46900]". probeSecondManager is the daemon's own
// start-up variant: any certificate, and only the reported machineHost decides.
//
// The handlers print results on the output stream and failures on the error stream prefixed
// with the command word, and return 0, 1 or 2 (usage). Ports are an option for tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "manager/cli_io.hpp"
#include "net/https_client.hpp"

namespace kessimbar::manager::cli {

struct DaemonClientOptions {
  std::vector<std::uint16_t> ports = {41250, 43800, 46900};
  std::chrono::milliseconds probeTimeout{500};
};

// The API port of this machine's daemon.
common::Result<int> findManagerAPI(const DaemonClientOptions& options = {});

// The API port of any manager daemon answering on this host (whatever its certificate);
// an error when none answers.
common::Result<int> probeSecondManager(const DaemonClientOptions& options = {});

// One request over the local daemon connection. A JSON body gets Content-Type
// "application/json" when `json` is true.
common::Result<net::ClientResponse> localDaemonRequest(int port, net::http::verb method,
                                                       std::string target, std::string body,
                                                       bool json,
                                                       std::chrono::milliseconds timeout);

// A reference placed in a request path as one segment (every byte outside the unreserved
// set, "/" included, %-escaped).
std::string escapePathSegment(std::string_view s);

// Decodes an answer body that must be one JSON document holding an object (or null, which
// leaves every field untouched) into fields; `typeName` names the record in type errors.
template <class Bind>
common::Status decodeRecord(std::string_view body, std::string_view typeName, Bind&& bind) {
  auto v = common::json::parse(body);
  if (!v) return common::fail(v.error());
  if (v->is_null()) return {};
  if (!v->is_object()) return common::fail(common::json::unmarshalTypeError(*v, typeName));
  common::json::ObjectReader reader(*v, std::string(typeName));
  bind(reader);
  return reader.status();
}

// The local daemon client of the commands that act through the daemon (peer, points,
// checkout, adopt, archive, toolbox). One request to `base` + `path`, where `base` is
// "https://127.0.0.1:<port>" (the port from findManagerAPI), over the local daemon connection
// with a 30-second time-out; a `body` is JSON text sent with Content-Type "application/json"
// (none without a body). At most 1 MiB of the answer is read. Returns the exit code:
//   - transport failure (a refused certificate included) or a bad base: "peer: <error>", 1;
//   - status 200: `fill` (when given) decodes the body; its error prints
//     "peer: bad response: <error>", 1; otherwise 0;
//   - any other status: "peer: HTTP <status>: <body trimmed of white space>", 1.
using AnswerFill = std::function<common::Status(std::string_view body)>;
int peerAPI(CliIO& io, std::string_view base, net::http::verb method, std::string_view path,
            const std::optional<std::string>& body = std::nullopt, const AnswerFill& fill = {});

// The launch answer of POST /api/servers/launch.
struct LaunchAnswer {
  std::string serverId;
  int port = 0;
  std::string address;
  std::string combinedCloneRoot;
  int pid = 0;
};

// POST /api/servers/launch {"toolboxId","network","authorization"} to the daemon on `port`
// (60 s). Transport errors unchanged; a 200 that does not decode: "bad launch response: <e>";
// another status: "HTTP <status>: <trimmed body>".
common::Result<LaunchAnswer> apiLaunch(int port, std::string_view toolboxId,
                                       std::string_view network, std::string_view authorization);

// POST /api/servers/restart {"serverId"} (60 s). Transport errors unchanged; 200 is success
// (the body is not read); another status: "HTTP <status>: <trimmed body>".
common::Status apiRestart(int port, std::string_view serverId);

// POST /api/shutdown with an empty JSON body (5 s). Transport errors unchanged; 200 is success,
// another status: "daemon shutdown: http <status>".
common::Status shutdownDaemon(int port);

int runPairCLI(const Args& args, CliIO& io);
int runClientsCLI(const Args& args, CliIO& io);
int runRestartCLI(const Args& args, CliIO& io);
int runStopCLI(const Args& args, CliIO& io);

int runPairCLIWith(const Args& args, CliIO& io, const DaemonClientOptions& options);
int runClientsCLIWith(const Args& args, CliIO& io, const DaemonClientOptions& options);
int runRestartCLIWith(const Args& args, CliIO& io, const DaemonClientOptions& options);
int runStopCLIWith(const Args& args, CliIO& io, const DaemonClientOptions& options);

}  // namespace kessimbar::manager::cli
