#include "manager/cli/doctor.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/files.hpp"
#include "common/gotext.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"
#include "common/words/nickname.hpp"
#include "common/x509.hpp"
#include "manager/cli/dispatch.hpp"
#include "manager/core/instance_helpers.hpp"
#include "manager/core/restore.hpp"
#include "manager/roots/bundle.hpp"
#include "manager/secrets/secrets.hpp"
#include "manager/tunnels/connector_pid.hpp"
#include "platform/runtime.hpp"

namespace kessimbar::manager::cli {

namespace json = common::json;

namespace {

#if defined(__x86_64__)
constexpr const char* kArch = "amd64";
#elif defined(__aarch64__)
constexpr const char* kArch = "arm64";
#else
constexpr const char* kArch = "unknown";
#endif

// The fields of the daemon's /api/info that doctor shows; all empty when it could not be read.
struct DaemonInfo {
  std::string hostname;
  std::string version;
  int discoveryPort = 0;
  std::string fingerprint;
};

DaemonInfo readDaemonInfo(int port, std::chrono::milliseconds timeout) {
  auto resp = localDaemonRequest(port, net::http::verb::get, "/api/info", "", false, timeout);
  if (!resp) return {};
  auto doc = json::parse(resp->body);
  if (!doc || !doc->is_object()) return {};
  DaemonInfo info;
  json::ObjectReader r(*doc, "DiscoveryInfo");
  r.get("hostname", info.hostname);
  r.get("version", info.version);
  r.get("discoveryPort", info.discoveryPort);
  r.get("fingerprint", info.fingerprint);
  if (!r.status()) return {};
  return info;
}

// The SHA-256 fingerprint of the first certificate of a PEM file; "" (which pins nothing) when
// the file cannot be read or holds none.
std::string pemFileFingerprint(const std::string& path) {
  auto text = common::readFile(path);
  if (!text) return "";
  auto block = common::x509::pemDecodeFirst(*text);
  if (!block) return "";
  return common::x509::fingerprint(block->bytes);
}

std::string portsText(const std::vector<std::uint16_t>& ports) {
  std::string out = "[";
  for (std::size_t i = 0; i < ports.size(); ++i) out += (i ? " " : "") + std::to_string(ports[i]);
  return out + "]";
}

bool isDirNoFollow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The root's entries in ascending name order; none when it cannot be read.
std::vector<std::string> sortedEntries(const std::string& root) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::string probeStateString(const ProbeClient& probe, int port) {
  net::ClientRequest req;
  req.target = "/health";
  net::ClientOptions co;
  co.check = net::ServerCheck::Pinned;
  co.pinnedFingerprint = pemFileFingerprint(probe.certPemPath);
  co.timeout = probe.timeout;
  auto resp = net::httpsRequest("127.0.0.1", static_cast<std::uint16_t>(port), req, co);
  if (!resp) return "NOT RESPONDING";
  if (resp->status == 200) return "healthy";
  if (resp->status == 401) return "healthy (private)";
  return fmt::format("HTTP {}", resp->status);
}

int runDoctorCLI(const Args& args, CliIO& io) { return runDoctorCLIWith(args, io, {}); }

int runDoctorCLIWith(const Args& /*args*/, CliIO& io, const DoctorOptions& options) {
  std::ostream& out = io.out;
  out << fmt::format("kessimbar-manager {} (linux/{})\n\n", managerVersion, kArch);

  if (auto port = findManagerAPI(options.daemon); !port) {
    out << "daemon:        NOT RUNNING (probed " << portsText(options.daemon.ports) << ")\n";
  } else {
    const DaemonInfo info = readDaemonInfo(*port, options.infoTimeout);
    out << fmt::format("daemon:        RUNNING on :{} ({}, version {}, discovery :{})\n", *port,
                       common::goQuote(info.hostname), info.version, info.discoveryPort);
    if (const std::string nick = common::words::Nickname(info.fingerprint); !nick.empty()) {
      out << fmt::format("identity:      {}  ({}\u2026)\n", nick, info.fingerprint.substr(0, 12));
    }
    if (info.version != managerVersion) {
      out << fmt::format(
          "               \u26a0 CLI is {} but the daemon reports {} \u2014 stale binary on one "
          "side\n",
          managerVersion, info.version);
    }
  }

  for (const char* tool : {"node", "git"}) {
    auto path = platform::resolveBinary(tool);
    const std::string label = common::padRight(std::string(tool) + ":", 14);
    if (path) {
      out << label << " " << *path << '\n';
    } else {
      out << label << " MISSING \u2014 " << path.error().message() << '\n';
    }
  }

  if (auto key = loadMasterKey(); key) {
    out << fmt::format("secret store:  {} (master key readable)\n", kSecretStoreBackend);
  } else {
    out << fmt::format("secret store:  {} \u2014 {} (servers fall back to .env)\n",
                       kSecretStoreBackend, key.error().message());
  }

  auto root = resolveInstancesRoot();
  if (!root) {
    out << "instances:     cannot resolve root: " << root.error().message() << '\n';
    return 1;
  }
  out << "instances:     " << *root << '\n';
  int problems = 0;
  for (const std::string& name : sortedEntries(*root)) {
    const std::string dir = common::pathJoin({*root, name});
    const std::string serverDir = common::pathJoin({dir, "server"});
    if (!isDirNoFollow(dir) || !exists(serverDir)) continue;
    const bool heldDown = autostartDisabled(dir);
    const bool onRequest = onRequestServer(dir);
    std::vector<std::string> flags;
    if (heldDown) flags.emplace_back("held-down");
    if (onRequest) flags.emplace_back("on-request");
    std::string suffix;
    if (!flags.empty()) suffix = " [" + fmt::format("{}", fmt::join(flags, ", ")) + "]";

    auto port = readPortFromConfig(serverDir);
    if (!port) {
      out << "  " << common::padRight(name, 22) << " port unknown" << suffix << '\n';
    } else {
      ProbeClient probe{common::pathJoin({serverDir, "certs", "cert.pem"}), options.probeTimeout};
      const std::string state = probeStateString(probe, *port);
      out << "  " << common::padRight(name, 22) << fmt::format(" :{:<5} ", *port) << state << suffix
          << '\n';
      if (state == "NOT RESPONDING" && !heldDown && !onRequest) ++problems;
    }
    if (cloudflaredAlive(name))
      out << "  " << common::padRight("", 22) << " tunnel connector running\n";
  }

  if (problems == 0) {
    out << "\nno problems detected\n";
    return 0;
  }
  out << fmt::format(
      "\n{} server(s) not responding that should be \u2014 try `restart <id>` or `logs <id>`\n",
      problems);
  return 1;
}

}  // namespace kessimbar::manager::cli
