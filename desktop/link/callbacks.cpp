#include "desktop/link/callbacks.hpp"

#include "desktop/link/signing.hpp"
#include "desktop/link/store_paths.hpp"

namespace kessimbar::desktop::link {

namespace fw = desktop::framework;

bool is_absolute_url(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(text[0])) return false;
  for (std::size_t i = 1; i < colon; ++i) {
    const char c = text[i];
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  for (const char c : text) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

void navigate_main_hook(const fw::App& app, const std::string& returnUrl) {
  app.runOnMainThread([app, returnUrl] {
    auto window = app.getWebviewWindow("main");
    if (!window) return;
    if (!is_absolute_url(returnUrl)) return;
    (void)window->navigate(returnUrl);
  });
}

void session_cleared_hook(const std::string& upstream) { delete_session_secret(upstream); }

std::optional<std::string> session_cookie_hook(const std::string& upstream) {
  return load_session_secret(upstream);
}

void upstream_down_hook(const fw::App& app, const std::string& upstream) {
  app.emit("proxy-upstream-down", common::json::Value(upstream));
}

boost::asio::awaitable<common::Result<proxy::ProxyStarted>> start_reverse_proxy(
    fw::App app, std::string returnUrl, std::optional<std::string> signerKey,
    std::optional<std::string> bearerToken, std::optional<std::string> pin, std::string upstream,
    std::shared_ptr<net::HttpClient> client) {
  proxy::RequestSigner signer;
  if (signerKey) {
    signer = [key = *signerKey](std::string_view method, std::string_view path,
                                std::string_view body) {
      return request_signer_hook(key, method, path, body);
    };
  }
  proxy::Hook expired = [app, returnUrl] { navigate_main_hook(app, returnUrl); };
  proxy::Hook cleared = [upstream] { session_cleared_hook(upstream); };
  proxy::SessionCookie cookie = [upstream] { return session_cookie_hook(upstream); };
  proxy::Hook down = [app, upstream] { upstream_down_hook(app, upstream); };
  co_return co_await proxy::start_proxy(
      upstream, std::move(bearerToken), std::move(pin), std::move(signer), std::move(expired),
      std::move(cleared), std::move(cookie), std::move(down), std::move(client), app.workers());
}

}  // namespace kessimbar::desktop::link
