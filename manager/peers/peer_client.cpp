#include "manager/peers/peer_client.hpp"

#include <fmt/format.h>

#include "common/gotext.hpp"
#include "common/x509.hpp"

namespace kessimbar::manager {

namespace json = common::json;
using common::Result;

IdentityPem identityPem(const ManagerIdentity& identity) {
  IdentityPem pem;
  for (const auto& der : identity.cert.chain) {
    pem.cert += common::x509::pemEncode("CERTIFICATE", der);
  }
  pem.key = common::x509::pemEncode("PRIVATE KEY", identity.cert.keyDer);
  return pem;
}

namespace {

net::ClientOptions identityClient(net::ServerCheck check, std::chrono::milliseconds timeout,
                                  const ManagerIdentity& identity) {
  IdentityPem pem = identityPem(identity);
  net::ClientOptions o;
  o.check = check;
  o.clientCertPem = std::move(pem.cert);
  o.clientKeyPem = std::move(pem.key);
  o.timeout = timeout;
  return o;
}

}  // namespace

net::ClientOptions peerClient(std::string_view pin, std::chrono::milliseconds timeout,
                              const ManagerIdentity& identity) {
  net::ClientOptions o = identityClient(net::ServerCheck::Pinned, timeout, identity);
  o.pinnedFingerprint = std::string(pin);
  return o;
}

Result<ProbeResult> probePeerAt(std::string_view host, int port, const ManagerIdentity& identity,
                                std::chrono::milliseconds timeout) {
  net::ClientRequest req;
  req.target = "/api/info";
  auto resp = net::httpsRequest(
      host, static_cast<std::uint16_t>(port), req,
      net::readBodyLimited(identityClient(net::ServerCheck::AnyCertificate, timeout, identity)));
  if (!resp) return common::fail(resp.error());
  if (resp->status != 200) {
    return common::failf("probe: HTTP {} from {}:{}", resp->status, host, port);
  }
  auto info = json::parse(resp->body);
  if (info && !info->is_object()) {
    info = common::fail(json::unmarshalTypeError(*info, "map[string]interface {}"));
  }
  if (!info) {
    return common::failf("probe: {}:{} is not a manager API ({})", host, port,
                         info.error().message());
  }
  if (resp->peerFingerprint.empty()) {
    return common::failf("probe: no certificate captured from {}:{}", host, port);
  }
  return ProbeResult{resp->peerFingerprint, std::move(resp->peerCertificate), std::move(*info),
                     port};
}

Result<ProbeResult> probePeer(std::string_view host, int port, const ManagerIdentity& identity,
                              const std::vector<std::uint16_t>& ports,
                              std::chrono::milliseconds timeout) {
  std::vector<int> tried;
  if (port != 0) {
    tried.push_back(port);
  } else {
    tried.assign(ports.begin(), ports.end());
  }
  common::Error last("no port to try");
  for (int p : tried) {
    auto probed = probePeerAt(host, p, identity, timeout);
    if (probed) return probed;
    last = probed.error();
  }
  return common::failf("no manager answered at {} (ports {}): {}", host, common::formatList(tried),
                       last.message());
}

Result<std::string> redeemPeerGrant(std::string_view host, int port, std::string_view pin,
                                    std::string_view pairingCode, std::string_view label,
                                    const ManagerIdentity& identity,
                                    std::chrono::milliseconds timeout) {
  json::Value body = json::Value::object();
  body["kind"] = "manager";
  body["pairingCode"] = std::string(pairingCode);
  body["label"] = std::string(label);
  net::ClientRequest req;
  req.method = net::http::verb::post;
  req.target = "/api/pair";
  req.headers.set(net::http::field::content_type, "application/json");
  req.body = json::compact(body);
  auto resp = net::httpsRequest(host, static_cast<std::uint16_t>(port), req,
                                net::readBodyLimited(peerClient(pin, timeout, identity)));
  if (!resp) return common::fail(resp.error());
  if (resp->status != 200) {
    return common::failf("grantor refused the code: HTTP {}: {}", resp->status,
                         common::trimSpace(resp->body));
  }
  std::string fingerprint;
  if (auto st = json::decodeInto(resp->body,
                                 [&](json::ObjectReader& r) { r.get("fingerprint", fingerprint); });
      !st) {
    return common::failf("bad pair response: {}", st.error().message());
  }
  return fingerprint;
}

}  // namespace kessimbar::manager
