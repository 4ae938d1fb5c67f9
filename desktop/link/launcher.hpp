// The companion launcher: the body of `start_companion_surface`. It makes sure a companion
// (`kessimbar-manager companion --announce-json`) runs behind a companion proxy and returns the
// proxy's root URL, or one of its error texts.
//
// A recorded companion that answers GET /api/status with 2xx within the probe time is reused.
// Otherwise the recorded child is killed, the "companion" and "companion-handoff" proxies are
// cancelled, the executable is resolved from the manifest, started (standard input and error
// /dev/null, standard output a pipe, our environment, a process group of its own, SIGTERM when
// this process ends however it ends), its announce line read within the deadline, the event
// reader started on the rest of its output, a companion proxy started and the companion
// recorded.
//
// Calls are serialised: a second call waits for the first and then finds its record (and so
// reuses it). A companion started by a call that fails before it is recorded, or whose call is
// abandoned (the runtime's end at exit destroys a call still waiting for the announce), is ended
// as the exit hook ends a recorded one: asked with SIGTERM, killed after endGrace, reaped. So no
// companion outlives the desktop unrecorded, and one that has already started a daemon in the
// "with-manager" run mode stops it before it ends. The caller's thread waits meanwhile, which
// takes longer than a moment only while such a daemon is still starting.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "desktop/framework/app.hpp"
#include "desktop/link/line_reader.hpp"
#include "desktop/link/manifest.hpp"
#include "desktop/link/state.hpp"

namespace kessimbar::desktop::link {

struct LauncherOptions {
  std::chrono::milliseconds announceDeadline{10000};
  std::chrono::milliseconds probeTimeout{1500};
  std::chrono::milliseconds endGrace = kCompanionEndGrace;
};

// The plugin's manifest (none when no manifest is kept).
std::optional<Manifest> companion_info_body(const desktop::framework::App& app);
// The `companion_info` answer: the manifest's written form as a JSON value, or null.
common::json::Value companion_info_command(desktop::framework::App app);

// The candidate texts as the manifest gives them, in trial order.
std::vector<std::string> candidate_list(const Manifest& manifest);

// Where a candidate points once expanded ("~/" from HOME, else USERPROFILE; "${NAME}" from the
// environment; a relative path of two or more components joined onto the executable's folder):
// an absolute file path, or a bare name that is looked up in each folder of PATH (onPath).
// None when it cannot be expanded (the variable or the home is unset, the folder unknown).
struct CandidatePlace {
  std::string path;
  bool onPath = false;
};
std::optional<CandidatePlace> candidate_place(std::string_view candidate);
// The candidate's file when it is an existing file that is not a folder (links followed).
std::optional<std::string> resolve_candidate(const desktop::framework::App& app,
                                             std::string_view candidate);
// What the resolution tried, for the error text: each candidate's expanded path ("<name> on
// PATH" for a bare name), or its text unchanged when it could not be expanded.
std::vector<std::string> candidates_tried(const Manifest& manifest);
std::optional<std::string> resolve_companion_command(const desktop::framework::App& app,
                                                     const Manifest& manifest);

// The start page address, the default return URL.
std::string start_page_url(const desktop::framework::App& app);

// Starts companion_handoff_task on the runtime; the task is never waited for.
void spawn_companion_reader(const desktop::framework::App& app, std::shared_ptr<LineReader> reader);

boost::asio::awaitable<common::Result<std::string>> start_companion_surface_body(
    desktop::framework::App app, std::shared_ptr<AppState> appState,
    std::shared_ptr<CompanionState> companion, LauncherOptions options = {});

}  // namespace kessimbar::desktop::link
