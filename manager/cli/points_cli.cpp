#include "manager/cli/points_cli.hpp"

#include <fmt/format.h>

#include "common/flags.hpp"
#include "common/gotext.hpp"
#include "common/paths.hpp"
#include "manager/cli/peer_cli.hpp"

namespace kessimbar::manager::cli {

namespace json = common::json;
using net::http::verb;

namespace {

// A member as Go's %v prints an interface value: "<nil>" when absent or null.
std::string goValue(const json::Value& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "<nil>";
  if (it->is_string()) return it->get<std::string>();
  return json::compact(*it);
}

const json::Value& listOf(const json::Value& obj, const char* key) {
  static const json::Value empty = json::Value::array();
  auto it = obj.find(key);
  return it != obj.end() && it->is_array() ? *it : empty;
}

// The daemon's PeerCall, or exit 1 with "<word>: <error>".
std::optional<PeerCall> daemonCall(std::string_view word, CliIO& io,
                                   const DaemonClientOptions& options) {
  auto port = findManagerAPI(options);
  if (!port) {
    io.err << word << ": " << port.error().message() << '\n';
    return std::nullopt;
  }
  return daemonPeerCall(io, *port);
}

}  // namespace

std::string defaultCheckoutDir(std::string_view toolboxId, std::string_view url) {
  if (!toolboxId.empty()) return std::string(toolboxId);
  std::string base = common::pathBase(url);
  if (base.size() >= 4 && base.ends_with(".git")) base.resize(base.size() - 4);
  return base;
}

int runPointsCLI(const Args&, CliIO& io) { return runPointsCLIWith(io, {}); }

int runPointsCLIWith(CliIO& io, const DaemonClientOptions& options) {
  auto call = daemonCall("points", io, options);
  if (!call) return 1;
  json::Value answer;
  if (int rc = (*call)(verb::get, "/api/points", std::nullopt, &answer); rc != 0) return rc;
  const json::Value& instances = listOf(answer, "instances");
  const json::Value& origins = listOf(answer, "origins");
  const json::Value& checkouts = listOf(answer, "checkouts");
  for (const json::Value& i : instances) {
    io.out << fmt::format("instance  {}  {}  {}\n", goValue(i, "toolboxId"),
                          goValue(i, "serverId"), goValue(i, "role"));
  }
  for (const json::Value& o : origins) {
    const std::string id = json::stringField(o, "toolboxId");
    io.out << fmt::format("origin    {}  /git/{}\n", id, id);
  }
  for (const json::Value& c : checkouts) {
    auto ok = c.find("ok");
    const bool good = ok != c.end() && ok->is_boolean() && ok->get<bool>();
    io.out << fmt::format("checkout  {}  {}  ({})\n", json::stringField(c, "toolboxId"),
                          json::stringField(c, "path"),
                          good ? std::string("ok") : "MISSING: " + json::stringField(c, "note"));
  }
  if (instances.empty() && origins.empty() && checkouts.empty()) {
    io.out << "No points on this device.\n";
  }
  return 0;
}

int runCheckoutCLI(const Args& args, CliIO& io) { return runCheckoutCLIWith(args, io, {}); }

int runCheckoutCLIWith(const Args& args, CliIO& io, const DaemonClientOptions& options) {
  common::FlagSet fs("checkout", io.err);
  std::string* from =
      fs.stringFlag("from", "", "peer label (or fingerprint prefix) whose archive to clone from");
  std::string* url = fs.stringFlag("url", "", "plain git URL to clone instead of a peer archive");
  std::string* dirFlag = fs.stringFlag("dir", "", "destination directory (default: ./<toolboxId>)");
  // Flags may stand before or after the toolbox id: parse again after each argument.
  std::vector<std::string> positional;
  Args rest = args;
  while (true) {
    if (!fs.parse(rest).ok()) return 2;
    if (fs.args().empty()) break;
    positional.push_back(fs.args().front());
    rest.assign(fs.args().begin() + 1, fs.args().end());
  }
  const std::string toolboxId = positional.empty() ? std::string() : positional.front();
  const bool fromPeer = !from->empty() && !toolboxId.empty();
  const bool fromURL = !url->empty() && from->empty();
  if (!fromPeer && !fromURL) {
    io.err << "usage: kessimbar-manager checkout <toolboxId> --from <peer> [--dir d]\n"
              "       kessimbar-manager checkout --url <git-url> [--dir d]\n";
    return 2;
  }
  auto dir = common::pathAbs(dirFlag->empty() ? defaultCheckoutDir(toolboxId, *url) : *dirFlag);
  if (!dir) {
    io.err << "checkout: " << dir.error().message() << '\n';
    return 1;
  }
  auto call = daemonCall("checkout", io, options);
  if (!call) return 1;
  json::Value body = json::Value::object();
  body["toolboxId"] = toolboxId;
  body["peer"] = *from;
  body["url"] = *url;
  body["dir"] = *dir;
  json::Value answer;
  if (int rc = (*call)(verb::post, "/api/checkouts", body, &answer); rc != 0) return rc;
  auto co = answer.find("checkout");
  const json::Value made = co != answer.end() && co->is_object() ? *co : json::Value::object();
  io.out << fmt::format("checked out {} \u2192 {} (registered)\n",
                        json::stringField(made, "toolboxId"), json::stringField(made, "path"));
  io.out << "It's a normal git clone \u2014 plain `git pull` works in it.\n";
  return 0;
}

int runAdoptCLI(const Args& args, CliIO& io) { return runAdoptCLIWith(args, io, {}); }

int runAdoptCLIWith(const Args& args, CliIO& io, const DaemonClientOptions& options) {
  bool scan = false;
  std::vector<std::string> paths;
  for (const std::string& a : args) {
    if (a == "--scan") {
      scan = true;
    } else {
      paths.push_back(a);
    }
  }
  if (paths.size() != 1) {
    io.err << "usage: kessimbar-manager adopt <path-to-checkout>\n"
              "       kessimbar-manager adopt --scan <dir>   (every toolbox checkout inside it)\n";
    return 2;
  }
  auto path = common::pathAbs(paths.front());
  if (!path) {
    io.err << "adopt: " << path.error().message() << '\n';
    return 1;
  }
  auto call = daemonCall("adopt", io, options);
  if (!call) return 1;
  json::Value answer;
  json::Value body = json::Value::object();
  if (scan) {
    body["dir"] = *path;
    if (int rc = (*call)(verb::post, "/api/checkouts/adopt-scan", body, &answer); rc != 0) {
      return rc;
    }
    const json::Value& adopted = listOf(answer, "adopted");
    const json::Value& skipped = listOf(answer, "skipped");
    for (const json::Value& a : adopted) {
      io.out << fmt::format("adopted  {} {}\n",
                            common::padRight(json::stringField(a, "toolboxId"), 18),
                            json::stringField(a, "path"));
    }
    for (const json::Value& s : skipped) {
      io.out << fmt::format("skipped  {} ({})\n", json::stringField(s, "path"),
                            json::stringField(s, "why"));
    }
    io.out << fmt::format("{} adopted, {} skipped\n", adopted.size(), skipped.size());
    return 0;
  }
  body["path"] = *path;
  if (int rc = (*call)(verb::post, "/api/checkouts/adopt", body, &answer); rc != 0) return rc;
  auto co = answer.find("checkout");
  const json::Value made = co != answer.end() && co->is_object() ? *co : json::Value::object();
  io.out << fmt::format("adopted {} as a checkout of {}\n", *path,
                        json::stringField(made, "toolboxId"));
  return 0;
}

}  // namespace kessimbar::manager::cli
