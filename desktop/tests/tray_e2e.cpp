// The tray icon in a real X session with trayer as the system tray: the icon is taken in, a
// left click reaches the icon handler, and a right click opens the menu, whose item reaches the
// menu handler.
#include <gtest/gtest.h>

#include "desktop/app_context.hpp"
#include "desktop/framework/tray.hpp"
#include "desktop/tests/x_support.hpp"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace kessimbar::desktop {
namespace KESSIMBAR_TEST_FILE_NS {

namespace fw = framework;
using namespace testsupport;

TEST(Tray, IconEmbedsAndMenuItemReachesHandler) {
  fw::Context ctx = build_app_context();
  ctx.config.windows.clear();  // the tray alone
  std::vector<std::string> menuEvents;
  std::vector<fw::TrayIconEvent> iconEvents;
  std::optional<fw::TrayIcon> tray;
  fw::Builder b;
  b.setup([&](fw::App& app) -> common::Status {
    auto icon = app.context().defaultWindowIcon;
    if (!icon) return common::fail("no default window icon");
    auto built =
        fw::TrayIconBuilder("main")
            .icon(*icon)
            .menu(fw::Menu{{{"open", "Open Kessimbar Manager"},
                            {"stop", "Stop the background service"},
                            {"quit", "Quit"}}})
            .showMenuOnLeftClick(false)
            .onMenuEvent([&](fw::App&, const fw::MenuEvent& ev) { menuEvents.push_back(ev.id); })
            .onTrayIconEvent(
                [&](fw::TrayIcon&, const fw::TrayIconEvent& ev) { iconEvents.push_back(ev); })
            .build(app);
    if (!built) return common::fail(built.error());
    tray = *built;
    return {};
  });
  auto app = b.build(std::move(ctx));
  ASSERT_TRUE(app) << app.error().message();
  (*app)->start();
  ASSERT_TRUE(runUntil([&] { return tray.has_value(); }));
  EXPECT_EQ(tray->backend(), fw::TrayBackend::StatusIcon)
      << "no StatusNotifier host in the session";
  ASSERT_TRUE(runUntil([&] { return tray->isShown(); })) << "trayer did not take the icon in";

  // trayer has laid the icon out: it has its place and size on the screen.
  auto* icon = static_cast<GtkStatusIcon*>(tray->nativeStatusIcon());
  GdkRectangle area{};
  ASSERT_TRUE(runUntil([&] {
    return gtk_status_icon_get_geometry(icon, nullptr, &area, nullptr) && area.width > 1 &&
           area.height > 1;
  }));
  int cx = area.x + area.width / 2, cy = area.y + area.height / 2;
  screenshot("tray-icon");

  // A left click: press and release reach the icon handler; no menu opens.
  ASSERT_TRUE(pointerTo(cx, cy));
  x("xdotool", {"click", "1"});
  ASSERT_TRUE(runUntil([&] { return iconEvents.size() >= 2; }));
  EXPECT_EQ(iconEvents[0].buttonState, fw::MouseButtonState::Down);
  EXPECT_EQ(iconEvents[1].kind, fw::TrayIconEvent::Kind::Click);
  EXPECT_EQ(iconEvents[1].button, fw::MouseButton::Left);
  EXPECT_EQ(iconEvents[1].buttonState, fw::MouseButtonState::Up);
  EXPECT_EQ(iconEvents[1].id, "main");
  // The release has been handled, and a menu that it opened would be mapped by now.
  auto* menu = static_cast<GtkWidget*>(tray->nativeMenu());
  EXPECT_FALSE(gtk_widget_get_mapped(menu));

  // A right click opens the menu; clicking its second item reaches the menu handler.
  ASSERT_TRUE(pointerTo(cx, cy));
  x("xdotool", {"click", "3"});
  ASSERT_TRUE(runUntil([&] { return gtk_widget_get_mapped(menu); }));
  // The menu is on the screen with its items laid out.
  auto* item = static_cast<GtkWidget*>(tray->nativeMenuItem("stop"));
  ASSERT_NE(item, nullptr);
  GtkAllocation alloc{};
  ASSERT_TRUE(runUntil([&] {
    GdkWindow* w = gtk_widget_get_window(item);
    gtk_widget_get_allocation(item, &alloc);
    return w != nullptr && gdk_window_is_viewable(w) && alloc.width > 1 && alloc.height > 1;
  }));
  screenshot("tray-menu");
  gint ox = 0, oy = 0;
  gdk_window_get_origin(gtk_widget_get_window(item), &ox, &oy);
  // The pointer over the item selects it.
  ASSERT_TRUE(pointerTo(ox + alloc.x + alloc.width / 2, oy + alloc.y + alloc.height / 2));
  ASSERT_TRUE(
      runUntil([&] { return gtk_menu_shell_get_selected_item(GTK_MENU_SHELL(menu)) == item; }));
  x("xdotool", {"click", "1"});
  ASSERT_TRUE(runUntil([&] { return !menuEvents.empty(); }));
  EXPECT_EQ(menuEvents, std::vector<std::string>{"stop"});

  (*app)->handle().exit(0);
  EXPECT_EQ((*app)->finish(), 0);
}

TEST(Tray, BuilderErrors) {
  fw::Context ctx = build_app_context();
  ctx.config.windows.clear();
  auto app = fw::Builder().build(std::move(ctx));
  ASSERT_TRUE(app) << app.error().message();
  fw::App h = (*app)->handle();
  auto noIcon = fw::TrayIconBuilder("main").build(h);
  ASSERT_FALSE(noIcon);
  EXPECT_EQ(noIcon.error().message(), "tray icon: no icon");
  auto badIcon = fw::TrayIconBuilder("main").icon(fw::Image{32, 32, {1, 2, 3}}).build(h);
  ASSERT_FALSE(badIcon);
  EXPECT_EQ(badIcon.error().message(), "tray icon: invalid icon image");
  auto dup = fw::TrayIconBuilder("main")
                 .icon(*h.context().defaultWindowIcon)
                 .menu(fw::Menu{{{"open", "A"}, {"open", "B"}}})
                 .build(h);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "tray icon: duplicate menu item id open");
}

}  // namespace
}  // namespace kessimbar::desktop
