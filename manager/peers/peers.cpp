#include "manager/peers/peers.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/ascii.hpp"
#include "common/files.hpp"
#include "common/gotext.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/port.hpp"
#include "common/words/nickname.hpp"
#include "manager/roots/bundle.hpp"
#include "manager/roots/store_file.hpp"
#include "manager/trust/authorized_keys.hpp"

namespace kessimbar::manager {

namespace json = common::json;
using common::Result;
using common::Status;

namespace {

// A fingerprint prefix shorter than this resolves nothing, so a short label never doubles as
// a prefix by accident.
constexpr std::size_t kMinFingerprintPrefix = 12;

// A number (or null) under "port" comes back as given, so that one that is no TCP port is
// refused by common::portFromJSON and its record skipped; a port of another kind is the
// decoder's type error, like any other field of a broken file.
Status decodePeer(const json::Value& v, Peer& p, json::Value& port) {
  if (!v.is_object()) return common::fail(json::unmarshalTypeError(v, "Peer"));
  json::ObjectReader r(v, "Peer");
  r.get("label", p.label);
  r.get("host", p.host);
  if (const json::Value* given = r.find("port"); given == nullptr || given->is_number()) {
    r.get("port", port);
  } else {
    std::int64_t typed = 0;
    r.get("port", typed);
  }
  r.get("fingerprint", p.fingerprint);
  r.get("addedAt", p.addedAt);
  return r.status();
}

}  // namespace

json::Value peerJSON(const Peer& p) {
  json::Value v = json::Value::object();
  v["label"] = p.label;
  v["host"] = p.host;
  v["port"] = p.port;
  v["fingerprint"] = p.fingerprint;
  v["addedAt"] = p.addedAt;
  return v;
}

json::Value namedPeerJSON(const Peer& p) {
  json::Value v = peerJSON(p);
  v["nickname"] = common::words::Nickname(p.fingerprint);
  return v;
}

Result<int> peerPortFromJSON(const json::Value& v) {
  auto port = common::optionalPortFromJSON(v);
  if (!port) return common::fail(port.error());
  return port->value_or(0);
}

Result<int> peerPortFromText(std::string_view text) {
  if (text.empty() || common::atoi(text) == 0) return 0;
  return common::parsePort(text);
}

std::string peerAuthority(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Result<std::string> peersPath() { return instancesRootPath({"peers.json"}); }

Result<std::shared_ptr<Peers>> Peers::loadFrom(std::string path) {
  auto store = std::make_shared<Peers>(std::move(path));
  auto read = readStoreRecords(store->path_, "[]Peer", [&](const json::Value& item) -> Status {
    Peer p;
    json::Value portValue;
    if (Status st = decodePeer(item, p, portValue); !st) return st;
    auto port = common::portFromJSON(portValue);
    if (!port) {
      common::log::printf("peers: skipping {} ({}) in {}: {}", p.label, p.fingerprint.substr(0, 12),
                          store->path_, port.error().message());
      return {};
    }
    p.port = *port;
    std::string fp = p.fingerprint;
    store->byFingerprint_.insert_or_assign(std::move(fp), std::move(p));
    return {};
  });
  if (!read) return common::fail(read.error());
  return store;
}

std::vector<Peer> Peers::sortedLocked() const {
  std::vector<Peer> out;
  out.reserve(byFingerprint_.size());
  for (const auto& [fp, p] : byFingerprint_) out.push_back(p);
  std::stable_sort(out.begin(), out.end(),
                   [](const Peer& a, const Peer& b) { return a.addedAt < b.addedAt; });
  return out;
}

Status Peers::saveLocked() const {
  json::Value arr = json::Value::array();
  for (const Peer& p : sortedLocked()) arr.push_back(peerJSON(p));
  return writeTrustFile(path_, json::indented(arr, false));
}

Status Peers::Add(Peer p) {
  std::lock_guard lock(mu_);
  auto it = byFingerprint_.find(p.fingerprint);
  if (it != byFingerprint_.end()) {
    it->second.label = std::move(p.label);
    it->second.host = std::move(p.host);
    it->second.port = p.port;
  } else {
    p.addedAt = unixMillisNow();
    std::string fp = p.fingerprint;
    byFingerprint_.emplace(std::move(fp), std::move(p));
  }
  return saveLocked();
}

std::optional<Peer> Peers::Resolve(std::string_view ref) const {
  const bool byPrefix = ref.size() >= kMinFingerprintPrefix;
  const std::string lower = common::asciiLower(ref);
  std::lock_guard lock(mu_);
  const Peer* found = nullptr;
  for (const auto& [fp, p] : byFingerprint_) {
    if (p.label != ref && !(byPrefix && fp.starts_with(lower))) continue;
    if (found != nullptr) return std::nullopt;  // ambiguous
    found = &p;
  }
  if (found == nullptr) return std::nullopt;
  return *found;
}

Peers::Removal Peers::Remove(std::string_view fingerprint) {
  std::lock_guard lock(mu_);
  auto it = byFingerprint_.find(fingerprint);
  if (it == byFingerprint_.end()) return {};
  byFingerprint_.erase(it);
  return Removal{true, saveLocked()};
}

std::vector<Peer> Peers::List() const {
  std::lock_guard lock(mu_);
  return sortedLocked();
}

Result<std::shared_ptr<Peers>> LoadPeers() {
  auto path = peersPath();
  if (!path) return common::fail(path.error());
  return Peers::loadFrom(std::move(*path));
}

}  // namespace kessimbar::manager
