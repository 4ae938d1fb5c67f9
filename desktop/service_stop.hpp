// The tray's "Stop the background service": runs the manager's own `service stop` and waits
// for it, trying the manager beside this program, three folders above it, and then the name
// on PATH, until one exits with 0. Nothing is reported either way.
//
// A file candidate runs only when it is a regular file owned by us or by root and not writable
// by group or others (and, when reached through a symbolic link, the link is owned by us or
// root too); any other file counts as a failed start. The folder three levels up can be a
// shared one such as /tmp, where anyone may plant a program.
//
// Runs on the calling thread (the main thread) and blocks it until the candidates are done.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kessimbar::desktop {

inline constexpr const char* kManagerProgram = "kessimbar-manager";

// The candidates for an executable at `executable` (none when its path is unknown): its
// folder + "kessimbar-manager"; the folder three lexical parents above that + the name (only
// when each parent exists: "/" has none); the bare name.
std::vector<std::string> service_stop_candidates(const std::optional<std::string>& executable);

// Whether a file candidate may be run (see the file comment). Bare names are not checked here.
bool trusted_candidate(std::string_view path);

// How one candidate ended: the exit code, or none when it could not be started.
struct StopAttempt {
  std::string program;
  std::optional<int> exitCode;
};

// Runs `service stop` through the candidates in order until one exits with 0; returns what
// was tried.
std::vector<StopAttempt> run_service_stop(const std::vector<std::string>& candidates);

// The tray's action: the candidates of the running executable, run as above.
void stop_background_service();

}  // namespace kessimbar::desktop
