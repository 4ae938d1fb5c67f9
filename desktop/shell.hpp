// The frame of kessimbar-manager-desktop: its entry point, the invoke handler of its four IPC
// commands and the window-event listener that turns a close request into hiding the window.
//
// The commands, their injected values (taken in this order; a value that is not managed
// rejects the call with the framework's text and the body does not run) and their answers:
//   start_companion_surface  app, state (AppState), companion (CompanionState)  on the runtime
//                            -> the companion proxy's URL, or the launcher's error text
//   companion_info           app   -> the manifest's compact object, or null
//   app_identity             -     -> {"fingerprint","nickname","desktop"}, or null
//   exit_app                 app   -> asks for exit code 0; null
// Names are compared byte for byte; any other name is not handled (the framework rejects it
// as not found). The three synchronous commands answer on the main thread before returning.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "desktop/framework/app.hpp"
#include "desktop/framework/ipc.hpp"

namespace kessimbar::desktop {

// The invoke handler.
bool dispatch_command(framework::Invoke& call);

// The task run on the runtime for start_companion_surface.
boost::asio::awaitable<framework::CommandResult> start_companion_surface_invoke(
    framework::Invoke call);

// Window-event listener for every window: a close request is vetoed and the window hidden.
void hide_on_close(framework::Window& window, framework::WindowEvent& event);

// Sets the application's hooks on a builder: the invoke handler, the tray as setup hook and
// the window listener.
void configure_builder(framework::Builder& builder);

// Registers the companion-link plugin, sets the hooks, builds the context on a start-up thread
// with an 8 MiB stack, then builds and runs the application on this thread; returns the exit
// code. SIGTERM, SIGHUP and SIGINT end the run as Quit does (exit code 0, after the Exit run
// event that ends the companion). Throws std::runtime_error ("unable to create thread with 8MiB
// stack", "error while running the app: ..."); a context that fails to build ends the process
// with 101.
int desktop_main();

}  // namespace kessimbar::desktop
