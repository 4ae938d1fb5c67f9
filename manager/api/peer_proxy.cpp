// The peer proxy: "/peer/<ref>/<rest>" on the API port.
//
// The reference names a stored peer (label, or a fingerprint prefix of 12 characters or more).
// Only rests that begin with "/api/", "/git/" or "/peer/" are forwarded to the peer, over a
// fresh mutual-TLS connection pinned to the peer's fingerprint and presenting this manager's
// identity (which the peer enrolled as a "manager" key). Every other rest — the pages — is
// served by this manager's own console page server: a page from another manager never runs
// under this manager's origin. Forwarded answers get "Content-Security-Policy: sandbox" and
// "X-Content-Type-Options: nosniff" for the same reason.
//
// Toward the peer: same method, body (streamed) and query; path = rest; Host = the peer's
// authority; X-Kessimbar-View-Prefix = "/peer/<ref as typed>"; the caller's Cookie and
// Authorization and the hop-by-hop headers dropped; the caller's address appended to
// X-Forwarded-For. Back: status, headers (hop-by-hop dropped) and body as they come, a
// Location that begins with "/" prefixed with "/peer/<ref>". No overall time-out.
#include <fmt/format.h>

#include "common/ascii.hpp"
#include "common/gotext.hpp"
#include "common/log.hpp"
#include "manager/api/peer_routes.hpp"
#include "manager/peers/peer_client.hpp"
#include "net/https_stream.hpp"

namespace kessimbar::manager {

namespace {

namespace http = net::http;

constexpr std::string_view kPeerPrefix = "/peer/";
constexpr std::chrono::milliseconds kProxyConnectTimeout{30000};

// Headers that belong to one connection, not to the message (RFC 9110, 7.6.1).
constexpr std::string_view kHopByHop[] = {"Connection",
                                          "Proxy-Connection",
                                          "Keep-Alive",
                                          "Proxy-Authenticate",
                                          "Proxy-Authorization",
                                          "Te",
                                          "Trailer",
                                          "Transfer-Encoding",
                                          "Upgrade"};

// Drops the hop-by-hop headers and those the Connection header names.
void dropHopByHop(http::fields& h) {
  std::vector<std::string> named;
  auto [first, last] = h.equal_range(http::field::connection);
  for (auto it = first; it != last; ++it) {
    for (std::string_view rest(it->value().data(), it->value().size()); !rest.empty();) {
      auto comma = rest.find(',');
      std::string token = common::trimSpace(rest.substr(0, comma));
      if (!token.empty()) named.push_back(std::move(token));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  for (const auto& name : named) h.erase(name);
  for (auto name : kHopByHop) h.erase(name);
}

bool forwarded(std::string_view rest) {
  return rest.starts_with("/api/") || rest.starts_with("/git/") || rest.starts_with("/peer/");
}

void plain(net::ResponseWriter& w, std::string_view text, unsigned status) {
  net::writeError(w, text, status);
}

// The gate of every "/peer/" path: the "grant" capability; loopback callers hold it, but their
// state-changing requests must not come from a foreign page.
bool gate(net::Request& r, net::ResponseWriter& w, ApiContext& ctx) {
  RequestInfo info = apiRequestInfo(r);
  if (isLoopbackRequest(info) && !loopbackRequestAllowed(r)) {
    plain(w, "forbidden: cross-site request refused", 403);
    return false;
  }
  CallerIdentity caller = apiAuthorized(info, ctx.keys.get());
  if (!caller.allowed) {
    plain(w, "unauthorized: local access or an approved identity key required", 401);
    return false;
  }
  if (!caller.keyId.empty() && (!ctx.keys || !ctx.keys->HasCapability(caller.keyId, kCapGrant))) {
    plain(w,
          fmt::format("forbidden: your key does not hold the {} capability",
                      common::goQuote(kCapGrant)),
          403);
    return false;
  }
  return true;
}

// This manager's own page server for a rest that is not forwarded.
void serveOwnPage(net::Request& r, net::ResponseWriter& w, ApiContext& ctx, std::string rest) {
  net::RequestHead head = r.head();
  head.path = std::move(rest);
  head.target = net::escapePath(head.path);
  if (!head.rawQuery.empty()) head.target += "?" + head.rawQuery;
  net::Request inner(std::move(head), std::string());
  spaHandler(ctx.webFiles)(inner, w);
}

// The request body as the stream exchange reads it.
class CallerBody : public net::BodyReader {
 public:
  explicit CallerBody(net::Request& r) : r_(r) {}
  common::Result<std::size_t> read(char* buf, std::size_t n) override { return r_.read(buf, n); }

 private:
  net::Request& r_;
};

void forward(net::Request& r, net::ResponseWriter& w, ApiContext& ctx, const Peer& peer,
             std::string_view ref, const std::string& rest) {
  const std::string authority = peerAuthority(peer.host, peer.port);
  const std::string viewPrefix = std::string(kPeerPrefix) + std::string(ref);
  common::log::printf("peer-view: {} {} \u2192 {}{} ({})", r.method(), r.path(), authority, rest,
                      peer.label);

  net::StreamRequest out;
  out.method = r.method();
  out.target = net::escapePath(rest);
  if (!r.rawQuery().empty()) out.target += "?" + r.rawQuery();
  out.headers = r.headers();
  dropHopByHop(out.headers);
  out.headers.erase(http::field::cookie);
  out.headers.erase(http::field::authorization);
  out.headers.set(http::field::host, authority);
  out.headers.set("X-Kessimbar-View-Prefix", viewPrefix);
  std::string xff = r.peer().ip;
  if (auto prior = r.header("X-Forwarded-For"); !prior.empty()) xff = prior + ", " + xff;
  out.headers.set("X-Forwarded-For", xff);
  const auto& declared = r.head().contentLength;
  CallerBody body(r);
  if (!declared || *declared > 0) {
    out.body = &body;
    out.contentLength = declared;
  }

  net::StreamHandlers handlers;
  handlers.head = [&](unsigned status, const http::fields& peerHeaders) -> common::Status {
    http::fields h = peerHeaders;
    dropHopByHop(h);
    if (auto loc = h.find(http::field::location); loc != h.end()) {
      std::string value(loc->value().data(), loc->value().size());
      if (value.starts_with("/")) h.set(http::field::location, viewPrefix + value);
    }
    h.set("Content-Security-Policy", "sandbox");
    h.set("X-Content-Type-Options", "nosniff");
    return w.writeHead(status, h);
  };
  handlers.chunk = [&](std::string_view piece) -> common::Status {
    if (auto st = w.write(piece); !st) return st;
    return w.flush();
  };
  auto done =
      net::httpsStream(peer.host, static_cast<std::uint16_t>(peer.port), out,
                       peerClient(peer.fingerprint, kProxyConnectTimeout, ctx.identity), handlers);
  if (!done && !w.headWritten()) plain(w, "peer unreachable: " + done.error().message(), 502);
}

}  // namespace

net::Handler peerProxyHandler(ApiContext& ctx) {
  return [c = &ctx](net::Request& r, net::ResponseWriter& w) {
    if (!gate(r, w, *c)) return;
    std::string_view tail = r.path();
    if (tail.starts_with(kPeerPrefix)) tail.remove_prefix(kPeerPrefix.size());
    const auto slash = tail.find('/');
    const std::string_view ref = tail.substr(0, slash);
    const std::string rest =
        slash == std::string_view::npos ? "/" : std::string(tail.substr(slash));
    if (ref.empty() || !c->peers) return plain(w, "not found", 404);
    if (rest == "/" && !r.path().ends_with("/")) {
      return net::redirect(r, w, r.path() + "/", 307);
    }
    auto peer = c->peers->Resolve(ref);
    if (!peer) return plain(w, "no such peer (label or \u226512-char fingerprint prefix)", 404);
    if (!forwarded(rest)) return serveOwnPage(r, w, *c, rest);
    forward(r, w, *c, *peer, ref, rest);
  };
}

}  // namespace kessimbar::manager
