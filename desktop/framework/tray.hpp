// The tray icon: an icon in the desktop's notification area with a menu of items that have
// ids, menu events (the clicked item's id) and icon events (clicks).
//
// Backends: AppIndicator (StatusNotifierItem) when a StatusNotifier host is registered on the
// session bus, else a GtkStatusIcon in the XEmbed system tray. With GtkStatusIcon a left click
// and a right click reach the icon-event handler (press and release, double clicks), releasing
// the right button opens the menu, and so does releasing the left one when showMenuOnLeftClick
// is on. With AppIndicator the host owns the clicks: any click opens the menu (icon events are
// not delivered), and a middle click activates the item named by secondaryActivate().
//
// Built and used on the main thread; the application keeps the built icon alive for its run.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "desktop/framework/app.hpp"
#include "desktop/framework/config.hpp"

namespace kessimbar::desktop::framework {

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

struct Menu {
  std::vector<MenuItem> items;
};

enum class MouseButton { Left, Right, Middle };
enum class MouseButtonState { Up, Down };

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  std::string id;  // the tray icon's id
  MouseButton button = MouseButton::Left;
  MouseButtonState buttonState = MouseButtonState::Up;
  double x = 0, y = 0;  // screen position
};

struct MenuEvent {
  std::string id;
};

enum class TrayBackend { AppIndicator, StatusIcon };

namespace detail {
struct TrayImpl;
}

class TrayIcon {
 public:
  const std::string& id() const;
  TrayBackend backend() const;
  App app() const;
  // GtkStatusIcon: whether a tray has taken the icon in; AppIndicator: whether the host shows it.
  bool isShown() const;
  // The native objects: the GtkMenu (GtkMenu*) and, for GtkStatusIcon, the icon (GtkStatusIcon*).
  void* nativeMenu() const;
  void* nativeStatusIcon() const;
  // The menu item widget (GtkMenuItem*) for an id, nullptr when absent.
  void* nativeMenuItem(const std::string& id) const;

  explicit TrayIcon(std::shared_ptr<detail::TrayImpl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<detail::TrayImpl> impl_;
};

using MenuEventHandler = std::function<void(App&, const MenuEvent&)>;
using TrayIconEventHandler = std::function<void(TrayIcon&, const TrayIconEvent&)>;

class TrayIconBuilder {
 public:
  explicit TrayIconBuilder(std::string id) : id_(std::move(id)) {}
  TrayIconBuilder& icon(Image image);
  TrayIconBuilder& menu(Menu menu);
  TrayIconBuilder& showMenuOnLeftClick(bool on);
  TrayIconBuilder& tooltip(std::string text);
  TrayIconBuilder& onMenuEvent(MenuEventHandler handler);
  TrayIconBuilder& onTrayIconEvent(TrayIconEventHandler handler);
  // AppIndicator: the item a middle click activates.
  TrayIconBuilder& secondaryActivate(std::string itemId);
  // Forces a backend instead of the detection (tests).
  TrayIconBuilder& backend(TrayBackend b);

  // Errors: "tray icon: no icon", "tray icon: invalid icon image", "tray icon: duplicate menu
  // item id <id>", "tray icon: <backend failure>".
  common::Result<TrayIcon> build(const App& app);

 private:
  std::string id_;
  std::optional<Image> icon_;
  std::optional<Menu> menu_;
  bool menuOnLeftClick_ = true;
  std::string tooltip_;
  MenuEventHandler onMenu_;
  TrayIconEventHandler onIcon_;
  std::string secondary_;
  std::optional<TrayBackend> backend_;
};

// Whether a StatusNotifier host is registered on the session bus.
bool statusNotifierHostPresent();

// The built tray icon with that id, kept by the application (main thread).
std::optional<TrayIcon> trayById(const App& app, std::string_view id);

}  // namespace kessimbar::desktop::framework
