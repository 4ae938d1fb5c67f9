// The checkout registry: git working copies of toolboxes that this manager knows about.
//
// One record per working-copy directory, keyed by the absolute path exactly as registered (no
// case or separator normalising, so "/a/b/" and "/A/b" are other checkouts than "/a/b").
// Kept in "checkouts.json" in the instances root: a JSON array of records in field order
// (toolboxId, path, origin when non-empty, addedAt), sorted by addedAt ascending, two-space
// indentation, no final newline, "[]" when empty; mode 0600 in a 0700 directory, written whole
// and atomically after every registration and every removal that found its path. Read once at
// load; when two elements name one path, the later wins.
//
// Every method takes the registry's mutex for its whole run, file write included, and nothing
// else: git never runs under it. Methods hand out copies.
//
// Also here, the checks on a checkout's directory that the routes and the points listing use:
// readToolboxManifestID (the "id" of its toolbox.json) and verifyCheckout (is it still there).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace kessimbar::manager {

struct Checkout {
  std::string toolboxId;
  std::string path;
  std::string origin;        // "" when unknown; then left out of the JSON
  std::int64_t addedAt = 0;  // Unix milliseconds of the first registration

  bool operator==(const Checkout&) const = default;
};

// The record in field order (the element of checkouts.json).
common::json::Value checkoutJSON(const Checkout& c);
// {"origin","path","toolboxId"}: what the clone and adopt routes answer; origin even when "".
common::json::Value checkoutSummaryJSON(const Checkout& c);

// The instances root joined with "checkouts.json"; the root's error passes through.
common::Result<std::string> checkoutsPath();

class CheckoutRegistry {
 public:
  explicit CheckoutRegistry(std::string path) : path_(std::move(path)) {}
  CheckoutRegistry(const CheckoutRegistry&) = delete;
  CheckoutRegistry& operator=(const CheckoutRegistry&) = delete;

  // Reads the registry at `path`. A missing file is an empty registry; an unreadable file or
  // content that is not a JSON array of checkout objects is an error.
  static common::Result<std::shared_ptr<CheckoutRegistry>> loadFrom(std::string path);

  // A known path gets the new toolbox id and origin and keeps its addedAt; a new path is
  // inserted with addedAt = now. The origin is kept with URL credentials redacted (git keeps
  // the real URL in the working copy). The file is saved either way and the save's error returned
  // (the change then stays in memory). Returns the stored record.
  common::Result<Checkout> Add(Checkout c);

  std::optional<Checkout> Get(std::string_view path) const;

  // Deletes the record and saves: whether it existed, and the save's error when that failed
  // (the record is gone from memory either way). An unknown path writes nothing.
  struct Removal {
    bool existed = false;
    common::Status saved;
  };
  Removal Remove(std::string_view path);

  // Copies of all records, by addedAt ascending.
  std::vector<Checkout> List() const;

  const std::string& path() const { return path_; }

 private:
  std::vector<Checkout> sortedLocked() const;
  common::Status saveLocked() const;

  mutable std::mutex mu_;
  std::string path_;
  std::map<std::string, Checkout, std::less<>> byPath_;
};

// LoadCheckouts of the daemon: checkoutsPath() then CheckoutRegistry::loadFrom.
common::Result<std::shared_ptr<CheckoutRegistry>> LoadCheckouts();

// The "id" of <dir>/toolbox.json. Errors: "not a toolbox checkout (no toolbox.json): %w" when
// the file can't be read; "toolbox.json has no id" for content that is not a JSON object or an
// empty or missing id.
common::Result<std::string> readToolboxManifestID(const std::string& dir);

// Whether a registered checkout is still what was registered, and the note when it is not:
//   no ".git" entry                      "missing (path gone or not a git repo)"
//   readToolboxManifestID fails          "present but no readable toolbox.json"
//   another id                           "toolbox id changed (<id found>)"
std::pair<bool, std::string> verifyCheckout(const Checkout& c);

// The paths of manager-cert.pem and manager-key.pem in the instances root: the client identity
// that git presents to a peer's (or this manager's) git endpoint.
struct IdentityPEMPaths {
  std::string cert;
  std::string key;
};
common::Result<IdentityPEMPaths> managerIdentityPEMs();

}  // namespace kessimbar::manager
