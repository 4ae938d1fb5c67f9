// The companion event reader and the handoff to the daemon.
//
// companion_handoff_task reads the companion's event lines one after another until its output
// ends or fails: "route" is logged (Info "companion route: <url>"), "handoff" runs
// handle_handoff to its end before the next line is read, other names are logged as ignored;
// lines that do not read as events are dropped silently. Records go to the target
// "kessimbar_view::companion".
//
// handle_handoff builds a client pinned to the event's fingerprint that presents the desktop
// identity, starts a daemon proxy toward the daemon address (the url without "https://" and
// trailing "/"), registers it as "companion-handoff" (cancelling the one it replaces), records
// it in CompanionState and emits "companion-handoff" {url, upstream}. Its failures are Warn
// records "companion handoff: pinned client: ..." / "companion handoff: proxy: ...".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "desktop/framework/app.hpp"
#include "desktop/link/line_reader.hpp"

namespace kessimbar::desktop::link {

// The daemon address of a handoff url.
std::string daemon_address(std::string_view url);

boost::asio::awaitable<void> companion_handoff_task(desktop::framework::App app,
                                                    std::shared_ptr<LineReader> reader);

boost::asio::awaitable<void> handle_handoff(desktop::framework::App app, std::string url,
                                            std::string fingerprint);

}  // namespace kessimbar::desktop::link
