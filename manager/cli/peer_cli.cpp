#include "manager/cli/peer_cli.hpp"

#include <fmt/format.h>

#include "common/ascii.hpp"
#include "common/flags.hpp"
#include "common/gotext.hpp"
#include "manager/peers/peers.hpp"

namespace kessimbar::manager::cli {

namespace json = common::json;
using net::http::verb;

namespace {

std::int64_t number(const json::Value& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

int peerList(const PeerCall& call, CliIO& io) {
  json::Value answer;
  if (int rc = call(verb::get, "/api/peers", std::nullopt, &answer); rc != 0) return rc;
  const json::Value* peers = answer.contains("peers") ? &answer["peers"] : nullptr;
  if (peers == nullptr || !peers->is_array() || peers->empty()) {
    io.out << "No peers. `peer add <host> --code <code>` (code minted on the OTHER manager) to "
              "hold a grant there.\n";
    return 0;
  }
  for (const json::Value& p : *peers) {
    io.out << fmt::format("{}  {}  {}:{}  {}\n", json::stringField(p, "fingerprint").substr(0, 12),
                          json::stringField(p, "nickname"), json::stringField(p, "host"),
                          number(p, "port"), json::stringField(p, "label"));
  }
  return 0;
}

int peerCheck(const PeerCall& call, const std::string& ref, CliIO& io) {
  json::Value answer;
  const std::string path = "/api/peers/" + escapePathSegment(ref) + "/check";
  if (int rc = call(verb::post, path, std::nullopt, &answer); rc != 0) return rc;
  auto ok = answer.find("ok");
  if (ok != answer.end() && ok->is_boolean() && ok->get<bool>()) {
    io.out << fmt::format("ok \u2014 the grant works ({} instances visible there)\n",
                          number(answer, "instances"));
    return 0;
  }
  io.err << fmt::format("check failed: HTTP {} {} (revoked on the grantor?)\n",
                        number(answer, "status"), json::stringField(answer, "error"));
  return 1;
}

int peerRemove(const PeerCall& call, const std::string& ref, CliIO& io) {
  json::Value answer;
  if (int rc = call(verb::delete_, "/api/peers/" + escapePathSegment(ref), std::nullopt, &answer);
      rc != 0) {
    return rc;
  }
  io.out << "Removed. " << json::stringField(answer, "note") << '\n';
  return 0;
}

}  // namespace

PeerCall daemonPeerCall(CliIO& io, int port) {
  const std::string base = fmt::format("https://127.0.0.1:{}", port);
  return [&io, base](verb method, const std::string& path, const std::optional<json::Value>& body,
                     json::Value* out) {
    std::optional<std::string> text;
    if (body) text = json::compact(*body);
    AnswerFill fill;
    if (out != nullptr) {
      fill = [out](std::string_view answer) -> common::Status {
        auto v = json::parse(answer);
        if (!v) return common::fail(v.error());
        if (!v->is_null() && !v->is_object()) {
          return common::fail(json::unmarshalTypeError(*v, "map[string]interface {}"));
        }
        *out = std::move(*v);
        return {};
      };
    }
    return peerAPI(io, base, method, path, text, fill);
  };
}

std::pair<std::string, std::string> splitPeerAddress(std::string_view arg) {
  std::string_view host, port;
  if (arg.starts_with("[")) {
    auto close = arg.find(']');
    if (close == std::string_view::npos || close + 1 >= arg.size() || arg[close + 1] != ':' ||
        arg.substr(1, close - 1).find_first_of("[]") != std::string_view::npos) {
      return {std::string(arg), ""};
    }
    host = arg.substr(1, close - 1);
    port = arg.substr(close + 2);
  } else {
    auto colon = arg.find(':');
    if (colon == std::string_view::npos || arg.find(':', colon + 1) != std::string_view::npos) {
      return {std::string(arg), ""};
    }
    host = arg.substr(0, colon);
    port = arg.substr(colon + 1);
  }
  if (port.find_first_of("[]") != std::string_view::npos) return {std::string(arg), ""};
  return {std::string(host), std::string(port)};
}

int runPeerAdd(const PeerCall& call, const Args& args, CliIO& io) {
  common::FlagSet fs("peer add", io.err);
  std::string* code = fs.stringFlag(
      "code", "", "one-time pairing code minted on the GRANTING manager (its consent)");
  std::string* label =
      fs.stringFlag("label", "", "local label for the peer (default: its hostname)");
  std::string* fingerprint =
      fs.stringFlag("fingerprint", "", "pre-confirmed fingerprint (skips the interactive check)");
  // Flags may stand before or after the host: parse again after each argument.
  std::vector<std::string> hosts;
  Args rest = args;
  while (true) {
    if (!fs.parse(rest).ok()) return 2;
    if (fs.args().empty()) break;
    hosts.push_back(fs.args().front());
    rest.assign(fs.args().begin() + 1, fs.args().end());
  }
  if (hosts.size() != 1 || code->empty()) {
    io.err << "usage: kessimbar-manager peer add <host[:port]> --code XXXX-XXXX-XXXX [--label "
              "name] [--fingerprint hex]\n";
    return 2;
  }
  auto [host, portText] = splitPeerAddress(hosts[0]);
  auto port = peerPortFromText(portText);
  if (!port) {
    io.err << "peer: " << port.error().message() << '\n';
    return 2;
  }

  json::Value probeBody = json::Value::object();
  probeBody["host"] = host;
  probeBody["port"] = *port;
  json::Value probed;
  if (int rc = call(verb::post, "/api/peers/probe", probeBody, &probed); rc != 0) return rc;
  const std::string probedFp = json::stringField(probed, "fingerprint");
  const auto answeredPort = number(probed, "port");
  io.out << fmt::format("Manager at {}:{}\n  nickname:    {}\n  fingerprint: {}\n", host,
                        answeredPort, json::stringField(probed, "nickname"), probedFp);
  if (auto name = json::stringField(probed, "name"); !name.empty()) {
    io.out << fmt::format("  name:        {}\n", name);
  }

  if (fingerprint->empty()) {
    io.out << "Confirm the nickname/fingerprint on the other manager's screen. Peer with it? [y/N] "
           << std::flush;
    std::string line;
    std::getline(io.in, line);
    const std::string answer = common::asciiLower(common::trimSpace(line));
    if (answer != "y" && answer != "yes") {
      io.out << "Aborted \u2014 nothing enrolled.\n";
      return 1;
    }
  } else if (common::asciiLower(*fingerprint) != common::asciiLower(probedFp)) {
    io.err << "peer: the presented fingerprint does NOT match --fingerprint \u2014 refusing\n";
    return 1;
  }

  json::Value addBody = json::Value::object();
  addBody["host"] = host;
  addBody["port"] = answeredPort;
  addBody["pairingCode"] = *code;
  addBody["expectedFingerprint"] = probedFp;
  addBody["label"] = *label;
  json::Value added;
  if (int rc = call(verb::post, "/api/peers", addBody, &added); rc != 0) return rc;
  const json::Value peer = added.contains("peer") ? added["peer"] : json::Value::object();
  io.out << fmt::format("Peered: this manager now holds a grant on {} ({}:{}).\n{}\n",
                        json::stringField(added, "nickname"), json::stringField(peer, "host"),
                        number(peer, "port"), json::stringField(added, "note"));
  io.out << "Verify with: kessimbar-manager peer check " << json::stringField(peer, "label")
         << '\n';
  return 0;
}

int runPeerCLIWith(const Args& args, CliIO& io, const DaemonClientOptions& options) {
  auto port = findManagerAPI(options);
  if (!port) {
    io.err << "peer: " << port.error().message() << '\n';
    return 1;
  }
  return runPeerCommand(daemonPeerCall(io, *port), args, io);
}

int runPeerCommand(const PeerCall& call, const Args& args, CliIO& io) {
  const std::string sub = args.empty() ? "list" : args[0];
  if (sub == "list") return peerList(call, io);
  if (sub == "add") return runPeerAdd(call, Args(args.begin() + 1, args.end()), io);
  if (sub == "check" || sub == "remove") {
    if (args.size() != 2) {
      io.err << fmt::format("usage: kessimbar-manager peer {} <label|fingerprint-prefix>\n", sub);
      return 2;
    }
    return sub == "check" ? peerCheck(call, args[1], io) : peerRemove(call, args[1], io);
  }
  io.err << "usage: kessimbar-manager peer add|list|check|remove\n";
  return 2;
}

int runPeerCLI(const Args& args, CliIO& io) { return runPeerCLIWith(args, io, {}); }

}  // namespace kessimbar::manager::cli
