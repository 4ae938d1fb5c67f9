// The rights table of hosted archives: which enrolled client keys may read or push which
// toolbox, kept in "archive-rights.json" in the instances root.
//
// File: one JSON object, toolbox ids ascending, each {"read": [...], "push": [...]} with full
// fingerprints in grant order; a list never set is null (and reads back as empty). Two-space
// indentation, no final newline, mode 0600 in a folder created 0700; replaced atomically.
//
// The table is loaded once at daemon start (absent file or JSON null: empty) and written
// through on every change. A change whose write fails is undone in memory, so memory never
// claims a right the file does not hold. One mutex guards the map and is held across the
// write; no other lock is taken while it is held. A key in the push list may also read.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace kessimbar::manager {

struct ArchiveRightsEntry {
  // nullopt: never set (written as null).
  std::optional<std::vector<std::string>> read;
  std::optional<std::vector<std::string>> push;
};

// Copies of one toolbox's lists: both nullopt for a toolbox without an entry, both lists
// (possibly empty) otherwise.
struct ArchiveRightsLists {
  std::optional<std::vector<std::string>> read;
  std::optional<std::vector<std::string>> push;
};

class ArchiveRights {
 public:
  explicit ArchiveRights(std::string path) : path_(std::move(path)) {}

  // Reads `path`: absent or null is an empty table; other read or JSON errors are returned.
  static common::Result<std::shared_ptr<ArchiveRights>> loadFrom(std::string path);

  // Grants (allow) or revokes one right and rewrites the file. Errors: "mode must be
  // read|push", "fingerprint must be the full 64-hex key id", or the write's (change undone).
  common::Status Set(std::string_view toolboxId, std::string_view mode,
                     std::string_view fingerprint, bool allow);
  bool CanRead(std::string_view toolboxId, std::string_view fingerprint) const;
  bool CanPush(std::string_view toolboxId, std::string_view fingerprint) const;
  ArchiveRightsLists For(std::string_view toolboxId) const;
  // Drops the toolbox's entry and rewrites the file; a failed write restores the entry and is
  // returned.
  common::Status RemoveToolbox(std::string_view toolboxId);

  const std::string& path() const { return path_; }
  // The file's bytes for the current table.
  std::string encode() const;

 private:
  std::string encodeLocked() const;
  common::Status saveLocked() const;

  mutable std::mutex mu_;
  std::string path_;
  std::map<std::string, ArchiveRightsEntry, std::less<>> rights_;
};

// "<instances root>/archive-rights.json", or the instances root's error.
common::Result<std::string> archiveRightsPath();
// The table of archiveRightsPath().
common::Result<std::shared_ptr<ArchiveRights>> LoadArchiveRights();

}  // namespace kessimbar::manager
