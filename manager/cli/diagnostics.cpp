#include "manager/cli/diagnostics.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/gotext.hpp"
#include "common/ids.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"
#include "common/port.hpp"
#include "manager/cli/manager_config.hpp"
#include "manager/cli/profile.hpp"
#include "manager/core/instance_helpers.hpp"
#include "manager/roots/bundle.hpp"

namespace kessimbar::manager {

namespace json = common::json;
using common::Error;

namespace {

// Only this much of the end of a log is read.
constexpr off_t kTailWindow = 256 * 1024;
constexpr int kDefaultLogLines = 50;
constexpr const char* kLogFiles[] = {"server.log", "server.err.log", "cloudflared.log"};

// A decimal integer greater than 0, else nullopt.
std::optional<long long> positiveInt(std::string_view s) {
  auto n = common::atoi(s);
  if (!n || *n <= 0) return std::nullopt;
  return n;
}

// The daemon's node profile from its answer, as a Go client decodes it.
common::Result<NodeProfile> decodeNodeProfile(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc) return common::fail(doc.error());
  NodeProfile p;
  if (doc->is_null()) return p;
  if (!doc->is_object()) return common::fail(json::unmarshalTypeError(*doc, "NodeProfile"));
  json::ObjectReader r(*doc, "NodeProfile");
  r.get("name", p.Name);
  r.get("os", p.OS);
  r.get("alwaysOnDeclared", p.AlwaysOnDeclared);
  r.get("supervised", p.Supervised);
  r.get("runningAsSu", p.RunningAsSU);
  r.get("tunnelReady", p.TunnelReady);
  r.get("diskFreeGb", p.DiskFreeGB);
  r.get("hostname", p.Hostname);
  r.get("fitForServers", p.FitForServers);
  if (!r.status()) return common::fail(r.status().error());
  return p;
}

// "set always-on <value>": the declared flag, nullopt for a value that is none of the words.
std::optional<bool> alwaysOnWord(std::string_view v) {
  if (v == "true" || v == "yes" || v == "on") return true;
  if (v == "false" || v == "no" || v == "off") return false;
  return std::nullopt;
}

const char* boolText(bool b) { return b ? "true" : "false"; }

}  // namespace

common::Result<std::vector<std::string>> tailFile(const std::string& path, int n) {
  common::OwnedFd fd = common::openFd(path, O_RDONLY);
  if (!fd) return common::fail(Error::fromErrno("open " + path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return common::fail(Error::fromErrno("stat " + path, errno));
  if (st.st_size > kTailWindow && ::lseek(fd.get(), -kTailWindow, SEEK_END) < 0) {
    return common::fail(Error::fromErrno("seek " + path, errno));
  }
  std::string text;
  std::array<char, 64 * 1024> buf{};
  for (;;) {
    const ssize_t got = ::read(fd.get(), buf.data(), buf.size());
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return common::fail(Error::fromErrno("read " + path, errno));
    }
    text.append(buf.data(), static_cast<std::size_t>(got));
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  if (n >= 0 && lines.size() > static_cast<std::size_t>(n)) {
    lines.erase(lines.begin(), lines.end() - n);
  }
  return lines;
}

int runLogsCLI(const cli::Args& args, cli::CliIO& io) {
  if (args.empty()) {
    io.err << "usage: kessimbar-manager logs <serverId|port> [-n lines]\n";
    return 2;
  }
  const std::string& target = args[0];
  int count = kDefaultLogLines;
  for (std::size_t i = 1; i < args.size(); i += 2) {
    if (args[i] != "-n" || i + 1 >= args.size()) {
      io.err << fmt::format("logs: unknown arg {}\n", common::goQuote(args[i]));
      return 2;
    }
    if (auto v = positiveInt(args[i + 1]); v && *v <= INT32_MAX) count = static_cast<int>(*v);
  }

  auto root = resolveInstancesRoot();
  if (!root) {
    io.err << "logs: " << root.error().message() << '\n';
    return 1;
  }
  std::string instance;
  if (auto port = positiveInt(target)) {
    auto found =
        common::validPort(*port) ? findInstanceByPort(static_cast<int>(*port)) : std::nullopt;
    if (!found) {
      io.err << fmt::format("logs: no instance on port {}\n", *port);
      return 1;
    }
    instance = *found;
  } else {
    // The id names a folder of the root: refuse anything that could lead elsewhere.
    if (!common::validPathID(target)) {
      io.err << fmt::format("logs: invalid server id {}\n", common::goQuote(target));
      return 1;
    }
    instance = target;
  }

  const std::string logsDir = common::pathJoin({*root, instance, "logs"});
  struct stat st {};
  if (::stat(logsDir.c_str(), &st) != 0) {
    io.err << fmt::format("logs: no logs dir for {} ({})\n", target, logsDir);
    return 1;
  }
  bool shown = false;
  for (const char* name : kLogFiles) {
    const std::string path = common::pathJoin({logsDir, name});
    auto lines = tailFile(path, count);
    if (!lines) continue;
    shown = true;
    io.out << fmt::format("==> {} (last {} lines) <==\n", path, lines->size());
    for (const auto& line : *lines) io.out << line << '\n';
    io.out << '\n';
  }
  if (!shown) {
    io.err << fmt::format("logs: no log files found under {}\n", logsDir);
    return 1;
  }
  return 0;
}

int runProfileCLI(const cli::Args& args, cli::CliIO& io) { return runProfileCLIWith(args, io, {}); }

int runProfileCLIWith(const cli::Args& args, cli::CliIO& io,
                      const cli::DaemonClientOptions& options) {
  if (args.size() >= 3 && args[0] == "set" && args[1] == "always-on") {
    const auto value = alwaysOnWord(args[2]);
    if (!value) {
      io.err << "usage: kessimbar-manager profile set always-on true|false\n";
      return 2;
    }
    ManagerConfig cfg = loadManagerConfig();
    cfg.AlwaysOn = *value;
    if (auto st = saveManagerConfig(cfg); !st) {
      io.err << "profile: " << st.error().message() << '\n';
      return 1;
    }
    io.out << fmt::format("declared always-on = {}\n", boolText(*value));
    return 0;
  }
  if (!args.empty()) {
    io.err << "usage: kessimbar-manager profile [set always-on true|false]\n";
    return 2;
  }

  auto port = cli::findManagerAPI(options);
  if (!port) {
    io.err << fmt::format(
        "profile: {} (declared values can still be set: profile set always-on ...)\n",
        port.error().message());
    return 1;
  }
  auto resp = cli::localDaemonRequest(*port, net::http::verb::get, "/api/profile", "", false,
                                      std::chrono::seconds(5));
  if (!resp) {
    io.err << "profile: " << resp.error().message() << '\n';
    return 1;
  }
  if (resp->status != 200) {
    io.err << fmt::format("profile: HTTP {}: {}\n", resp->status, resp->body);
    return 1;
  }
  auto p = decodeNodeProfile(resp->body);
  if (!p) {
    io.err << "profile: bad response: " << p.error().message() << '\n';
    return 1;
  }
  const std::string declared =
      p->AlwaysOnDeclared ? boolText(*p->AlwaysOnDeclared) : std::string("undeclared");
  io.out << fmt::format("{} ({}, {})\n", p->Name, p->Hostname, p->OS);
  io.out << fmt::format("  always-on:   declared {}, supervised {}\n", declared,
                        boolText(p->Supervised));
  io.out << fmt::format("  privileges:  running as superuser {}\n", boolText(p->RunningAsSU));
  io.out << fmt::format("  network:     tunnel-ready {}\n", boolText(p->TunnelReady));
  io.out << fmt::format("  disk free:   {} GB\n", p->DiskFreeGB);
  io.out << fmt::format("  verdict:     {}\n", p->FitForServers
                                                   ? "fit for servers (live/origin/staging)"
                                                   : "checkout/test only");
  return 0;
}

}  // namespace kessimbar::manager
