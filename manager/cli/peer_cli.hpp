// The `peer` command: hold a grant on another manager through the local daemon's peer routes.
//
//   peer [list]                 the stored peers
//   peer add <host[:port]> --code C [--label L] [--fingerprint F]
//                               probe, let the human confirm (or compare with F), pair
//   peer check <ref>            does the grant still work there
//   peer remove <ref>           forget the local record (the grant stays THERE)
//
// Every request goes through one call with peerAPI's contract: it prints its own failure
// ("peer: ..." on the error stream) and returns 0 or 1; with a record to fill, the 200 answer
// is decoded into it. References are escaped as one path segment.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/json.hpp"
#include "manager/cli/daemon_client.hpp"
#include "manager/cli_io.hpp"

namespace kessimbar::manager::cli {

// One request to the local daemon: method, path, optional JSON body, optional object to fill
// from the 200 answer.
using PeerCall =
    std::function<int(net::http::verb method, const std::string& path,
                      const std::optional<common::json::Value>& body, common::json::Value* out)>;

// The PeerCall over peerAPI toward the daemon on `port`.
PeerCall daemonPeerCall(CliIO& io, int port);

int runPeerCLI(const Args& args, CliIO& io);

// Finds the daemon on the given ports, then runPeerCommand over peerAPI toward it.
int runPeerCLIWith(const Args& args, CliIO& io, const DaemonClientOptions& options);

// The subcommands over `call` (the arguments after the command word).
int runPeerCommand(const PeerCall& call, const Args& args, CliIO& io);

// `peer add` with the arguments after "add".
int runPeerAdd(const PeerCall& call, const Args& args, CliIO& io);

// "host:port" split as an address with a port: the host with brackets removed, and the port
// text as typed; anything else is the host with no port (""). `peer add` reads the port with
// peerPortFromText and refuses one that is not a port (exit 2) before any request.
std::pair<std::string, std::string> splitPeerAddress(std::string_view arg);

}  // namespace kessimbar::manager::cli
