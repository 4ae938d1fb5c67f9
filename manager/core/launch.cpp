/*
 * Creates a new server instance and starts it. LaunchServer checks the options and sources, copies
 * server and toolbox into a new folder, makes a certificate, reserves a port, writes the config,
 * runs npm, spawns node and waits for /health before confirming the server in the registry. The
 * steps build on each other: the config needs the port, and the health probe needs the
 * certificate. Once folder creation begins, a failure goes through one clean-up object that knows
 * how far the launch came.
 */
#include "manager/core/launch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/gotext.hpp"
#include "common/ids.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/x509.hpp"
#include "manager/core/instance_helpers.hpp"
#include "manager/core/lifecycle.hpp"
#include "manager/core/procutil.hpp"
#include "manager/core/sources.hpp"
#include "manager/roots/bundle.hpp"
#include "manager/secrets/secrets.hpp"
#include "manager/trust/cert.hpp"
#include "manager/trust/private_auth.hpp"
#include "net/https_client.hpp"
#include "platform/child_env.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"

namespace kessimbar::manager {

namespace json = common::json;
namespace log = common::log;

namespace {

// N is deduced from the array, so the tables of networks and authorizations can differ in length.
template <std::size_t N>
bool oneOf(const std::array<std::string_view, N>& table, std::string_view v) {
  return std::find(table.begin(), table.end(), v) != table.end();
}

// The first `limit` bytes of text, followed by "..." when there was more.
std::string cutText(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  return std::string(text.substr(0, limit)) + "...";
}

// Opens (creating with 0644) a log for appending, the way the server's output will be written,
// so that an unusable log is reported before the server is started.
common::Status checkLogWritable(const common::PathBelow& log) {
  if (auto fd = common::openFileBelow(log, O_WRONLY | O_APPEND | O_CREAT, 0644); !fd) {
    return common::fail(fd.error());
  }
  return {};
}

// The SHA-256 fingerprint of the first certificate in a PEM file.
common::Result<std::string> certFileFingerprint(const std::string& path) {
  auto text = common::readFile(path);
  if (!text) return common::fail(text.error());
  std::string_view rest = *text;
  // pemDecodeFirst moves rest past the block it returns, so the loop advances. Blocks of other
  // types, such as a key placed before the certificate, are skipped.
  while (auto block = common::x509::pemDecodeFirst(rest, &rest)) {
    if (block->type == "CERTIFICATE") return common::x509::fingerprint(block->bytes);
  }
  return common::failf("no certificate in {}", path);
}

// The launcher's clean-up after a failure from the instance folder's creation on.
struct LaunchCleanup {
  std::string serverId;
  std::string instanceDir;
  ServerRegistry* registry = nullptr;
  // Set once a port is reserved; before that there is nothing to release in the registry.
  bool reserved = false;
  // Set once node is spawned; empty means there is no process to end.
  std::optional<pid_t> pid;

  // Returns the error it was given, so the caller can clean up and fail in one expression. Its own
  // failure to remove the folder is only logged and never replaces the cause of the launch
  // failure.
  common::Error run(const common::Error& err) const {
    log::printf("launch: failed, cleaning up {}: {}", instanceDir, err.message());
    // A server this launch started would otherwise keep running without an instance folder,
    // holding the port and files of the folder being removed.
    if (pid) killGracefully(*pid);
    if (reserved) registry->ReleaseServer(serverId);
    // With an error_code remove_all reports failure instead of throwing, so the original error
    // still reaches the caller.
    std::error_code ec;
    std::filesystem::remove_all(instanceDir, ec);
    if (ec) log::printf("launch: cleanup of {} failed: {}", instanceDir, ec.message());
    return err;
  }
};

}  // namespace

common::Status bindLaunchOptions(json::ObjectReader& reader, LaunchOptions& options) {
  (void)reader.get("toolboxId", options.ToolboxID);
  (void)reader.get("network", options.Network);
  (void)reader.get("authorization", options.Authorization);
  (void)reader.get("idleShutdownMs", options.IdleShutdownMs);
  (void)reader.get("role", options.Role);
  // The results of the single reads are dropped above; the reader's own status tells the caller
  // whether the binding worked.
  return reader.status();
}

json::Value toJSON(const LaunchResult& r) {
  json::Value v = json::Value::object();
  v["serverId"] = r.ServerID;
  v["port"] = r.Port;
  v["address"] = r.Address;
  v["combinedCloneRoot"] = r.CombinedCloneRoot;
  v["pid"] = r.PID;
  return v;
}

// Touches no file and stops at the first bad option. An absent network or authorization passes,
// since LaunchServer fills in a default, and an empty role passes and later leaves the role key
// out of the config.
common::Status validateLaunchOptions(const LaunchOptions& options) {
  if (options.ToolboxID.empty()) return common::fail("toolboxId (string) required");
  // The id becomes part of the path of the toolbox source, so it must not hold a separator or
  // "..".
  if (!common::validPathID(options.ToolboxID)) {
    return common::failf("invalid toolboxId {}: must be a single path element",
                         common::goQuote(options.ToolboxID));
  }
  if (options.Network && !oneOf(validNetworks, *options.Network)) {
    return common::failf("invalid network {}", common::goQuote(*options.Network));
  }
  if (options.Authorization && !oneOf(validAuthorizations, *options.Authorization)) {
    return common::failf("invalid authorization {}", common::goQuote(*options.Authorization));
  }
  if (!options.Role.empty() && options.Role != "test" && options.Role != "staging" &&
      options.Role != "live") {
    return common::failf("invalid role {} (test|staging|live)", common::goQuote(options.Role));
  }
  return {};
}

// Three outcomes: an error for text that does not parse or has the wrong type, an empty optional
// when the document is null, and otherwise what the reader found under "capabilities". The type
// name only shapes the error messages.
common::Result<std::optional<std::vector<std::string>>> configCapabilities(
    const std::string& text, std::string_view goType) {
  auto doc = json::parse(text);
  if (!doc) return common::fail(doc.error());
  std::optional<std::vector<std::string>> capabilities;
  if (doc->is_null()) return capabilities;
  if (!doc->is_object()) {
    return common::fail(json::unmarshalTypeError(*doc, goType));
  }
  // The reader takes the name without its package part: "launch.sourceConfig" becomes
  // "sourceConfig". A name without a dot is used whole.
  const auto dot = goType.rfind('.');
  const std::string_view readerType =
      dot == std::string_view::npos ? goType : goType.substr(dot + 1);
  json::ObjectReader reader(*doc, std::string(readerType));
  if (auto st = reader.get("capabilities", capabilities); !st) return common::fail(st.error());
  return capabilities;
}

common::Status writeServerConfig(const std::string& serverDir, int port, std::string_view network,
                                 std::string_view authorization, std::int64_t idleShutdownMs,
                                 std::string_view role) {
  // Taken before the read and held until the function returns, so another holder of this
  // instance's lock cannot change the file between the read and the write. The lock belongs to the
  // instance folder, the parent of serverDir.
  auto lock = instanceConfigLock(common::pathDir(serverDir));
  const std::string path = common::pathJoin({serverDir, "config.json"});
  auto text = common::readFile(path);
  if (!text) return common::failWrap("read source config.json", text.error());

  auto capabilities = configCapabilities(*text, "launch.sourceConfig");
  if (!capabilities) return common::failWrap("parse source config.json", capabilities.error());

  // Starts from an empty object: of the source config only the capabilities are carried over, and
  // the other keys are set from the arguments or dropped.
  json::Value out = json::Value::object();
  out["authorization"] = authorization;
  out["capabilities"] = json::listOrNull(*capabilities);
  out["idleShutdownMs"] = idleShutdownMs;
  out["network"] = network;
  out["port"] = port;
  // Without a role the key is left out altogether rather than written as an empty string.
  if (!role.empty()) out["role"] = role;
  json::sortKeys(out, true);

  log::printf(
      "launch: wrote config.json (port={}, network={}, authorization={}, idleShutdownMs={})", port,
      network, authorization, idleShutdownMs);
  // The atomic write replaces the file as a whole, so a reader does not meet a half-written
  // config.
  return common::writeFileAtomic(common::PathBelow{serverDir, "config.json"},
                                 json::indented(out, true), 0644);
}

// Runs npm in dir and blocks until it ends. Failing to start npm and a bad exit status end in the
// same error form, with the output cut to kNpmOutputLimit; the underlying error stays wrapped
// inside.
common::Status npmInstall(const std::string& dir, NpmInstallMode mode) {
  auto npm = platform::resolveBinary("npm");
  if (!npm) return common::fail(npm.error());
  log::print("launch: npm install (this can take ~30s)…");

  platform::SpawnOptions o;
  o.program = *npm;
  o.args = {"install", "--silent", "--no-audit", "--no-fund"};
  // The added settings keep the packages' install scripts from running and fix the install
  // location, the user configuration and the git program, so files in the folder cannot choose
  // them.
  if (mode == NpmInstallMode::Untrusted) {
    // Command-line settings win over every .npmrc, the folder's own included.
    o.args.insert(o.args.end(),
                  {"--ignore-scripts", "--global=false", "--location=user", "--git=git"});
  }
  o.workDir = dir;
  o.env = platform::childEnvironment();
  auto run = platform::runCombined(std::move(o));
  // The run's outcome: success, or why npm could not be run or what its exit status was.
  common::Status outcome;
  // Stays empty when npm could not be run, so the message then ends in "(output: )".
  std::string output;
  if (!run) {
    outcome = common::fail(run.error());
  } else {
    output = std::move(run->out);
    outcome = run->status.asError();
  }
  if (outcome) return {};
  return common::fail(common::Error::wrapWithMessage(
      fmt::format("npm install: {} (output: {})", outcome.error().message(),
                  cutText(output, kNpmOutputLimit)),
      outcome.error()));
}

// Starts node on app.js in the server folder and returns its pid without waiting for it to be
// ready; waitForHealth does that. Both logs are opened once beforehand, because a detached server
// has no other way to tell the caller that its output cannot be written.
common::Result<pid_t> spawnNodeServer(const std::string& serverDir, const std::string& logsDir,
                                      const platform::EnvMap& extraEnv) {
  auto node = platform::resolveBinary("node");
  if (!node) return common::fail(node.error());

  const common::PathBelow outLog{logsDir, "server.log"};
  const common::PathBelow errLog{logsDir, "server.err.log"};
  // Rotation comes before the check. The other way round, the file just checked could be moved
  // away and the server would write to one that was never tried.
  platform::rotateLogIfBig(outLog.full());
  if (auto st = checkLogWritable(outLog); !st)
    return common::failWrap("open server.log", st.error());
  platform::rotateLogIfBig(errLog.full());
  if (auto st = checkLogWritable(errLog); !st) {
    return common::failWrap("open server.err.log", st.error());
  }

  platform::SpawnOptions o;
  o.program = *node;
  // A relative name, found because the working directory is the server folder.
  o.args = {"app.js"};
  o.workDir = serverDir;
  o.out = platform::Stdio::appendTo(outLog);
  o.err = platform::Stdio::appendTo(errLog);
  o.env = platform::childEnvironment(extraEnv);
  // Detached, so the server keeps running after the manager ends. It is also why a failed launch
  // has to end it explicitly.
  auto pid = platform::spawnDetached(o);
  if (!pid) return common::failWrap("spawn node", pid.error());
  return *pid;
}

common::Result<pid_t> spawnServer(const std::string& serverId, const std::string& serverDir,
                                  const std::string& logsDir) {
  // The server's secrets come last, so they win over any inherited variable of the same name.
  return spawnNodeServer(serverDir, logsDir, platform::parseEnvEntries(serverSecretEnv(serverId)));
}

// Probes /health on the local host until an answer is good or the deadline passes. The certificate
// file must exist already, since its fingerprint is read once at the start. A failed probe is
// remembered and retried; a failed read of the certificate or a failed signature returns at once.
common::Status waitForHealth(int port, const std::optional<std::string>& signingKey,
                             const std::string& serverDir, const HealthWaitOptions& options) {
  const std::string certPath = common::pathJoin({serverDir, "certs", "cert.pem"});
  auto pin = certFileFingerprint(certPath);
  if (!pin) return common::fail(pin.error());

  net::ClientOptions client;
  client.check = net::ServerCheck::Pinned;
  // The probe accepts only the certificate in this server's own folder, so another process
  // answering on the same port is not taken for the new server.
  client.pinnedFingerprint = *pin;
  client.timeout = options.probeTimeout;
  // 1u << 20 is 1'048'576 bytes, the limit for the size of a health answer.
  client.bodyLimit = 1u << 20;

  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + options.deadline;
  std::optional<common::Error> last;
  // The deadline is checked only between probes, so the wait can run over by about one probe
  // timeout and one period. A deadline of zero sends no probe and reports "<nil>" as the last
  // error.
  while (Clock::now() < deadline) {
    net::ClientRequest req;
    req.method = net::http::verb::get;
    req.target = "/health";
    // Signed anew on each pass, as every probe is a separate request. Without a key the probe goes
    // out unsigned.
    if (signingKey) {
      if (auto st = signAndSetHeaders(req.headers, "GET", req.target, *signingKey, ""); !st) {
        return common::failWrap("sign /health probe", st.error());
      }
    }
    auto resp = net::httpsRequest("127.0.0.1", static_cast<std::uint16_t>(port), req, client);
    if (!resp) {
      last = resp.error();
    } else if (resp->status < 200 || resp->status > 299) {
      // Any status outside 200 to 299 counts as not ready yet, for example a 503 while the server
      // is still starting.
      last = common::Error(fmt::format("status {}", resp->status));
    } else {
      auto body = json::parse(resp->body);
      if (body && body->is_object()) {
        auto it = body->find("serverId");
        // A serverId that is present and not null is enough; its value is not compared, as the
        // pinned certificate already ties the answer to this server.
        if (it != body->end() && !it->is_null()) return {};
      }
      last = common::Error(fmt::format("/health responded with unexpected body: {}",
                                       cutText(resp->body, kHealthBodyLimit)));
    }
    std::this_thread::sleep_for(options.period);
  }
  const std::string lastText = last ? last->message() : "<nil>";
  common::Error err(fmt::format("/health did not respond within {} ({})",
                                common::formatDuration(options.deadline), lastText));
  // Keeps the last probe error as the cause while the text stays the same. With no probe made
  // there is nothing to wrap.
  if (last) err = common::Error::wrapWithMessage(err.message(), *last);
  return common::fail(std::move(err));
}

// Runs the whole launch and blocks until the server answers or a step fails. On success the
// instance folder, the running process and a confirmed registry entry exist together; on failure
// the clean-up tries to leave none of them.
common::Result<LaunchResult> LaunchServer(const LaunchOptions& options,
                                          const LaunchConfig& config) {
  if (auto st = validateLaunchOptions(options); !st) return common::fail(st.error());
  if (config.Registry == nullptr) return common::fail("launch: no server registry");

  const std::string network = options.Network.value_or(std::string(kDefaultNetwork));
  const std::string authorization =
      options.Authorization.value_or(std::string(kDefaultAuthorization));
  const std::int64_t idleMs = options.IdleShutdownMs.value_or(0);

  // Both sources are checked before anything is created, so a wrong toolbox id or server source
  // fails without needing any clean-up.
  const std::string toolboxSource = resolveToolboxSource(config.ToolboxesRoot, options.ToolboxID);
  if (auto st = validateToolboxSource(toolboxSource); !st)
    return common::failWrap("launch", st.error());
  if (auto st = validateServerSource(config.ServerSource); !st) return common::fail(st.error());

  auto newId = common::generateID(16);
  if (!newId) return common::failWrap("launch", newId.error());
  const std::string serverId = std::move(*newId);
  auto root = resolveInstancesRoot();
  if (!root) return common::fail(root.error());
  const std::string instanceDir = common::pathJoin({*root, serverId});
  const std::string serverDir = common::pathJoin({instanceDir, "server"});
  const std::string toolboxDir = common::pathJoin({instanceDir, "toolbox"});
  const std::string dataDir = common::pathJoin({instanceDir, "data"});
  const std::string logsDir = common::pathJoin({instanceDir, "logs"});

  log::printf("launch: starting serverId={} toolboxId={}", serverId, options.ToolboxID);
  log::printf("launch: combined-clone root: {}", instanceDir);

  // From here on errors must return through failed(), not common::fail, or the instance folder
  // stays behind.
  LaunchCleanup cleanup{serverId, instanceDir, config.Registry, false, std::nullopt};
  // Captures by reference, so it sees the reserved and pid values set later on.
  auto failed = [&](const common::Error& err) { return common::fail(cleanup.run(err)); };

  if (auto st = common::mkdirAll(instanceDir, 0755); !st) {
    return failed(common::Error::wrap(fmt::format("mkdir {}", instanceDir), st.error()));
  }

  log::printf("launch: materialize server ← {}", config.ServerSource);
  if (auto st = materializeServer(config.ServerSource, serverDir); !st) return failed(st.error());

  log::printf("launch: materialize toolbox ← {}", toolboxSource);
  if (auto st = materializeToolbox(toolboxSource, toolboxDir); !st) return failed(st.error());

  if (auto st = common::mkdirAll(dataDir, 0755); !st) return failed(st.error());
  if (auto st = common::mkdirAll(logsDir, 0755); !st) return failed(st.error());

  // Has to come before the server starts and before waitForHealth, which pins the certificate in
  // this folder.
  if (auto st = generateCert(serverDir, serverId); !st) return failed(st.error());

  auto port = config.Registry->ReservePort(serverId, std::nullopt);
  if (!port) return failed(port.error());
  // Set directly after the reservation, so that any later failure gives the port back.
  cleanup.reserved = true;
  log::printf("launch: reserved port {}", *port);

  // Declared outside the block because the confirmation and the result need it after the
  // keep-alive has ended.
  pid_t pid = 0;
  {
    // The registry's sweep drops reservations older than 30 s; npm and the health wait alone
    // can take longer than that.
    ReservationKeepAlive keepAlive(*config.Registry, serverId, *port, config.ReservationRefresh);

    if (auto st = writeServerConfig(serverDir, *port, network, authorization, idleMs, options.Role);
        !st) {
      return failed(st.error());
    }
    if (auto st = npmInstall(serverDir, NpmInstallMode::Trusted); !st) return failed(st.error());

    auto spawned = spawnServer(serverId, serverDir, logsDir);
    if (!spawned) return failed(spawned.error());
    pid = *spawned;
    // Recorded before anything else can fail; otherwise a server that never becomes healthy would
    // be left running.
    cleanup.pid = pid;

    // A missing pidfile is not worth ending a started server for, so this failure is logged and
    // the launch goes on.
    if (auto st = writePidFile(instanceDir, pid); !st) {
      log::printf("launch: warning, could not write pidfile: {}", st.error().message());
    }
    log::printf("launch: spawned node pid={}; waiting for /health…", pid);

    if (auto st = waitForHealth(*port, std::nullopt, serverDir, config.Health); !st) {
      return failed(st.error());
    }
  }

  // The keep-alive went out of scope with the block above, and the server has answered by now, so
  // the entry changes from a reservation to a server with a pid. If that is refused, the clean-up
  // ends the running process as well.
  if (auto st = config.Registry->ConfirmServer(serverId, *port, static_cast<int>(pid)); !st) {
    return failed(st.error());
  }
  log::printf("launch: confirmed serverId={} pid={} port={}", serverId, pid, *port);

  LaunchResult result;
  result.ServerID = serverId;
  result.Port = *port;
  result.Address = fmt::format("https://127.0.0.1:{}", *port);
  result.CombinedCloneRoot = instanceDir;
  result.PID = static_cast<int>(pid);
  return result;
}

}  // namespace kessimbar::manager
