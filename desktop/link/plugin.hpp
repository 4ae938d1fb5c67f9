// The companion-link plugin "kessimbar-view": its set-up fills the managed state (manifest,
// identity, trusted servers with their pinned clients, AppState, the known-managers cache,
// CompanionState); its exit hook sends the companion the app-closing notice and ends it.
#pragma once

#include <chrono>
#include <string_view>

#include "desktop/framework/app.hpp"
#include "desktop/link/identity.hpp"
#include "desktop/link/manifest.hpp"
#include "desktop/link/state.hpp"

namespace kessimbar::desktop::link {

// Parses the text; one that does not parse throws std::runtime_error("invalid compiled-in
// companion.json: <why>").
desktop::framework::Plugin view_plugin_init(std::string_view text);
desktop::framework::Plugin build_view_plugin(Manifest manifest);

// Steps 1-9 of the set-up; always succeeds (a missing data folder is fatal: it throws). The
// identity goes into `identity` (the process-wide cell unless a test passes its own).
common::Status view_plugin_setup(desktop::framework::App& app, Manifest manifest,
                                 IdentityCell& identity = desktop_identity());

void on_run_event(desktop::framework::App& app, const desktop::framework::RunEvent& event);

struct NoticeOptions {
  std::chrono::milliseconds readTimeout{2000};
  std::chrono::milliseconds writeTimeout{2000};
  // After the notice the companion is asked to end (SIGTERM) and killed when it has not ended
  // within this time.
  std::chrono::milliseconds endGrace = kCompanionEndGrace;
};

// The six lines of the notice request, byte for byte.
std::string app_closing_request(std::string_view address, std::string_view token);

// Holding the CompanionState lock throughout: send the notice (when an endpoint is known), end
// the child (SIGTERM, then SIGKILL after endGrace; reaped), clear the record. A broken lock:
// nothing is done. The notice's answer is read for readTimeout only, while the companion may
// still be stopping a daemon it started; the SIGTERM makes it finish that before it ends, and the
// wait lets it, so quitting takes longer only while such a daemon is still starting.
void notify_app_closing(CompanionState& state, NoticeOptions options = {});

void exit_app_body(desktop::framework::App app);

}  // namespace kessimbar::desktop::link
