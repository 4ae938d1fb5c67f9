// The tunnel provider's REST API client (version 4) and the API token's storage.
//
// A cfClient sends one HTTPS request per call to the API base address (KESSIMBAR_TUNNEL_API_URL,
// "https://host[:port]", default "https://api.cloudflare.com", always followed by "/client/v4")
// with "Authorization: Bearer <token>" and "Content-Type: application/json" on every request.
// Server certificates are checked against the system's roots (OpenSSL's default paths, so
// SSL_CERT_FILE applies) and the host name; redirects are not followed; each request has an
// overall time-out (20 s unless the caller gives another).
//
// Every answer carries the envelope {"success","errors","messages","result"}. Only the first
// JSON value of the body is decoded; `success` decides, the HTTP status is only reported. The
// elements of `errors` are kept as their raw JSON bytes. Request bodies are JSON objects written
// compactly with their keys in ascending order. Provider ids placed in a path (account, tunnel,
// zone, record) are percent-escaped as one path segment; query values are escaped as a URL
// query value ("a b" -> "a+b").
//
// Nothing is retried or logged here, and the token is never part of an error text. A cfClient
// is used by one task at a time and keeps no state between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace kessimbar::manager {

inline constexpr std::string_view kTunnelAPIURLEnv = "KESSIMBAR_TUNNEL_API_URL";
inline constexpr std::string_view kDefaultTunnelAPIURL = "https://api.cloudflare.com";
inline constexpr std::string_view kTunnelAPIPrefix = "/client/v4";
// The suffix of a tunnel's CNAME target: "<tunnel id>.<domain>".
inline constexpr std::string_view kTunnelDomain = "cfargotunnel.com";
inline constexpr std::chrono::milliseconds kCFClientTimeout{20'000};

// Stores the token, trimmed, as the manager secret CLOUDFLARE_API_TOKEN.
common::Status storeCFAPIToken(std::string_view token);

// "(no error detail)" for an empty list, else the raw texts joined with "; ".
std::string errsToString(const std::vector<std::string>& errors);

// Go's url.QueryEscape and url.PathEscape.
std::string queryEscape(std::string_view s);
std::string pathEscape(std::string_view s);

struct CFTunnel {
  std::string id;
  std::string token;
};

class cfClient {
 public:
  // The client of the configured API address. Error: "invalid KESSIMBAR_TUNNEL_API_URL %q
  // (want https://host[:port])".
  static common::Result<cfClient> make(std::string token,
                                       std::chrono::milliseconds timeout = kCFClientTimeout);

  // One call: method, path (with query) below the base address, an optional body, and where
  // the result goes (nullptr: not read). Errors:
  //   "cloudflare %s %s: %v"                       transport failure or time-out
  //   "cloudflare %s %s: bad response (HTTP %d): %v"  the body's first value is no envelope
  //   "cloudflare %s %s failed (HTTP %d): %s"      success false (errsToString)
  //   the result's decoding error unchanged.
  common::Status do_(std::string_view method, const std::string& path,
                     const std::optional<common::json::Value>& body,
                     common::json::Value* result) const;

  common::Result<std::string> accountID() const;
  common::Result<std::string> zoneID(std::string_view zoneName) const;
  // The tunnel of that name (its run token fetched) or a new one. An empty id or token fails
  // with "cloudflare returned an empty tunnel id or token".
  common::Result<CFTunnel> createOrGetTunnel(std::string_view accountId,
                                             std::string_view name) const;
  common::Status putIngress(std::string_view accountId, std::string_view tunnelId,
                            std::string_view hostname, int port) const;
  common::Status upsertDNS(std::string_view zoneId, std::string_view hostname,
                           std::string_view tunnelId) const;

 private:
  cfClient(std::string token, std::string host, std::uint16_t port,
           std::chrono::milliseconds timeout)
      : token_(std::move(token)), host_(std::move(host)), port_(port), timeout_(timeout) {}
  common::Result<std::string> firstID(const std::string& path, std::string_view emptyText) const;

  std::string token_;
  std::string host_;
  std::uint16_t port_;
  std::chrono::milliseconds timeout_;
};

}  // namespace kessimbar::manager
