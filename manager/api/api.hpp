// The manager's HTTPS API: listener, request gate, route table and JSON answer helpers.
//
// startAPI binds the first free port of the candidate list (41250, 43800, 46900 by default) on
// all IPv4 interfaces and serves one router with four mounts: "/api/" (handleAPI: the gate,
// then the first matching row of the route table), "/git/" and "/peer/" (handlers supplied by
// their areas; until then they answer 501 in plain text) and "/" (the console page server).
// The TLS configuration presents the manager identity and asks for, but neither requires nor
// verifies, a client certificate: the gate reads its fingerprint.
//
// The gate, for every "/api/" request:
//   - a loopback caller's state-changing request (any method but GET, HEAD and OPTIONS) is
//     refused with 403 when its Origin is not http(s) on a loopback host, or when it says
//     "Sec-Fetch-Site: cross-site", so a web page cannot drive the API through the browser of
//     the machine's own user;
//   - the route's capability (requiredCapability); none: no further check;
//   - the caller (apiAuthorized): loopback, or an enrolled client-certificate fingerprint;
//     otherwise 401; a key without the capability gets 403 naming it.
//
// Route table: rows are tested in a fixed order; each row names the handler key under which
// its area installs the handler (ApiContext::routes). A row whose handler is not installed
// answers 501 with an "error" text naming the row, so routing is observable and nothing
// pretends to succeed. A path no row names answers 404 {"error":"Not found"}.
//
// Answers are compact JSON plus one line feed (writeJSON); bodies are read whole with a 1 MiB
// cap (decodeJSON; a larger body answers 413). ApiContext is filled once by the daemon's
// start-up and then only read; the stores it references lock themselves.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "manager/archives/archive_rights.hpp"
#include "manager/archives/git_http.hpp"
#include "manager/checkouts/registry.hpp"
#include "manager/core/launch.hpp"
#include "manager/core/registry.hpp"
#include "manager/discovery/discovery.hpp"
#include "manager/peers/peers.hpp"
#include "manager/trust/authorized_keys.hpp"
#include "manager/trust/bindings.hpp"
#include "manager/trust/capabilities.hpp"
#include "manager/trust/manager_cert.hpp"
#include "manager/trust/pairing_codes.hpp"
#include "manager/vault/private_vaults.hpp"
#include "manager/vault/unlock_throttle.hpp"
#include "net/http_handler.hpp"
#include "net/https_server.hpp"
#include "net/router.hpp"

namespace kessimbar::manager {

// The API port candidates, in the order they are tried.
inline const std::vector<std::uint16_t> kApiPorts = {41250, 43800, 46900};

// The cap on JSON request bodies.
inline constexpr std::size_t kMaxJSONBody = 1u << 20;

struct ApiContext;

// One API request as a route handler sees it: the request, the answer, the shared context and
// the caller the gate identified (keyId "" for a loopback caller or an ungated route).
struct ApiCall {
  net::Request& r;
  net::ResponseWriter& w;
  ApiContext& ctx;
  RequestInfo info;
  CallerIdentity caller;
};
using ApiHandler = std::function<void(ApiCall&)>;

// The server operations that the server routes call, so that route tests can record calls. An
// empty member makes its route answer 501 naming the operation. restart and stop answer their
// result records (RestartResult, StopResult) as JSON.
struct ServerOperations {
  std::function<common::Result<LaunchResult>(const LaunchOptions&, ApiContext&)> launch;
  std::function<common::Result<common::json::Value>(const std::string& serverId,
                                                    const std::string& pull, ApiContext&)>
      restart;
  std::function<common::Result<common::json::Value>(const std::string& serverId, ApiContext&)> stop;
  std::function<common::Status(const std::string& serverId, ApiContext&)> destroy;
  std::function<common::Status(const std::string& serverId, const std::string& seedPath,
                               const std::string& seedId)>
      seedUpdate;
  // peer: the resolved peer, nullopt for this manager's own archives.
  std::function<common::Status(ApiContext&, const std::string& serverId,
                               const std::optional<Peer>& peer, const std::string& toolboxId)>
      relink;
  // The daemon-stop servers at shutdown, then the end of the process (status 0).
  std::function<void(ServerRegistry&, vault::PrivateVaults&)> stopWithManager;
  std::function<void()> exitProcess;
  // Between the shutdown answer and the shutdown itself.
  std::chrono::milliseconds shutdownDelay{300};
};

// The daemon's operations: LaunchServer, RestartServer, StopServer, DestroyServer,
// seedUpdateInstance, relinkInstance (with the API port and identity of the context),
// stopWithManagerServers, and an exit that flushes stdout/stderr and ends with status 0.
ServerOperations realServerOperations();

// How the peer routes reach other managers; tests narrow the ports and replace discovery.
struct PeerReach {
  // The ports a probe with port 0 tries, in order.
  std::vector<std::uint16_t> probePorts = kApiPorts;
  // The LAN search (wait, own fingerprint); empty: probeLANManagers.
  std::function<common::Result<std::vector<DiscoveryInfo>>(std::chrono::milliseconds,
                                                           std::string_view)>
      discover;
  // This machine's host name, the label a grantor records; empty: the system's, "" unreadable.
  std::function<std::string()> hostname;
};

// The embedded console files: name ("index.html", "kessimbar-ui.css") to content.
using WebFiles = std::map<std::string, std::string, std::less<>>;

struct ApiContext {
  std::shared_ptr<ServerRegistry> registry;
  std::shared_ptr<vault::PrivateVaults> privateVaults;
  std::string toolboxesRoot;
  std::string serverSource;
  std::shared_ptr<AuthorizedKeys> keys;
  std::shared_ptr<PairingCodes> pairing;
  std::shared_ptr<ServerBindings> bindings;
  // The managers this one holds a grant on; nullptr: the peer routes answer 503.
  std::shared_ptr<Peers> peers;
  PeerReach peerReach;
  // The registered checkouts; nullptr: the checkout routes answer 503.
  std::shared_ptr<CheckoutRegistry> checkouts;
  std::shared_ptr<ArchiveRights> archiveRights;
  // The publishes that pushes into synthetic origins start; joined when the context goes.
  std::shared_ptr<PublishTasks> gitPublishTasks;
  ManagerIdentity identity;
  // Written while requests are already being served (the API port by startAPI, the discovery
  // port once the responder runs) and read by GET /api/info: atomics.
  std::atomic<int> httpPort{0};
  std::atomic<int> discoveryPort{0};
  vault::UnlockThrottle unlockBackoff;
  // The unlock route's re-adoption probe of a matched private server (port, vault key, server
  // id, the vault's server folder); empty: privateServerAlive.
  std::function<bool(int, const vault::Key&, const std::string&, const std::string&)>
      privateServerProbe;
  std::string certFingerprint;
  // What the server routes call (see ServerOperations).
  ServerOperations ops = realServerOperations();

  // Handlers of the route table by row key; installed before startAPI.
  std::map<std::string, ApiHandler, std::less<>> routes;
  // The "/git/" and "/peer/" mounts; empty: 501 in plain text.
  net::Handler gitHandler;
  net::Handler peerProxyHandler;
  // The console files; nullptr: the page server answers 500.
  std::shared_ptr<const WebFiles> webFiles;
  // Where GET /api/info takes the display name and addresses (defaults when empty).
  DiscoverySources discoverySources;

  // Kept for the life of the context: the router and the server that startAPI started.
  std::shared_ptr<net::Router> router;
  std::unique_ptr<net::HttpsServer> server;
};

// Installs this area's handlers (information, pairing, clients, bindings) into ctx.routes.
void installTrustRoutes(ApiContext& ctx);
// Installs the server operation routes, GET /api/servers and GET /api/instances.
void installServerRoutes(ApiContext& ctx);
// Installs the peer routes (handlePeers) and the "/peer/" proxy.
void installPeerRoutes(ApiContext& ctx);
// Every handler that this build has.
void installAPIRoutes(ApiContext& ctx);

// What the gate looks at in a request.
RequestInfo apiRequestInfo(const net::Request& r);

// The handler keys of the route table's rows, in match order.
std::vector<std::string> apiRouteKeys();

// The gate and the route table, for one request under "/api/".
void handleAPI(net::Request& r, net::ResponseWriter& w, ApiContext& ctx);

// The router with the four mounts over ctx (which must outlive it).
std::shared_ptr<net::Router> buildAPIRouter(ApiContext& ctx);

struct ApiListenOptions {
  std::vector<std::uint16_t> ports = kApiPorts;
  std::string address = "0.0.0.0";
  std::size_t maxConnections = 256;
  std::chrono::milliseconds headerTimeout{30000};
  std::chrono::milliseconds idleTimeout{120000};
};

// Binds, starts serving and returns the port; ctx.router and ctx.server hold what runs, and
// ctx.httpPort holds the port before the first request can be answered. Logs
// "API port %d unavailable (%v), trying next..." per failed port and "HTTPS management API
// listening on port %d". Error: "could not bind any API port: [41250 43800 46900]".
common::Result<int> startAPI(ApiContext& ctx, const ManagerIdentity& identity,
                             const ApiListenOptions& options = {});

// Reads the whole body (capped at kMaxJSONBody) and binds it: an empty body binds nothing.
// Errors are the reader's (kBodyTooLarge for an oversized body) or the decoder's.
template <class Bind>
common::Status decodeJSON(net::Request& r, Bind&& bind) {
  auto body = r.readAll(kMaxJSONBody);
  if (!body) return common::fail(body.error());
  return common::json::decodeInto(*body, std::forward<Bind>(bind));
}

// One string member of a body and where it goes.
struct StringField {
  std::string_view key;
  std::string& value;
};

// decodeJSON for a body whose members are all strings: each field's key binds its string, in
// the order given.
common::Status decodeStrings(net::Request& r, std::initializer_list<StringField> fields);

// The server a request names: a non-empty serverId unchanged; else, with a port, the registry
// row on it or the instance whose config.json names it (404 "no server on port %d" answered
// here); with neither, 400 "serverId or port required" answered here. nullopt once answered.
std::optional<std::string> resolveServerIDParam(net::ResponseWriter& w, ApiContext& ctx,
                                                const std::string& serverId,
                                                std::optional<int> port);

// Every JSON answer of the API: the headers of net::sendJSON (Content-Type "application/json",
// X-Content-Type-Options "nosniff") added to `headers`, the status, compact JSON and one line
// feed.
void writeJSON(net::ResponseWriter& w, unsigned status, const common::json::Value& value,
               net::http::fields headers = {});
// {"ok": true}, the answer of a request that has nothing else to say.
common::json::Value okAnswer();
// {"error": message} with the status.
void writeJSONError(net::ResponseWriter& w, unsigned status, std::string_view message);
// Answers a decodeJSON failure: 413 for an oversized body, else 400 with the message.
void writeDecodeError(net::ResponseWriter& w, const common::Error& e);

// Whether a loopback caller's request may go on: safe methods always; others only without a
// foreign Origin and without "Sec-Fetch-Site: cross-site".
bool loopbackRequestAllowed(const net::Request& r);

// The page server mounted at "/": embedded files by name, every other path the console page,
// "/index.html" redirected to "./"; without files, 500 "web UI not built into this binary".
// Files are sent with the page security headers (net/page_headers.hpp).
net::Handler spaHandler(std::shared_ptr<const WebFiles> files);

}  // namespace kessimbar::manager
