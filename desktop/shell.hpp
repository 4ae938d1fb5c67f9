// The frame of kessimbar-manager-desktop: its entry point, the invoke handler of its IPC
// commands and the window-event listener that turns a close request into hiding the window.
#pragma once

#include "desktop/framework/app.hpp"
#include "desktop/framework/ipc.hpp"

namespace kessimbar::desktop {

// The invoke handler: compares the call's name byte for byte with the application's commands.
// `exit_app` (injected `app`) asks the framework to end the application with exit code 0 and
// answers null. Any other name is not handled (the framework rejects it as not found).
bool dispatch_command(framework::Invoke& call);

// Window-event listener for every window: a close request is vetoed and the window hidden.
void hide_on_close(framework::Window& window, framework::WindowEvent& event);

// Sets the application's hooks on a builder (invoke handler and window listener).
void configure_builder(framework::Builder& builder);

// Builds the context on a start-up thread with an 8 MiB stack, then builds and runs the
// application on this thread; returns the exit code. Throws std::runtime_error
// ("unable to create thread with 8MiB stack", "error while running the app: ...").
int desktop_main();

}  // namespace kessimbar::desktop
