// The companion link's managed state. Every field has a lock of its own (breakable_lock.hpp);
// the only place that holds two at once is the launcher's restart: CompanionState's lock
// first, then the lock of AppState's proxy_tasks.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "desktop/link/async_gate.hpp"
#include "desktop/link/breakable_lock.hpp"
#include "desktop/link/stores.hpp"
#include "desktop/proxy/proxy.hpp"
#include "net/cookie_jar.hpp"
#include "net/http_client_async.hpp"
#include "platform/process.hpp"

namespace kessimbar::desktop::link {

// The labels of the two kinds of proxy in proxy_tasks.
inline constexpr const char* kCompanionLabel = "companion";
inline constexpr const char* kHandoffLabel = "companion-handoff";

struct AppState {
  BreakableLock<std::optional<std::string>> return_url;
  BreakableLock<std::unordered_map<std::string, TrustedServer>> trusted_servers;
  BreakableLock<std::unordered_map<std::string, std::shared_ptr<net::HttpClient>>> server_clients;
  BreakableLock<std::unordered_map<std::string, std::shared_ptr<net::CookieJar>>>
      server_cookie_jars;
  BreakableLock<std::map<std::string, proxy::AbortHandle>> proxy_tasks;
};

struct CompanionEndpoint {
  std::string address;  // "host:port" as announced
  std::string token;    // as announced, possibly empty
};

struct CompanionHandoff {
  std::string url;      // the daemon proxy's root URL
  std::string address;  // the daemon address
};

// How long the desktop gives its companion to end after asking it to (SIGTERM) before it kills
// it. On that signal the companion stops a daemon that it started in the "with-manager" run
// mode, waiting for one whose start is still under way (at most its 15 s start window), so it
// ends at once unless such a daemon is starting.
inline constexpr std::chrono::milliseconds kCompanionEndGrace{20'000};

struct CompanionFields {
  // The companion process. Dropping a Child that was not waited for kills and reaps it; the
  // exit hook ends it with terminate(kCompanionEndGrace) instead.
  std::optional<platform::Child> child;
  std::optional<std::string> surface_url;
  std::optional<CompanionEndpoint> endpoint;
  std::optional<CompanionHandoff> current_handoff;
};

struct CompanionState : BreakableLock<CompanionFields> {
  // Launcher calls pass one at a time, so overlapping calls never start two companions.
  AsyncGate launches;
};

// The known-managers cache, behind its lock.
struct ManagerCacheState : BreakableLock<ManagerCache> {
  using BreakableLock<ManagerCache>::BreakableLock;
};

}  // namespace kessimbar::desktop::link
