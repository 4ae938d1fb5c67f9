#include "desktop/link/stores.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "common/files.hpp"
#include "common/gotext.hpp"
#include "desktop/link/log_facade.hpp"
#include "desktop/link/strict_json.hpp"

namespace kessimbar::desktop::link {

namespace {

using json::Field;
using json::Node;

template <class T, class Reader>
auto into(T& slot, Reader reader) {
  return [&slot, reader](const Node& n) -> common::Status {
    auto v = reader(n);
    if (!v) return std::unexpected(v.error());
    slot = std::move(*v);
    return {};
  };
}

common::Result<TrustedServer> readTrustedServer(const Node& n) {
  TrustedServer s;
  const Field fields[] = {
      {"server_id", true, true, into(s.server_id, json::as_string)},
      {"name", false, true, into(s.name, json::as_optional_string)},
      {"label", false, true, into(s.label, json::as_optional_string)},
      {"fingerprint", true, true, into(s.fingerprint, json::as_string)},
      {"last_address", true, true, into(s.last_address, json::as_string)},
      {"public_url", false, false, into(s.public_url, json::as_optional_string)},
      {"private", false, false, into(s.is_private, json::as_bool)},
  };
  if (auto st = json::read_record(n, "TrustedServer", fields); !st) {
    return std::unexpected(st.error());
  }
  return s;
}

common::Result<KnownManager> readKnownManager(const Node& n) {
  KnownManager m;
  const Field fields[] = {
      {"address", true, true, into(m.address, json::as_string)},
      {"hostname", true, true, into(m.hostname, json::as_string)},
      {"lastSeenMs", true, true, into(m.lastSeenMs, json::as_i64)},
      {"lastSearchFailedMs", false, true, into(m.lastSearchFailedMs, json::as_optional_i64)},
      {"fingerprint", false, false, into(m.fingerprint, json::as_optional_string)},
  };
  if (auto st = json::read_record(n, "KnownManager", fields); !st) {
    return std::unexpected(st.error());
  }
  return m;
}

// A map of records: later members replace earlier ones of the same name.
template <class Record, class ReadRecord>
auto mapOf(std::unordered_map<std::string, Record>& out, ReadRecord readRecord) {
  return [&out, readRecord](const Node& n) -> common::Status {
    if (n.kind != Node::Kind::Object) return common::fail(json::invalid_type(n, "a map"));
    for (const auto& [key, value] : n.members) {
      auto r = readRecord(value);
      if (!r) return std::unexpected(r.error());
      out.insert_or_assign(key, std::move(*r));
    }
    return {};
  };
}

template <class Store>
Store loadStore(const std::string& path, common::Result<Store> (*parse)(std::string_view)) {
  auto text = common::readFile(path);
  if (!text || common::findInvalidUtf8(*text)) return Store{};
  auto store = parse(*text);
  if (store) return std::move(*store);
  const std::string aside = set_aside_path(path);
  log_record(LogLevel::Error, "kessimbar_view::store_io",
             fmt::format("store {} is unreadable ({}) \u2014 setting it aside as {} and starting "
                         "fresh",
                         path, store.error().message(), aside));
  (void)std::rename(path.c_str(), aside.c_str());
  return Store{};
}

}  // namespace

common::Result<TrustStore> parse_trust_store(std::string_view text) {
  auto node = json::parse_strict(text);
  if (!node) return std::unexpected(node.error());
  TrustStore store;
  const Field fields[] = {{"servers", true, true, mapOf(store.servers, readTrustedServer)}};
  if (auto st = json::read_record(*node, "TrustStore", fields); !st) {
    return std::unexpected(st.error());
  }
  return store;
}

common::Result<ManagerCache> parse_manager_cache(std::string_view text) {
  auto node = json::parse_strict(text);
  if (!node) return std::unexpected(node.error());
  ManagerCache cache;
  const Field fields[] = {{"managers", true, true, mapOf(cache.managers, readKnownManager)}};
  if (auto st = json::read_record(*node, "ManagerCache", fields); !st) {
    return std::unexpected(st.error());
  }
  return cache;
}

std::string set_aside_path(const std::string& path) {
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  const bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
  return (hasExt ? path.substr(0, dot) : path) + ".json.corrupt";
}

TrustStore load_trust_store(const std::string& path) {
  return loadStore<TrustStore>(path, parse_trust_store);
}

ManagerCache load_manager_cache_file(const std::string& path) {
  return loadStore<ManagerCache>(path, parse_manager_cache);
}

}  // namespace kessimbar::desktop::link
