// The peer store: the other managers on which this manager holds a grant.
//
// One record per peer, keyed by the fingerprint of the certificate its API presents (64
// lower-case hex characters, the pin). Kept in "peers.json" in the instances root: a JSON
// array of records in field order (label, host, port, fingerprint, addedAt), sorted by addedAt
// ascending, two-space indentation, no final newline, "[]" when empty; mode 0600 in a 0700
// directory, written whole and atomically after every change. Read once at load; when two
// elements carry one fingerprint, the later wins.
//
// A stored record whose port is not a port (common::portFromJSON: 1..65535, an integer) is
// skipped at load with the log line "peers: skipping <label> (<fingerprint prefix>) in <path>:
// <refusal>", and the next save drops it.
//
// Every method takes the store's mutex for its whole run, file write included, and nothing
// else: no other lock and no network call is made under it. Methods hand out copies.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace kessimbar::manager {

struct Peer {
  std::string label;
  std::string host;  // as the user gave it (an IPv6 address without brackets)
  int port = 0;
  std::string fingerprint;
  std::int64_t addedAt = 0;  // Unix milliseconds of the first add

  bool operator==(const Peer&) const = default;
};

// The record in field order.
common::json::Value peerJSON(const Peer& p);
// The record followed by "nickname" (the Nickname of the fingerprint): a peer list item.
common::json::Value namedPeerJSON(const Peer& p);

// The port of a peer address from outside (a request body, the command line), read where it
// comes in: no port (JSON null, the text "") or 0 means "try the API ports" and gives 0; any
// other value must be a port (common/port.hpp), else the error is its refusal text. Past that,
// a peer's port is 0 or in range. A port stored in peers.json must be a port outright.
common::Result<int> peerPortFromJSON(const common::json::Value& v);
common::Result<int> peerPortFromText(std::string_view text);

// "host:port" for a URL or a Host header: an address holding ':' goes in square brackets.
std::string peerAuthority(std::string_view host, int port);

// The instances root joined with "peers.json"; the root's error passes through.
common::Result<std::string> peersPath();

class Peers {
 public:
  explicit Peers(std::string path) : path_(std::move(path)) {}
  Peers(const Peers&) = delete;
  Peers& operator=(const Peers&) = delete;

  // Reads the store at `path`. A missing file is an empty store; an unreadable file or content
  // that is not a JSON array of peer objects is an error.
  static common::Result<std::shared_ptr<Peers>> loadFrom(std::string path);

  // A known fingerprint gets the new label, host and port and keeps its addedAt (and so its
  // place); a new one is inserted with addedAt = now. The file is saved either way and the
  // save's error returned (the change then stays in memory).
  common::Status Add(Peer p);

  // The one record whose label equals ref exactly or, for a ref of 12 characters or more,
  // whose fingerprint begins with ref in lower case. None or several: nullopt.
  std::optional<Peer> Resolve(std::string_view ref) const;

  // Deletes the record and saves: whether it existed, and the save's error when that failed
  // (the record is gone from memory either way). An unknown fingerprint writes nothing.
  struct Removal {
    bool existed = false;
    common::Status saved;
  };
  Removal Remove(std::string_view fingerprint);

  // Copies of all records, by addedAt ascending.
  std::vector<Peer> List() const;

  const std::string& path() const { return path_; }

 private:
  std::vector<Peer> sortedLocked() const;
  common::Status saveLocked() const;

  mutable std::mutex mu_;
  std::string path_;
  std::map<std::string, Peer, std::less<>> byFingerprint_;
};

// LoadPeers of the daemon: peersPath() then Peers::loadFrom.
common::Result<std::shared_ptr<Peers>> LoadPeers();

}  // namespace kessimbar::manager
