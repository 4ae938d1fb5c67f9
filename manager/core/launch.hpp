// Launching a new server instance, and the launcher's steps that restart reuses.
//
// LaunchServer builds an instance folder <instances root>/<new 16-character id> with "server"
// (the server code, its config.json, certs and node_modules), "toolbox", "data" and "logs",
// reserves a port in the registry, installs the server's packages, starts `node app.js`
// detached, waits for its /health answer over HTTPS pinned to the instance's own certificate and
// then confirms the registry row. Options are checked before anything is touched; the toolbox id
// must be usable as one path element.
//
// From the moment the instance folder is about to be created, every failure cleans up: a
// server process that was started is ended (SIGKILL, watched until gone), the reservation is
// released and the instance folder is removed; the failure's own error is returned. While the
// launch works after its reservation, the reservation is kept fresh so that the registry's sweep
// cannot take the port away from a launch that is still running.
//
// Reusable steps:
//   writeServerConfig  rewrites server/config.json: only "capabilities" of the shipped file is
//                      kept, then authorization, idleShutdownMs, network, port and (when given)
//                      role; sorted keys, two-space indentation, final line feed, 0644, written
//                      atomically under the instance's config lock.
//   npmInstall         `npm install --silent --no-audit --no-fund` in a folder, no time limit;
//                      a failure carries the first 4096 bytes of npm's combined output. In a
//                      folder whose content came from outside (a toolbox) the install runs
//                      no package's scripts and pins the settings that the folder's own .npmrc
//                      could use to run another program or install elsewhere.
//   spawnServer        `node app.js` in the server folder, detached (own session, stdin
//                      /dev/null), output appended to logs/server.log and logs/server.err.log
//                      (rotated first when big); environment: ours without the secret-bearing
//                      variables, PATH = the child search path, then the server's secrets.
//   waitForHealth      GET /health on 127.0.0.1:<port> until a JSON object with a non-null
//                      "serverId" comes back; each probe accepts only the certificate whose
//                      SHA-256 equals that of server/certs/cert.pem (read once, failing at once
//                      when it cannot be read). Probes run one after another, optionally signed.
//
// Progress and failures are logged with the prefix "launch: ". Several launches may run at
// once; nothing here keeps state between calls.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"
#include "manager/core/registry.hpp"
#include "platform/child_env.hpp"

namespace kessimbar::manager {

inline constexpr std::array<std::string_view, 3> validNetworks = {"lan-only", "localhost-only",
                                                                  "any"};
inline constexpr std::array<std::string_view, 2> validAuthorizations = {"open", "sessions"};

inline constexpr std::string_view kDefaultNetwork = "lan-only";
inline constexpr std::string_view kDefaultAuthorization = "open";

// The largest part of npm's output that an npm failure carries.
inline constexpr std::size_t kNpmOutputLimit = 4096;
// The largest part of an unexpected /health body that the wait's error carries.
inline constexpr std::size_t kHealthBodyLimit = 200;

// A launch request. Absent optional fields take their defaults; a field given as "" is a given
// value (and for network and authorization an invalid one).
struct LaunchOptions {
  std::string ToolboxID;                       // "toolboxId", required
  std::optional<std::string> Network;          // "network", default "lan-only"
  std::optional<std::string> Authorization;    // "authorization", default "open"
  std::optional<std::int64_t> IdleShutdownMs;  // "idleShutdownMs", default 0 (never)
  std::string Role;                            // "role": "", "test", "staging" or "live"
};

// Binds a request object's members (keys matched as decodeInto does) into the options.
common::Status bindLaunchOptions(common::json::ObjectReader& reader, LaunchOptions& options);

struct LaunchResult {
  std::string ServerID;
  int Port = 0;
  std::string Address;            // "https://127.0.0.1:<port>"
  std::string CombinedCloneRoot;  // the instance folder
  int PID = 0;

  bool operator==(const LaunchResult&) const = default;
};

// {"serverId","port","address","combinedCloneRoot","pid"} in this order.
common::json::Value toJSON(const LaunchResult& r);

// The timings of the /health wait.
struct HealthWaitOptions {
  std::chrono::milliseconds period{500};          // pause between probes
  std::chrono::milliseconds probeTimeout{2'000};  // one whole probe exchange
  std::chrono::milliseconds deadline{30'000};     // the whole wait
};

struct LaunchConfig {
  std::string ToolboxesRoot;
  std::string ServerSource;
  ServerRegistry* Registry = nullptr;  // required
  HealthWaitOptions Health;
  // How often the reservation is refreshed while the launch works.
  std::chrono::milliseconds ReservationRefresh{2'000};
};

// The first failure, in this order: "toolboxId (string) required"; a toolbox id that cannot be
// one path element: "invalid toolboxId %q: must be a single path element"; "invalid network %q";
// "invalid authorization %q"; "invalid role %q (test|staging|live)".
common::Status validateLaunchOptions(const LaunchOptions& options);

// Creates, starts and confirms a new instance (see the file comment). Errors: the validation
// error; "launch: " + the toolbox source error; the server source, instances root, source
// materialisation, certificate, registry, config, npm, spawn and health errors as their
// functions word them; "mkdir %s: %w" for the instance folder.
common::Result<LaunchResult> LaunchServer(const LaunchOptions& options, const LaunchConfig& config);

// The "capabilities" list of a config.json text: nullopt when the document is null or the key
// is absent or null. Errors: the reader's texts; for a document that is not an object "json:
// cannot unmarshal <kind> into Go value of type <goType>" (type errors name the field under the
// part of goType after its last dot).
common::Result<std::optional<std::vector<std::string>>> configCapabilities(const std::string& text,
                                                                           std::string_view goType);

// Errors: "read source config.json: %w", "parse source config.json: %w", the write error.
common::Status writeServerConfig(const std::string& serverDir, int port, std::string_view network,
                                 std::string_view authorization, std::int64_t idleShutdownMs,
                                 std::string_view role);

// Whose code a package install works on.
enum class NpmInstallMode {
  // The server folder: the operator's own server code, installed the way npm installs it, with
  // its packages' install scripts (native modules build in them).
  Trusted,
  // A toolbox folder: what a seed, a hosted archive or a clone brought. No script of the package
  // or of its dependencies runs (--ignore-scripts), and the command line pins what the folder's
  // own .npmrc could otherwise set: a local install (--global=false --location=user, so no bin is
  // linked onto the search path) and git as found on the search path (--git=git, so fetching a
  // git dependency runs no program of the folder's choosing).
  Untrusted,
};

// Errors: resolveBinary's; "npm install: %w (output: %s)".
common::Status npmInstall(const std::string& dir, NpmInstallMode mode);

// Starts `node app.js` as spawnServer describes, with extraEnv added to the environment (its
// entries win), and returns its pid. Errors: resolveBinary's; "open server.log: %w",
// "open server.err.log: %w"; "spawn node: %w".
common::Result<pid_t> spawnNodeServer(const std::string& serverDir, const std::string& logsDir,
                                      const platform::EnvMap& extraEnv);

// spawnNodeServer with the server's secrets as the added environment.
common::Result<pid_t> spawnServer(const std::string& serverId, const std::string& serverDir,
                                  const std::string& logsDir);

// Errors: the certificate file's read error (at once); "no certificate in %s" (at once);
// "sign /health probe: %w" (at once); "/health did not respond within %v (%v)" with the
// deadline and the last probe's error: a transport error, "status %d", or
// "/health responded with unexpected body: %s" (the body cut to 200 bytes + "...").
common::Status waitForHealth(int port, const std::optional<std::string>& signingKey,
                             const std::string& serverDir, const HealthWaitOptions& options = {});

}  // namespace kessimbar::manager
