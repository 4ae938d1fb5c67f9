// The peer routes under /api/peers: LAN discovery, probing an address, pairing with another
// manager (the add), the list, the grant check and forgetting a peer. The gate has already
// required the "grant" capability of a remote caller. Network steps run without any store
// lock: the store locks itself only inside List, Resolve, Add and Remove.
#include "manager/api/peer_routes.hpp"

#include <unistd.h>

#include <array>
#include <climits>

#include <fmt/format.h>

#include "common/ascii.hpp"
#include "common/gotext.hpp"
#include "common/words/nickname.hpp"
#include "manager/peers/peer_client.hpp"

namespace kessimbar::manager {

namespace json = common::json;

namespace {

constexpr std::string_view kPeersPrefix = "/api/peers/";
constexpr std::chrono::milliseconds kDiscoverWait{2000};
constexpr char kNoUniquePeer[] =
    "no unique peer matches (label or \u226512-char fingerprint prefix)";

std::string systemHostname() {
  // The buffer starts zeroed and gethostname is told it is one byte shorter, so the last byte
  // stays zero and the text is terminated even if a long name is cut.
  std::array<char, HOST_NAME_MAX + 1> buf{};
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return "";
  return std::string(buf.data());
}

// A hostname function set in peerReach takes the place of the system call, so the name sent to a
// grantor can be fixed.
std::string localHostname(const ApiContext& ctx) {
  return ctx.peerReach.hostname ? ctx.peerReach.hostname() : systemHostname();
}

common::Result<std::vector<DiscoveryInfo>> discover(const ApiContext& ctx) {
  if (ctx.peerReach.discover) return ctx.peerReach.discover(kDiscoverWait, ctx.certFingerprint);
  return probeLANManagers(kDiscoverWait, ctx.certFingerprint);
}

void getDiscover(ApiCall& c) {
  auto found = discover(c.ctx);
  if (!found) return writeJSONError(c.w, 500, found.error().message());
  // Read after the discovery wait, so a peer added during those two seconds already counts as
  // peered.
  std::vector<Peer> peers = c.ctx.peers->List();
  json::Value managers = json::Value::array();
  for (const DiscoveryInfo& m : *found) {
    bool peered = false;
    // Only the fingerprint decides, so a manager that has moved to another address or changed its
    // name still shows as peered.
    for (const Peer& p : peers) peered = peered || p.fingerprint == m.fingerprint;
    json::Value v = json::Value::object();
    v["fingerprint"] = m.fingerprint;
    // An absent address list and an empty one both give an empty host; otherwise the first address
    // is used.
    v["host"] = m.addresses && !m.addresses->empty() ? m.addresses->front() : "";
    v["hostname"] = m.hostname;
    v["nickname"] = m.nickname;
    v["os"] = m.os;
    v["peered"] = peered;
    v["port"] = m.httpPort;
    v["version"] = m.version;
    managers.push_back(std::move(v));
  }
  json::Value v = json::Value::object();
  v["managers"] = std::move(managers);
  writeJSON(c.w, 200, v);
}

void postProbe(ApiCall& c) {
  std::string host;
  json::Value portValue;  // as given: peerPortFromJSON refuses what is not a port, by its text
  auto st = decodeJSON(c.r, [&](json::ObjectReader& rd) {
    rd.get("host", host);
    rd.get("port", portValue);
  });
  // A body that does not decode, such as {"host":1}, gets the same answer as one without a host.
  if (!st || host.empty()) return writeJSONError(c.w, 400, "host is required");
  auto port = peerPortFromJSON(portValue);
  if (!port) return writeJSONError(c.w, 400, port.error().message());
  // With no port or port 0 the probe works through the candidate ports, so the port to report is
  // probed->port, not the one asked for.
  auto probed = probePeer(host, *port, c.ctx.identity, c.ctx.peerReach.probePorts);
  if (!probed) return writeJSONError(c.w, 502, probed.error().message());
  if (probed->fingerprint == c.ctx.certFingerprint) {
    return writeJSONError(
        c.w, 400, "that address answers with THIS manager's identity \u2014 cannot peer with self");
  }
  // The info comes from the other manager, so its name is used only if it is a string. The pointer
  // reaches into probed, which must live until the answer is built.
  const json::Value* name = probed->info.contains("name") ? &probed->info["name"] : nullptr;
  json::Value v = json::Value::object();
  v["fingerprint"] = probed->fingerprint;
  v["host"] = host;
  v["name"] = name && name->is_string() ? name->get<std::string>() : "";
  v["nickname"] = common::words::Nickname(probed->fingerprint);
  v["port"] = probed->port;
  writeJSON(c.w, 200, v);
}

// The local name of a peer added without one: the host name it reports, else the nickname of
// its fingerprint.
std::string defaultLabel(const ProbeResult& probed) {
  auto it = probed.info.find("hostname");
  if (it != probed.info.end() && it->is_string()) {
    std::string name = common::trimSpace(it->get<std::string>());
    if (!name.empty()) return name;
  }
  return common::words::Nickname(probed.fingerprint);
}

// The steps run from local checks to lasting effects: validate the body, probe, compare
// fingerprints, redeem the code there, then record the peer. A refusal before the redemption
// leaves the code unsent, and a refused code leaves no local record. Keep this order when adding a
// step.
void postAdd(ApiCall& c) {
  std::string host, pairingCode, expected, label;
  json::Value portValue;  // as given: peerPortFromJSON refuses what is not a port, by its text
  auto st = decodeJSON(c.r, [&](json::ObjectReader& rd) {
    rd.get("host", host);
    rd.get("port", portValue);
    rd.get("pairingCode", pairingCode);
    rd.get("expectedFingerprint", expected);
    rd.get("label", label);
  });
  if (!st || host.empty() || pairingCode.empty()) {
    return writeJSONError(c.w, 400, "host and pairingCode are required");
  }
  auto port = peerPortFromJSON(portValue);
  if (!port) return writeJSONError(c.w, 400, port.error().message());
  // Only the length is tested here; 64 characters that are no fingerprint fail the comparison
  // after the probe.
  if (expected.size() != 64) {
    return writeJSONError(
        c.w, 400, "expectedFingerprint (64-hex, human-confirmed) is required \u2014 probe first");
  }
  auto probed = probePeer(host, *port, c.ctx.identity, c.ctx.peerReach.probePorts);
  if (!probed) return writeJSONError(c.w, 502, probed.error().message());
  // The confirmed value is lower-cased first, so a fingerprint typed in capitals matches. A
  // mismatch means that another certificate answers there now, and the code must not go to it.
  if (probed->fingerprint != common::asciiLower(expected)) {
    return writeJSONError(c.w, 409,
                          "the manager at that address no longer matches the confirmed "
                          "fingerprint \u2014 re-probe and re-confirm");
  }
  // Trimming comes before the empty test, so a label of blanks counts as none given.
  std::string local = common::trimSpace(label);
  if (local.empty()) local = defaultLabel(*probed);
  // Uses the port and fingerprint the probe just found, so the code goes to the manager that was
  // compared above.
  auto enrolled = redeemPeerGrant(host, probed->port, probed->fingerprint, pairingCode,
                                  localHostname(c.ctx), c.ctx.identity);
  if (!enrolled) return writeJSONError(c.w, 502, enrolled.error().message());
  Peer peer{local, host, probed->port, probed->fingerprint, 0};
  if (auto added = c.ctx.peers->Add(peer); !added) {
    return writeJSONError(c.w, 500, added.error().message());
  }
  // Reads the record back so that the answer shows what the store holds, including addedAt, which
  // went in as 0. If the look-up finds nothing, the record built here is shown.
  if (auto stored = c.ctx.peers->Resolve(peer.fingerprint)) peer = *stored;
  json::Value v = json::Value::object();
  v["enrolledFor"] = "manager";
  v["nickname"] = common::words::Nickname(peer.fingerprint);
  v["note"] = "directional: this manager now holds a grant THERE; nothing was granted here";
  v["ok"] = true;
  v["peer"] = peerJSON(peer);
  writeJSON(c.w, 200, v);
}

void getList(ApiCall& c) {
  json::Value list = json::Value::array();
  for (const Peer& p : c.ctx.peers->List()) list.push_back(namedPeerJSON(p));
  json::Value v = json::Value::object();
  v["peers"] = std::move(list);
  writeJSON(c.w, 200, v);
}

// Asks the peer for its instances over a connection pinned to its fingerprint and presenting this
// manager's identity, which tests reachability and the grant together.
void postCheck(ApiCall& c, std::string_view ref) {
  auto peer = c.ctx.peers->Resolve(ref);
  if (!peer) return writeJSONError(c.w, 404, kNoUniquePeer);
  net::ClientRequest req;
  req.target = "/api/instances";
  auto resp = net::httpsRequest(
      peer->host, static_cast<std::uint16_t>(peer->port), req,
      net::readBodyLimited(peerClient(peer->fingerprint, kPeerCheckTimeout, c.ctx.identity)));
  if (!resp) return writeJSONError(c.w, 502, resp.error().message());
  json::Value v = json::Value::object();
  // A refusal by the peer is a result of the check, not a failure of it: the caller gets 200 with
  // "ok" false and the peer's status and text inside. Only a request that got no answer becomes a
  // 502.
  if (resp->status != 200) {
    v["error"] = common::trimSpace(resp->body);
    v["ok"] = false;
    v["status"] = resp->status;
    return writeJSON(c.w, 200, v);
  }
  // Stays 0 when the answer is not an object, has no "instances" or holds something other than an
  // array there.
  std::size_t count = 0;
  if (auto answer = json::parseFirst(resp->body); answer && answer->is_object()) {
    auto it = answer->find("instances");
    if (it != answer->end() && it->is_array()) count = it->size();
  }
  v["instances"] = count;
  v["ok"] = true;
  v["status"] = 200;
  writeJSON(c.w, 200, v);
}

void deletePeer(ApiCall& c, std::string_view ref) {
  auto peer = c.ctx.peers->Resolve(ref);
  if (!peer) return writeJSONError(c.w, 404, kNoUniquePeer);
  // Removes by the resolved fingerprint, so a label or a short prefix deletes exactly the record
  // that Resolve picked.
  auto removed = c.ctx.peers->Remove(peer->fingerprint);
  if (!removed.saved) return writeJSONError(c.w, 500, removed.saved.error().message());
  json::Value v = json::Value::object();
  v["note"] =
      "local record forgotten \u2014 the grant still exists on the grantor; revoke this manager's "
      "key THERE to remove authority";
  v["ok"] = true;
  writeJSON(c.w, 200, v);
}

}  // namespace

void handlePeers(ApiCall& c) {
  if (!c.ctx.peers) return writeJSONError(c.w, 503, "peer store unavailable");
  const std::string& m = c.r.method();
  std::string_view p = c.r.path();
  if (m == "GET" && p == "/api/peers/discover") return getDiscover(c);
  if (m == "POST" && p == "/api/peers/probe") return postProbe(c);
  if (m == "POST" && p == "/api/peers") return postAdd(c);
  if (m == "GET" && p == "/api/peers") return getList(c);
  if (m == "POST" && p.starts_with(kPeersPrefix) && p.ends_with("/check")) {
    std::string_view ref = p.substr(kPeersPrefix.size());
    // For "/api/peers/office/check" the rest is "office/check" and becomes "office". For
    // "/api/peers/check" the slash belongs to both the prefix and the suffix, so the rest is the
    // five characters "check": cutting six would be undefined, and the text is kept as the
    // reference to a peer of that label.
    if (ref.ends_with("/check")) ref.remove_suffix(6);
    return postCheck(c, ref);
  }
  if (m == "DELETE" && p.starts_with(kPeersPrefix))
    return deletePeer(c, p.substr(kPeersPrefix.size()));
  writeJSONError(c.w, 404, "Not found");
}

// The proxy handler keeps a pointer to ctx and both handlers look at ctx.peers on each request, so
// a store replaced later takes effect without installing again.
void installPeerRoutes(ApiContext& ctx) {
  ctx.routes["/api/peers"] = handlePeers;
  ctx.peerProxyHandler = peerProxyHandler(ctx);
}

}  // namespace kessimbar::manager
