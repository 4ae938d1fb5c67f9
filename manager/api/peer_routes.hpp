// The peer routes and the peer proxy.
//
// handlePeers serves every route under /api/peers (the "/api/peers" row of the route table):
// GET /api/peers/discover, POST /api/peers/probe, POST /api/peers (pair with another manager:
// probe again, compare the confirmed fingerprint, redeem the code there, then record the peer),
// GET /api/peers, POST /api/peers/<ref>/check and DELETE /api/peers/<ref>; anything else 404
// "Not found". Without a peer store every route answers 503 "peer store unavailable".
//
// peerProxyHandler serves "/peer/<ref>/<rest>" (see peer_proxy.cpp).
#pragma once

#include "manager/api/api.hpp"
#include "net/http_handler.hpp"

namespace kessimbar::manager {

void handlePeers(ApiCall& c);

// The "/peer/" handler over ctx, which must outlive it.
net::Handler peerProxyHandler(ApiContext& ctx);

}  // namespace kessimbar::manager
