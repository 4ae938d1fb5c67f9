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
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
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

int runPairCLI(const Args& args, CliIO& io);
int runClientsCLI(const Args& args, CliIO& io);
int runRestartCLI(const Args& args, CliIO& io);
int runStopCLI(const Args& args, CliIO& io);

int runPairCLIWith(const Args& args, CliIO& io, const DaemonClientOptions& options);
int runClientsCLIWith(const Args& args, CliIO& io, const DaemonClientOptions& options);
int runRestartCLIWith(const Args& args, CliIO& io, const DaemonClientOptions& options);
int runStopCLIWith(const Args& args, CliIO& io, const DaemonClientOptions& options);

}  // namespace kessimbar::manager::cli
