// The `doctor` command: a one-shot health snapshot of the daemon, the tools, the secret store and
// every server instance, written to standard output only.
//
// Each instance folder of the root (ascending names; only folders holding "server") gets one
// line: its name padded to 22 runes, ":<port>" padded to 5, and the health word of its server,
// then its flags ("held-down", "on-request") in brackets; "port unknown" when config.json names
// no usable port. A server that does not answer counts as a problem unless it is held down or
// started on request. An instance whose tunnel connector runs gets a second line, "tunnel
// connector running" after 25 blanks. The exit status is 1 when there is a problem or the instances
// root cannot be resolved, else 0. A daemon that is not running is no problem by itself.
//
// probeStateString asks GET /health of one server over HTTPS, accepting only the certificate of
// the instance's own server/certs/cert.pem (an unreadable file fails the probe), within a
// whole-request time-out (2 s for doctor). Only the status decides: 200 "healthy",
// 401 "healthy (private)", another "HTTP <status>", no answer "NOT RESPONDING".
#pragma once

#include <chrono>
#include <string>

#include "manager/cli/daemon_client.hpp"
#include "manager/cli_io.hpp"

namespace kessimbar::manager::cli {

struct DoctorOptions {
  DaemonClientOptions daemon;
  std::chrono::milliseconds probeTimeout{2000};
  std::chrono::milliseconds infoTimeout{2000};
};

// How the health probe of one instance is made.
struct ProbeClient {
  std::string certPemPath;  // the certificate the server must present
  std::chrono::milliseconds timeout{2000};
};

std::string probeStateString(const ProbeClient& probe, int port);

int runDoctorCLI(const Args& args, CliIO& io);
int runDoctorCLIWith(const Args& args, CliIO& io, const DoctorOptions& options);

}  // namespace kessimbar::manager::cli
