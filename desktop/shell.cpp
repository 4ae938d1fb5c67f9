#include "desktop/shell.hpp"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>

#include "desktop/app_context.hpp"
#include "desktop/link/identity.hpp"
#include "desktop/link/launcher.hpp"
#include "desktop/link/plugin.hpp"
#include "desktop/link/state.hpp"
#include "desktop/tray_menu.hpp"

namespace kessimbar::desktop {

namespace fw = framework;

boost::asio::awaitable<fw::CommandResult> start_companion_surface_invoke(fw::Invoke call) {
  fw::App app = call.app;
  auto state = call.state<link::AppState>("state");
  if (!state) co_return fw::commandError(state.error().message());
  auto companion = call.state<link::CompanionState>("companion");
  if (!companion) co_return fw::commandError(companion.error().message());
  auto url = co_await link::start_companion_surface_body(app, *state, *companion);
  if (!url) co_return fw::commandError(url.error().message());
  co_return fw::Value(*url);
}

namespace {

const fw::CommandTable& commandTable() {
  static const fw::CommandTable table = [] {
    fw::CommandTable t;
    t.async("start_companion_surface", start_companion_surface_invoke);
    t.sync("companion_info", [](fw::Invoke& call) -> fw::CommandResult {
      return link::companion_info_command(call.app);
    });
    t.sync("app_identity", [](fw::Invoke&) -> fw::CommandResult {
      auto info = link::identity_info();
      return info ? std::move(*info) : fw::Value();
    });
    t.sync("exit_app", [](fw::Invoke& call) -> fw::CommandResult {
      link::exit_app_body(call.app);
      return fw::Value();
    });
    return t;
  }();
  return table;
}

}  // namespace

bool dispatch_command(fw::Invoke& call) { return commandTable().dispatch(call); }

void hide_on_close(fw::Window& window, fw::WindowEvent& event) {
  if (event.kind != fw::WindowEvent::Kind::CloseRequested) return;
  event.preventClose();
  (void)window.hide();
}

void configure_builder(fw::Builder& builder) {
  builder.invokeHandler(dispatch_command);
  builder.setup(setup_tray);
  builder.onWindowEvent(hide_on_close);
}

namespace {

struct ContextThread {
  std::optional<fw::Context> context;
  bool panicked = false;
};

void* buildContextThread(void* arg) {
  auto* t = static_cast<ContextThread*>(arg);
  try {
    t->context = build_app_context();
  } catch (...) {
    t->panicked = true;
  }
  return nullptr;
}

}  // namespace

int desktop_main() {
  fw::Builder builder;
  // The companion link, built from the compiled-in manifest.
  builder.plugin(link::view_plugin_init(link::COMPANION_MANIFEST));
  configure_builder(builder);

  // The context is built on its own thread with an 8 MiB stack.
  ContextThread ct;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, buildContextThread, &ct);
  pthread_attr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("unable to create thread with 8MiB stack");
  pthread_join(tid, nullptr);
  if (ct.panicked || !ct.context) {
    std::fputs("the generated application context panicked during its creation\n", stderr);
    std::fflush(stderr);
    std::exit(101);
  }

  // A logout, a closed terminal or kill(1) end the application the way Quit does, so the
  // companion hears that the application closes and is ended with it.
  builder.exitOnSignals({SIGTERM, SIGHUP, SIGINT});
  auto app = builder.build(std::move(*ct.context));
  if (!app) throw std::runtime_error("error while running the app: " + app.error().message());
  return (*app)->run();
}

}  // namespace kessimbar::desktop
