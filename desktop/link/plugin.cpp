#include "desktop/link/plugin.hpp"

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <stdexcept>

#include "desktop/link/identity.hpp"
#include "desktop/link/log_facade.hpp"
#include "desktop/link/store_paths.hpp"

namespace kessimbar::desktop::link {

namespace asio = boost::asio;
namespace fw = desktop::framework;
using asio::ip::tcp;

fw::Plugin view_plugin_init(std::string_view text) {
  auto manifest = parse_manifest(text);
  if (!manifest) {
    throw std::runtime_error("invalid compiled-in companion.json: " + manifest.error().message());
  }
  return build_view_plugin(std::move(*manifest));
}

fw::Plugin build_view_plugin(Manifest manifest) {
  fw::Plugin p;
  p.name = "kessimbar-view";
  p.setup = [manifest = std::move(manifest)](fw::App& app) {
    return view_plugin_setup(app, manifest);
  };
  p.onRunEvent = [](fw::App& app, const fw::RunEvent& event) { on_run_event(app, event); };
  return p;
}

common::Status view_plugin_setup(fw::App& app, Manifest manifest, IdentityCell& identity) {
  // 1. The manifest.
  app.manage(std::optional<Manifest>(std::move(manifest)));
  // 2. The TLS library's default provider, process-wide (a second call does nothing).
  OPENSSL_init_ssl(0, nullptr);
  // 3. The identity; without one the application goes on.
  if (auto st = ensure_identity_in(identity, app.appDataDir()); !st) {
    log_record(LogLevel::Error, "kessimbar_view",
               "identity init failed (manager pairing will not work): " + st.error().message());
  }
  // 4. The trust store.
  TrustStore trust = load_trust_store(trust_store_path(app));
  // 5. One pinned client per trusted server.
  std::unordered_map<std::string, std::shared_ptr<net::HttpClient>> clients;
  std::unordered_map<std::string, std::shared_ptr<net::CookieJar>> jars;
  for (const auto& [key, server] : trust.servers) {
    auto session = load_session_secret(server.last_address);
    auto built = net::build_server_client(server.last_address, session, server.fingerprint);
    if (!built) continue;
    clients.insert_or_assign(server.last_address, std::move(built->first));
    jars.insert_or_assign(server.last_address, std::move(built->second));
  }
  // 6. AppState.
  auto state = std::make_shared<AppState>();
  **state->trusted_servers.lock() = std::move(trust.servers);
  **state->server_clients.lock() = std::move(clients);
  **state->server_cookie_jars.lock() = std::move(jars);
  app.manageShared(std::move(state));
  // 7. The known-managers cache.
  app.manageShared(std::make_shared<ManagerCacheState>(load_manager_cache(app)));
  // 8. CompanionState.
  app.manageShared(std::make_shared<CompanionState>());
  // 9.
  return {};
}

void on_run_event(fw::App& app, const fw::RunEvent& event) {
  if (event.kind != fw::RunEventKind::Exit) return;
  if (auto companion = app.tryState<CompanionState>()) notify_app_closing(*companion);
}

std::string app_closing_request(std::string_view address, std::string_view token) {
  std::string r = "POST /companion/app-closing HTTP/1.1\r\n";
  r += "Host: ";
  r += address;
  r += "\r\nAuthorization: Bearer ";
  r += token;
  r += "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  return r;
}

namespace {

// Runs the started operation until it completes or `limit` passes (then it is cancelled).
void runFor(asio::io_context& io, tcp::socket& socket, std::chrono::milliseconds limit) {
  io.restart();
  io.run_for(limit);
  if (!io.stopped()) {
    boost::system::error_code ignored;
    socket.cancel(ignored);
    io.run();
  }
}

void sendNotice(const CompanionEndpoint& endpoint, const NoticeOptions& options) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  const auto colon = endpoint.address.rfind(':');
  if (colon == std::string::npos) return;
  tcp::resolver resolver(io);
  auto addresses =
      resolver.resolve(endpoint.address.substr(0, colon), endpoint.address.substr(colon + 1), ec);
  if (ec) return;
  asio::connect(socket, addresses, ec);  // no time limit of its own
  if (ec) return;
  const std::string request = app_closing_request(endpoint.address, endpoint.token);
  asio::async_write(socket, asio::buffer(request), [](boost::system::error_code, std::size_t) {});
  runFor(io, socket, options.writeTimeout);
  char buf[512];
  socket.async_read_some(asio::buffer(buf), [](boost::system::error_code, std::size_t) {});
  runFor(io, socket, options.readTimeout);
  socket.close(ec);
}

}  // namespace

void notify_app_closing(CompanionState& state, NoticeOptions options) {
  auto [held, broken] = state.lockEvenIfBroken();
  if (broken) return;
  if (held->child) {
    if (held->endpoint) sendNotice(*held->endpoint, options);
    std::optional<platform::Child> child = std::exchange(held->child, std::nullopt);
    (void)child->terminate(options.endGrace);
  }
  held->surface_url.reset();
  held->endpoint.reset();
  held->current_handoff.reset();
}

void exit_app_body(fw::App app) { app.exit(0); }

}  // namespace kessimbar::desktop::link
