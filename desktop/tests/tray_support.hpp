// Driving a GtkStatusIcon tray icon under trayer as a person would: its place on the screen,
// and choosing a menu item through a right click and a left click on the item.
#pragma once

#include <gtk/gtk.h>

#include <string>

#include "desktop/framework/tray.hpp"
#include "desktop/tests/x_support.hpp"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace kessimbar::desktop::testsupport {

// The centre of the icon once trayer has laid it out ({-1, -1} when it does not).
inline std::pair<int, int> trayIconCentre(const framework::TrayIcon& tray) {
  auto* icon = static_cast<GtkStatusIcon*>(tray.nativeStatusIcon());
  GdkRectangle area{};
  if (icon == nullptr || !runUntil([&] {
        return tray.isShown() && gtk_status_icon_get_geometry(icon, nullptr, &area, nullptr) &&
               area.width > 1 && area.height > 1;
      })) {
    return {-1, -1};
  }
  return {area.x + area.width / 2, area.y + area.height / 2};
}

// Opens the menu with a right click on the icon and clicks the item `id`; true when the menu
// opened, the item was selected and the menu closed after the click.
inline bool chooseTrayItem(const framework::TrayIcon& tray, const std::string& id,
                           const std::string& screenshotName = "") {
  auto [cx, cy] = trayIconCentre(tray);
  auto* menu = static_cast<GtkWidget*>(tray.nativeMenu());
  auto* item = static_cast<GtkWidget*>(tray.nativeMenuItem(id));
  if (cx < 0 || menu == nullptr || item == nullptr || !pointerTo(cx, cy)) return false;
  x("xdotool", {"click", "3"});
  if (!runUntil([&] { return gtk_widget_get_mapped(menu); })) return false;
  GtkAllocation alloc{};
  if (!runUntil([&] {
        GdkWindow* w = gtk_widget_get_window(item);
        gtk_widget_get_allocation(item, &alloc);
        return w != nullptr && gdk_window_is_viewable(w) && alloc.width > 1 && alloc.height > 1;
      })) {
    return false;
  }
  if (!screenshotName.empty()) screenshot(screenshotName);
  gint ox = 0, oy = 0;
  gdk_window_get_origin(gtk_widget_get_window(item), &ox, &oy);
  if (!pointerTo(ox + alloc.x + alloc.width / 2, oy + alloc.y + alloc.height / 2)) return false;
  if (!runUntil([&] { return gtk_menu_shell_get_selected_item(GTK_MENU_SHELL(menu)) == item; })) {
    return false;
  }
  x("xdotool", {"click", "1"});
  return runUntil([&] { return !gtk_widget_get_mapped(menu); });
}

}  // namespace kessimbar::desktop::testsupport

#pragma GCC diagnostic pop
