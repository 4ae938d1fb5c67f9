#include "desktop/tray_menu.hpp"

#include <stdexcept>

#include "desktop/app_context.hpp"
#include "desktop/service_stop.hpp"

namespace kessimbar::desktop {

namespace fw = framework;

fw::Menu tray_menu() {
  return fw::Menu{{{"open", "Open Kessimbar Manager"},
                   {"stop", "Stop the background service"},
                   {"quit", "Quit"}}};
}

common::Status setup_tray(fw::App& app) {
  const auto& icon = app.context().defaultWindowIcon;
  if (!icon) throw std::logic_error("the application has no default window icon for the tray");
  auto built = fw::TrayIconBuilder("main")
                   .icon(*icon)
                   .menu(tray_menu())
                   .showMenuOnLeftClick(false)
                   .onMenuEvent(handle_tray_menu)
                   .onTrayIconEvent(handle_tray_click)
                   .secondaryActivate("open")
                   .build(app);
  if (!built) return common::fail(built.error());
  return {};
}

void handle_tray_menu(fw::App& app, const fw::MenuEvent& event) {
  if (event.id == "open") {
    show_main_window(app);
  } else if (event.id == "stop") {
    stop_background_service();
  } else if (event.id == "quit") {
    app.exit(0);
  }
}

void handle_tray_click(fw::TrayIcon& tray, const fw::TrayIconEvent& event) {
  if (event.kind != fw::TrayIconEvent::Kind::Click) return;
  if (event.button != fw::MouseButton::Left || event.buttonState != fw::MouseButtonState::Up) {
    return;
  }
  show_main_window(tray.app());
}

void show_main_window(const fw::App& app) {
  auto window = app.getWebviewWindow(kMainWindow);
  if (!window) return;
  (void)window->show();
  (void)window->unminimize();
  (void)window->setFocus();
}

}  // namespace kessimbar::desktop
