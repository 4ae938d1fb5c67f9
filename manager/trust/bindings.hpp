// Server bindings: which paired client keys may manage which server instance.
//
// A table from server id to the fingerprints bound to it, in the order they were bound, kept in
// "server-bindings.json" in the instances root: one JSON object with the server ids in ascending
// byte order, each holding an array of fingerprints; two-space indentation, no final newline,
// mode 0600 in a 0700 directory, written whole and atomically after every change. A file that
// holds JSON null, a null list and null list elements load as empty / absent. Nothing is
// rewritten at load.
//
// Server ids are not validated here (callers check that the server exists); they are never
// joined into a path. Every method takes the store's own mutex for its whole run, file write
// included, and calls no other store.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace kessimbar::manager {

// The instances root joined with "server-bindings.json"; the root's error passes through.
common::Result<std::string> serverBindingsPath();

class ServerBindings {
 public:
  explicit ServerBindings(std::string path) : path_(std::move(path)) {}

  ServerBindings(const ServerBindings&) = delete;
  ServerBindings& operator=(const ServerBindings&) = delete;

  // Reads the store at `path`. A missing file is an empty store; an unreadable file or JSON that
  // is not an object of string arrays is an error.
  static common::Result<std::shared_ptr<ServerBindings>> loadFrom(std::string path);

  // Binds a fingerprint to a server. An empty id or fingerprint is a no-op; a fingerprint
  // already bound succeeds without writing. Otherwise it is appended and the file rewritten; the
  // write's error is returned (the binding then stays in memory).
  common::Status Bind(std::string_view serverId, std::string_view fingerprint);

  // Whether the fingerprint is bound to the server (an empty fingerprint never is).
  bool CanManage(std::string_view serverId, std::string_view fingerprint) const;

  // The servers bound to a fingerprint, ascending.
  std::vector<std::string> ServersFor(std::string_view fingerprint) const;

  // Forgets a server's bindings. Returns the rewrite's error when one was needed and failed; the
  // change stays in memory either way.
  common::Status RemoveServer(std::string_view serverId);

  // Removes a fingerprint from every server, dropping lists that become empty; the file is
  // rewritten once when anything changed and that write's error returned.
  common::Status RemoveClient(std::string_view fingerprint);

  // A copy of the whole table.
  std::map<std::string, std::vector<std::string>> snapshot() const;

  const std::string& path() const { return path_; }

 private:
  common::Status saveLocked() const;

  mutable std::mutex mu_;
  std::string path_;
  std::map<std::string, std::vector<std::string>, std::less<>> table_;
};

// LoadServerBindings of the daemon: serverBindingsPath() then ServerBindings::loadFrom.
common::Result<std::shared_ptr<ServerBindings>> LoadServerBindings();

}  // namespace kessimbar::manager
