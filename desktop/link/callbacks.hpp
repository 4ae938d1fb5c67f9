// The loopback proxies' callbacks and their start (start_reverse_proxy): every callback works on
// private copies taken when its proxy starts.
//   - on_session_expired: navigate_main_hook — posts to the main thread, where the window "main"
//     (if any) is sent to the return URL when that parses as an absolute URL;
//   - on_session_cleared / session_cookie: delete / read the credential-store value whose
//     account is the upstream text;
//   - on_upstream_down: emits "proxy-upstream-down" with the upstream text as a JSON string;
//   - request_signer: only when a signer key is given (signing.hpp).
// Failures inside the callbacks are swallowed.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "desktop/framework/app.hpp"
#include "desktop/proxy/proxy.hpp"
#include "net/http_client_async.hpp"

namespace kessimbar::desktop::link {

// Whether the text is an absolute URL: a scheme ("letter *(letter / digit / + - .)" then ":")
// and no space or control character.
bool is_absolute_url(std::string_view text);

void navigate_main_hook(const desktop::framework::App& app, const std::string& returnUrl);
void session_cleared_hook(const std::string& upstream);
std::optional<std::string> session_cookie_hook(const std::string& upstream);
void upstream_down_hook(const desktop::framework::App& app, const std::string& upstream);

boost::asio::awaitable<common::Result<proxy::ProxyStarted>> start_reverse_proxy(
    desktop::framework::App app, std::string returnUrl, std::optional<std::string> signerKey,
    std::optional<std::string> bearerToken, std::optional<std::string> pin, std::string upstream,
    std::shared_ptr<net::HttpClient> client);

}  // namespace kessimbar::desktop::link
