#include "desktop/link/handoff.hpp"

#include "desktop/link/callbacks.hpp"
#include "desktop/link/helper_event.hpp"
#include "desktop/link/identity.hpp"
#include "desktop/link/launcher.hpp"
#include "desktop/link/log_facade.hpp"
#include "desktop/link/state.hpp"

namespace kessimbar::desktop::link {

namespace asio = boost::asio;
namespace fw = desktop::framework;

namespace {
constexpr std::string_view kTarget = "kessimbar_view::companion";
}

std::string daemon_address(std::string_view url) {
  if (url.starts_with("https://")) url.remove_prefix(8);
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

asio::awaitable<void> companion_handoff_task(fw::App app, std::shared_ptr<LineReader> reader) {
  for (;;) {
    auto line = co_await reader->next_line();
    if (!line || !*line) co_return;
    auto event = parse_helper_event(**line);
    if (!event) continue;
    if (event->event == "route") {
      log_record(LogLevel::Info, kTarget, "companion route: " + event->url);
    } else if (event->event == "handoff") {
      co_await handle_handoff(app, std::move(event->url), std::move(event->fingerprint));
    } else {
      log_record(LogLevel::Info, kTarget, "companion event " + event->event + " ignored");
    }
  }
}

asio::awaitable<void> handle_handoff(fw::App app, std::string url, std::string fingerprint) {
  // 1. Address, pin, identity.
  const std::string address = daemon_address(url);
  std::optional<std::string> pin;
  if (!fingerprint.empty()) pin = fingerprint;
  std::optional<net::ClientIdentity> identity;
  if (const DesktopIdentity* id = desktop_identity().get()) {
    identity = net::ClientIdentity{id->cert_pem, id->key_pem};
  }

  // 2. The pinned client; its cookie jar is not needed.
  auto built = net::build_pinned_client(address, std::nullopt, pin, identity);
  if (!built) {
    log_record(LogLevel::Warn, kTarget,
               "companion handoff: pinned client: " + built.error().message());
    co_return;
  }
  auto client = std::move(built->first);

  // 3. Return URL.
  auto appState = app.state<AppState>();
  std::string returnUrl = start_page_url(app);
  if (auto held = appState->return_url.lock(); held && **held) returnUrl = ***held;

  // 4. The daemon proxy.
  auto proxy = co_await start_reverse_proxy(app, returnUrl, std::nullopt, std::nullopt, pin,
                                            address, std::move(client));
  if (!proxy) {
    log_record(LogLevel::Warn, kTarget, "companion handoff: proxy: " + proxy.error().message());
    co_return;
  }

  // 5. Register in place of the previous daemon proxy.
  if (auto tasks = appState->proxy_tasks.lock()) {
    auto [it, inserted] = (*tasks)->try_emplace(kHandoffLabel, proxy->abort);
    if (!inserted) {
      it->second.abort();
      it->second = proxy->abort;
    }
  }

  // 6. Record.
  if (auto companion = app.tryState<CompanionState>()) {
    if (auto held = companion->lock()) {
      (*held)->current_handoff = CompanionHandoff{proxy->url, address};
    }
  }

  // 7. Tell the pages.
  common::json::Value payload = common::json::Value::object();
  payload["url"] = proxy->url;
  payload["upstream"] = address;
  app.emit("companion-handoff", std::move(payload));
}

}  // namespace kessimbar::desktop::link
