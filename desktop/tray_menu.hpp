// The tray: the setup hook that builds the tray icon "main" with its menu (Open, Stop the
// background service, Quit; no separators), its two handlers and the function that brings the
// main window back.
//
// Backends (framework/tray.hpp): with the XEmbed tray (GtkStatusIcon) a left-button release on
// the icon shows the window and a right click opens the menu; with a StatusNotifier host
// (AppIndicator) the host owns the clicks: any click opens the menu and a middle click runs
// Open. Everything here runs on the main thread.
#pragma once

#include "common/error.hpp"
#include "desktop/framework/app.hpp"
#include "desktop/framework/tray.hpp"

namespace kessimbar::desktop {

// The menu, in order.
framework::Menu tray_menu();

// The setup hook. Returns the tray builder's error; an application without a default window
// icon is a programming error (throws std::logic_error).
common::Status setup_tray(framework::App& app);

// "open" shows the main window, "stop" stops the background service, "quit" exits with 0;
// any other id is ignored.
void handle_tray_menu(framework::App& app, const framework::MenuEvent& event);

// A left-button release shows the main window; every other icon event is ignored.
void handle_tray_click(framework::TrayIcon& tray, const framework::TrayIconEvent& event);

// Shows, unminimizes and focuses the window "main", each step's failure ignored; nothing
// when there is no such window.
void show_main_window(const framework::App& app);

}  // namespace kessimbar::desktop
