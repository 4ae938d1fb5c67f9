// A server's public-access record and where its tunnel files lie.
//
// <instances root>/<server id>/public-access.json holds the record (PublicAccess, fields in the
// order below), written whole as two-space indented JSON without a final line feed, mode 0600,
// through a temporary file in the same folder (so a reader sees the old or the new record, never
// a mix); the instance folder is created 0755 when missing. A file that is missing or does not
// decode as one JSON object (or null) with fields of the right types counts as "no public
// access configured".
//
// Server ids are checked (validPathID) before they are joined into a path: an invalid id gives
// the error "invalid server id" and nothing is read or written. No state, no locks.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace kessimbar::manager {

inline constexpr std::string_view kPublicAccessFile = "public-access.json";
inline constexpr std::string_view kTunnelProvider = "cloudflare";

struct PublicAccess {
  bool Enabled = false;
  std::string Provider;
  std::string Hostname;
  std::string TunnelID;
  std::string ZoneID;
  std::string AccountID;

  bool operator==(const PublicAccess&) const = default;
};

// The record's file bytes: {"enabled","provider","hostname","tunnelId","zoneId","accountId"}.
std::string encodePublicAccess(const PublicAccess& pa);
// The record from file bytes; nullopt when they do not decode.
std::optional<PublicAccess> decodePublicAccess(std::string_view text);

// <instances root>/<id>; errors: "invalid server id", the instances-root error.
common::Result<std::string> tunnelInstanceDir(std::string_view serverId);
// <instances root>/<id>/public-access.json.
common::Result<std::string> publicAccessPath(std::string_view serverId);
// <instances root>/<id>/server.
common::Result<std::string> instanceServerDir(std::string_view serverId);

// The record, or nullopt when there is none that decodes (or the id is invalid). Removes the
// temporary files that killed writers left beside the file first.
std::optional<PublicAccess> loadPublicAccess(std::string_view serverId);
// Writes the record (see the file comment). Errors: the path error, "mkdir ...", "write ...".
common::Status savePublicAccess(std::string_view serverId, const PublicAccess& pa);

// The folder names directly under the instances root, in ascending byte order, that are valid
// server ids and whose record loads with Enabled true. An unreadable root gives an empty list.
std::vector<std::string> enabledTunnelServers();

}  // namespace kessimbar::manager
