// Paired client keys: the persistent list of certificate fingerprints that may call the API.
//
// Each AuthorizedKey names a client certificate by its fingerprint (lower-case hex SHA-256 of
// the DER, 64 characters) and carries a label, a kind ("client", "ostrel" or "manager") and the
// capabilities the key holds. Enrolling a key gives it the default capabilities of its kind;
// re-enrolling a known fingerprint replaces label, kind and capabilities and keeps createdAt.
//
// The store lives in "authorized-keys.json" in the instances root: a JSON array of keys sorted
// by createdAt, two-space indentation, no final newline, mode 0600 in a 0700 directory, written
// whole and atomically after every change. Loading fills a missing or null capability list with
// the defaults of the key's kind (and rewrites the file); an empty list stays empty. Null array
// elements are skipped. lastSeenAt is stamped in memory by Has and reaches the file only with
// the next save.
//
// Every method takes the store's own mutex for its whole run, file write included, and calls no
// other store. The store is shared between threads through std::shared_ptr.
#pragma once

#include <cstdint>
#include <functional>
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

// The five capability names.
inline constexpr std::string_view kCapObserve = "observe";
inline constexpr std::string_view kCapManage = "manage";
inline constexpr std::string_view kCapSecrets = "secrets";
inline constexpr std::string_view kCapGrant = "grant";
inline constexpr std::string_view kCapArchive = "archive";

// The key kinds.
inline constexpr std::string_view kKindClient = "client";
inline constexpr std::string_view kKindOstrel = "ostrel";
inline constexpr std::string_view kKindManager = "manager";

// The default capabilities of a kind, in their fixed order: "ostrel" → observe; "manager" → all
// five; every other kind text (an empty kind too) → observe, manage, secrets.
std::vector<std::string> defaultCapabilities(std::string_view kind);

// Unix milliseconds now; the stores take a clock so tests can move time.
using MillisClock = std::function<std::int64_t()>;
std::int64_t unixMillisNow();

struct AuthorizedKey {
  std::string fingerprint;
  std::string label;
  std::string kind;
  std::vector<std::string> capabilities;
  std::int64_t createdAt = 0;
  std::int64_t lastSeenAt = 0;  // 0: never seen (omitted from JSON)

  bool operator==(const AuthorizedKey&) const = default;
};

// The JSON record of a key: fingerprint, label, kind, capabilities, createdAt, lastSeenAt (only
// when non-zero).
common::json::Value toJSON(const AuthorizedKey& key);

// The instances root joined with "authorized-keys.json"; the root's error passes through.
common::Result<std::string> authorizedKeysPath();

class AuthorizedKeys {
 public:
  // An empty store bound to `path` (nothing is read or written).
  explicit AuthorizedKeys(std::string path, MillisClock clock = {});

  AuthorizedKeys(const AuthorizedKeys&) = delete;
  AuthorizedKeys& operator=(const AuthorizedKeys&) = delete;

  // Reads the store at `path`. A missing file is an empty store. Unreadable files and JSON that
  // is not an array of key objects are errors. Keys without capabilities get their kind's
  // defaults and the file is rewritten; that write's error is returned.
  static common::Result<std::shared_ptr<AuthorizedKeys>> loadFrom(std::string path,
                                                                  MillisClock clock = {});

  // Adds or re-pairs a key. Errors: "unknown client kind %q (client|ostrel|manager)" (the kind
  // is checked first, case-sensitively), "fingerprint must be the 64-hex SHA-256 of the
  // presented cert" (length only), or the save's error (the change then stays in memory).
  common::Status Enroll(std::string_view fingerprint, std::string_view label,
                        std::string_view kind);

  // Exact lookup; a hit stamps lastSeenAt (memory only). An empty fingerprint is false.
  bool Has(std::string_view fingerprint);

  // Whether the key exists and its capability list holds exactly `capability`.
  bool HasCapability(std::string_view fingerprint, std::string_view capability) const;

  // The one fingerprint that begins with the lower-cased prefix; nullopt for a prefix shorter
  // than 12 characters, no match, or more than one match.
  std::optional<std::string> Resolve(std::string_view prefix) const;

  // Removes a key. false: it was not there. true: it was removed (in memory) and the file was
  // rewritten. A failed rewrite is returned as the error; the key stays removed in memory and
  // the next successful save writes the file again.
  common::Result<bool> Revoke(std::string_view fingerprint);

  // Copies of every key, sorted by createdAt ascending.
  std::vector<AuthorizedKey> List() const;

  const std::string& path() const { return path_; }

 private:
  common::Status saveLocked() const;
  std::int64_t now() const;

  mutable std::mutex mu_;
  std::string path_;
  MillisClock clock_;
  std::map<std::string, AuthorizedKey, std::less<>> keys_;
};

// LoadAuthorizedKeys of the daemon: authorizedKeysPath() then AuthorizedKeys::loadFrom.
common::Result<std::shared_ptr<AuthorizedKeys>> LoadAuthorizedKeys();

// Writes a trust-store file: the directory is created with 0700 when missing, then the bytes
// are written atomically with mode 0600. Shared by the trust stores.
common::Status writeTrustFile(const std::string& path, std::string_view data);

}  // namespace kessimbar::manager
