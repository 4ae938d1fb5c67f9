// The desktop stores: `trusted_servers.json` (TrustStore) and `known_managers.json`
// (ManagerCache), written by an outside writer and only read here.
//
// parse_trust_store / parse_manager_cache are the strict readers (strict_json.hpp): every
// record as an object or as an array of its fields, listed keys once each, other keys skipped,
// integers without fraction or exponent in the signed 64-bit range. The texts name the records
// "struct TrustStore", "struct TrustedServer", "struct ManagerCache", "struct KnownManager".
//
// load_store never fails: an unreadable file (missing, a folder, not UTF-8) gives the empty
// store silently; a text that does not parse is reported with one Error record (target
// "kessimbar_view::store_io", "store <path> is unreadable (<why>) — setting it aside as
// <path>.corrupt-form and starting fresh"), then renamed to its set-aside name (the extension
// replaced by "json.corrupt", replacing an older set-aside file); a failed rename is ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/error.hpp"

namespace kessimbar::desktop::link {

struct TrustedServer {
  std::string server_id;
  std::optional<std::string> name;
  std::optional<std::string> label;
  std::string fingerprint;
  std::string last_address;
  std::optional<std::string> public_url;
  bool is_private = false;  // key "private"

  bool operator==(const TrustedServer&) const = default;
};

struct TrustStore {
  std::unordered_map<std::string, TrustedServer> servers;
};

struct KnownManager {
  std::string address;
  std::string hostname;
  std::int64_t lastSeenMs = 0;
  std::optional<std::int64_t> lastSearchFailedMs;
  std::optional<std::string> fingerprint;

  bool operator==(const KnownManager&) const = default;
};

struct ManagerCache {
  std::unordered_map<std::string, KnownManager> managers;
};

common::Result<TrustStore> parse_trust_store(std::string_view text);
common::Result<ManagerCache> parse_manager_cache(std::string_view text);

// The set-aside path: the path with its extension replaced by "json.corrupt".
std::string set_aside_path(const std::string& path);

TrustStore load_trust_store(const std::string& path);
ManagerCache load_manager_cache_file(const std::string& path);

}  // namespace kessimbar::desktop::link
