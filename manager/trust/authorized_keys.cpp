/*
 * Holds the table of enrolled client certificates, keyed by fingerprint, and answers who is known
 * and what they may do. loadFrom fills the table from a JSON file, and Enroll and Revoke change it
 * and write the whole file again through saveLocked. The public methods take mu_ before touching
 * the table, while saveLocked expects it to be held already. The time comes from a clock that can
 * be passed in, with the system clock as the fallback.
 */
#include "manager/trust/authorized_keys.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "common/ascii.hpp"
#include "common/files.hpp"
#include "common/gotext.hpp"
#include "common/paths.hpp"
#include "manager/roots/bundle.hpp"
#include "manager/roots/store_file.hpp"

namespace kessimbar::manager {

namespace json = common::json;
using common::Error;
using common::Result;
using common::Status;

namespace {

// A SHA-256 is 32 bytes, written as two hex digits each.
constexpr std::size_t kFingerprintLen = 64;
// Resolve refuses shorter prefixes outright, even when just one key would match.
constexpr std::size_t kMinPrefixLen = 12;

// Decodes one array element into a key; capabilities is nullopt when absent or null.
Status decodeKey(const json::Value& v, AuthorizedKey& key,
                 std::optional<std::vector<std::string>>& caps) {
  if (!v.is_object()) {
    return common::fail(json::unmarshalTypeError(v, "AuthorizedKey"));
  }
  // The results of the single reads are not looked at; a field that does not fit is reported by
  // status() at the end.
  json::ObjectReader r(v, "AuthorizedKey");
  r.get("fingerprint", key.fingerprint);
  r.get("label", key.label);
  r.get("kind", key.kind);
  r.get("capabilities", caps);
  r.get("createdAt", key.createdAt);
  r.get("lastSeenAt", key.lastSeenAt);
  return r.status();
}

}  // namespace

// Kinds other than the two named here, an empty or unknown one from the file included, get the
// client's three capabilities.
std::vector<std::string> defaultCapabilities(std::string_view kind) {
  if (kind == kKindOstrel) return {std::string(kCapObserve)};
  if (kind == kKindManager) {
    return {std::string(kCapObserve), std::string(kCapManage), std::string(kCapSecrets),
            std::string(kCapGrant), std::string(kCapArchive)};
  }
  return {std::string(kCapObserve), std::string(kCapManage), std::string(kCapSecrets)};
}

std::int64_t unixMillisNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

json::Value toJSON(const AuthorizedKey& key) {
  json::Value v = json::Value::object();
  v["fingerprint"] = key.fingerprint;
  v["label"] = key.label;
  v["kind"] = key.kind;
  v["capabilities"] = json::list(key.capabilities);
  v["createdAt"] = key.createdAt;
  // Zero stands for a key that has not been seen yet, and the field is then left out of the file.
  if (key.lastSeenAt != 0) v["lastSeenAt"] = key.lastSeenAt;
  return v;
}

Result<std::string> authorizedKeysPath() { return instancesRootPath({"authorized-keys.json"}); }

Status writeTrustFile(const std::string& path, std::string_view data) {
  // The folder has to exist before the atomic write can place its file there; both are open to the
  // owner alone.
  if (Status st = common::mkdirAll(common::pathDir(path), 0700); !st) return st;
  return common::writeFileAtomic(path, data, 0600);
}

AuthorizedKeys::AuthorizedKeys(std::string path, MillisClock clock)
    : path_(std::move(path)), clock_(std::move(clock)) {}

std::int64_t AuthorizedKeys::now() const { return clock_ ? clock_() : unixMillisNow(); }

Result<std::shared_ptr<AuthorizedKeys>> AuthorizedKeys::loadFrom(std::string path,
                                                                 MillisClock clock) {
  auto store = std::make_shared<AuthorizedKeys>(std::move(path), std::move(clock));
  bool filled = false;
  auto read =
      readStoreRecords(store->path_, "[]AuthorizedKey", [&](const json::Value& item) -> Status {
        AuthorizedKey key;
        std::optional<std::vector<std::string>> caps;
        if (Status st = decodeKey(item, key, caps); !st) return st;
        // An absent or null list gets the defaults of the key's kind, but an explicit empty list
        // is kept, so a key stripped of its capabilities does not regain them on load.
        if (caps) {
          key.capabilities = std::move(*caps);
        } else {
          key.capabilities = defaultCapabilities(key.kind);
          filled = true;
        }
        // The fingerprint is copied first because key is moved from in the next call. If the file
        // names one fingerprint twice, the later record wins.
        std::string fp = key.fingerprint;
        store->keys_.insert_or_assign(std::move(fp), std::move(key));
        return {};
      });
  if (!read) return common::fail(read.error());
  // Defaults that were filled in are written back once, after the whole file has been read, so the
  // next load finds them spelled out.
  if (filled) {
    std::lock_guard lock(store->mu_);
    if (Status st = store->saveLocked(); !st) return common::fail(st.error());
  }
  return store;
}

// The caller must hold mu_: the sorted pointers point into keys_ and stay good only while the
// table does not change. Keys are written oldest first, and those with equal createdAt keep the
// table's fingerprint order because the sort is stable.
Status AuthorizedKeys::saveLocked() const {
  std::vector<const AuthorizedKey*> sorted;
  sorted.reserve(keys_.size());
  for (const auto& [fp, key] : keys_) sorted.push_back(&key);
  std::stable_sort(
      sorted.begin(), sorted.end(),
      [](const AuthorizedKey* a, const AuthorizedKey* b) { return a->createdAt < b->createdAt; });
  json::Value arr = json::Value::array();
  for (const AuthorizedKey* key : sorted) arr.push_back(toJSON(*key));
  return writeTrustFile(path_, json::indented(arr, false));
}

// Enrolling a known fingerprint again updates it in place: label and kind are replaced and the
// capabilities go back to the kind's defaults, while createdAt and lastSeenAt stay. Kind and
// length are checked before the lock is taken, so a refused call changes nothing.
Status AuthorizedKeys::Enroll(std::string_view fingerprint, std::string_view label,
                              std::string_view kind) {
  std::string k;
  if (kind.empty() || kind == kKindClient) {
    k = kKindClient;
  } else if (kind == kKindOstrel || kind == kKindManager) {
    k = kind;
  } else {
    return common::failf("unknown client kind {} (client|ostrel|manager)", common::goQuote(kind));
  }
  if (fingerprint.size() != kFingerprintLen) {
    return common::fail("fingerprint must be the 64-hex SHA-256 of the presented cert");
  }
  std::string l = common::trimSpace(label);
  // A label that is blank after trimming becomes the kind, for example "   " with an empty kind is
  // stored as the client kind's name.
  if (l.empty()) l = k;

  std::lock_guard lock(mu_);
  auto it = keys_.find(fingerprint);
  if (it != keys_.end()) {
    it->second.label = std::move(l);
    // Must come before the next line, which moves k away.
    it->second.capabilities = defaultCapabilities(k);
    it->second.kind = std::move(k);
  } else {
    AuthorizedKey key;
    key.fingerprint = fingerprint;
    key.label = std::move(l);
    key.capabilities = defaultCapabilities(k);
    key.kind = std::move(k);
    key.createdAt = now();
    keys_.emplace(key.fingerprint, std::move(key));
  }
  return saveLocked();
}

bool AuthorizedKeys::Has(std::string_view fingerprint) {
  if (fingerprint.empty()) return false;
  std::lock_guard lock(mu_);
  auto it = keys_.find(fingerprint);
  if (it == keys_.end()) return false;
  // The time is noted in memory without a save, so a lookup costs no disk write; it reaches the
  // file with the next Enroll or Revoke that saves.
  it->second.lastSeenAt = now();
  return true;
}

// Unlike Has, this leaves lastSeenAt alone, so checking a permission does not count as a visit.
bool AuthorizedKeys::HasCapability(std::string_view fingerprint,
                                   std::string_view capability) const {
  std::lock_guard lock(mu_);
  auto it = keys_.find(fingerprint);
  if (it == keys_.end()) return false;
  const auto& caps = it->second.capabilities;
  return std::find(caps.begin(), caps.end(), capability) != caps.end();
}

std::optional<std::string> AuthorizedKeys::Resolve(std::string_view prefix) const {
  if (prefix.size() < kMinPrefixLen) return std::nullopt;
  const std::string lower = common::asciiLower(prefix);
  std::lock_guard lock(mu_);
  const std::string* found = nullptr;
  // The table is ordered, so every fingerprint beginning with the prefix sits from
  // lower_bound(prefix) on, one after another.
  for (auto it = keys_.lower_bound(lower); it != keys_.end(); ++it) {
    if (!it->first.starts_with(lower)) break;
    // A second match makes the prefix ambiguous, which the caller sees as the same nullopt as no
    // match.
    if (found != nullptr) return std::nullopt;
    found = &it->first;
  }
  if (found == nullptr) return std::nullopt;
  // Returns a copy, made while the lock is still held, since found points into the table.
  return *found;
}

Result<bool> AuthorizedKeys::Revoke(std::string_view fingerprint) {
  std::lock_guard lock(mu_);
  auto it = keys_.find(fingerprint);
  // An unknown fingerprint is not an error: the answer is false and the file is not rewritten.
  if (it == keys_.end()) return false;
  keys_.erase(it);
  if (Status st = saveLocked(); !st) return common::fail(st.error());
  return true;
}

// Copies the keys under the lock and sorts after releasing it, so other callers do not wait for
// the sort. The order is the one saveLocked writes.
std::vector<AuthorizedKey> AuthorizedKeys::List() const {
  std::vector<AuthorizedKey> out;
  {
    std::lock_guard lock(mu_);
    out.reserve(keys_.size());
    for (const auto& [fp, key] : keys_) out.push_back(key);
  }
  std::stable_sort(out.begin(), out.end(), [](const AuthorizedKey& a, const AuthorizedKey& b) {
    return a.createdAt < b.createdAt;
  });
  return out;
}

Result<std::shared_ptr<AuthorizedKeys>> LoadAuthorizedKeys() {
  auto path = authorizedKeysPath();
  if (!path) return common::fail(path.error());
  return AuthorizedKeys::loadFrom(std::move(*path));
}

}  // namespace kessimbar::manager
