#include "desktop/shell.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>

#include "desktop/app_context.hpp"
#include "view/view/plugin.hpp"

namespace kessimbar::desktop {

namespace fw = framework;

bool dispatch_command(fw::Invoke& call) {
  if (call.command == "exit_app") {
    fw::App app = call.app;
    app.exit(0);
    call.resolver.resolve(fw::Value());
    return true;
  }
  return false;
}

void hide_on_close(fw::Window& window, fw::WindowEvent& event) {
  if (event.kind != fw::WindowEvent::Kind::CloseRequested) return;
  event.preventClose();
  (void)window.hide();
}

void configure_builder(fw::Builder& builder) {
  builder.invokeHandler(dispatch_command);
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
  configure_builder(builder);
  // The companion link, built from the compiled-in manifest.
  builder.plugin(view::view_plugin_init(view::COMPANION_MANIFEST));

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

  auto app = builder.build(std::move(*ct.context));
  if (!app) throw std::runtime_error("error while running the app: " + app.error().message());
  return (*app)->run();
}

}  // namespace kessimbar::desktop
