#include "desktop/framework/tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <set>

#include "common/paths.hpp"
#include "desktop/framework/app_internal.hpp"
#include "platform/folders.hpp"

// GtkStatusIcon is deprecated in GTK 3 but is the XEmbed tray's only interface.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace kessimbar::desktop::framework {

namespace detail {

void* pixbufFromImageForTray(const Image& img);

struct TrayImpl : std::enable_shared_from_this<TrayImpl> {
  std::string id;
  TrayBackend backend = TrayBackend::StatusIcon;
  std::weak_ptr<AppShared> app;
  bool menuOnLeftClick = true;
  MenuEventHandler onMenu;
  TrayIconEventHandler onIcon;
  GtkWidget* menu = nullptr;
  std::vector<std::pair<std::string, GtkWidget*>> items;
  GtkStatusIcon* statusIcon = nullptr;
  AppIndicator* indicator = nullptr;
  std::string iconFile;
  // What a replacement indicator is built from (see startIndicator).
  std::string iconDir, iconName, title;
  GtkWidget* secondaryTarget = nullptr;
  int indicatorStarts = 0;
  guint registerCheck = 0;
  std::vector<AppIndicator*> abandonedIndicators;

  ~TrayImpl() {
    if (registerCheck != 0) g_source_remove(registerCheck);
    for (auto* old : abandonedIndicators) g_object_unref(old);
    if (statusIcon != nullptr) {
      gtk_status_icon_set_visible(statusIcon, FALSE);
      g_object_unref(statusIcon);
    }
    if (indicator != nullptr) g_object_unref(indicator);
    if (menu != nullptr) {
      gtk_widget_destroy(menu);
      g_object_unref(menu);
    }
    if (!iconFile.empty()) ::unlink(iconFile.c_str());
  }
};

}  // namespace detail

namespace {

// How long an indicator may take to register with a present host, and how many indicators a
// tray starts in all (see checkIndicatorRegistered).
constexpr guint kIndicatorRegisterSeconds = 10;
constexpr int kIndicatorStarts = 3;

struct ItemData {
  std::weak_ptr<detail::TrayImpl> tray;
  std::string id;
};

void onItemActivate(GtkMenuItem*, gpointer data) {
  auto* d = static_cast<ItemData*>(data);
  guardMain([d] {
    auto tray = d->tray.lock();
    if (!tray || !tray->onMenu) return;
    auto app = tray->app.lock();
    if (!app) return;
    App handle(app);
    tray->onMenu(handle, MenuEvent{d->id});
  });
}

void freeItemData(gpointer data, GClosure*) { delete static_cast<ItemData*>(data); }

void emitIconEvent(detail::TrayImpl* tray, const TrayIconEvent& ev) {
  if (!tray->onIcon) return;
  TrayIcon handle(tray->shared_from_this());
  tray->onIcon(handle, ev);
}

void popupMenu(detail::TrayImpl* tray, guint button, guint32 time) {
  if (tray->menu == nullptr) return;
  gtk_menu_popup(GTK_MENU(tray->menu), nullptr, nullptr, gtk_status_icon_position_menu,
                 tray->statusIcon, button, time);
}

MouseButton buttonOf(guint b) {
  return b == 3 ? MouseButton::Right : b == 2 ? MouseButton::Middle : MouseButton::Left;
}

gboolean onIconPress(GtkStatusIcon*, GdkEventButton* e, gpointer data) {
  auto* tray = static_cast<detail::TrayImpl*>(data);
  guardMain([&] {
    TrayIconEvent ev;
    ev.kind = e->type == GDK_2BUTTON_PRESS ? TrayIconEvent::Kind::DoubleClick
                                           : TrayIconEvent::Kind::Click;
    if (e->type == GDK_3BUTTON_PRESS) return;
    ev.id = tray->id;
    ev.button = buttonOf(e->button);
    ev.buttonState = MouseButtonState::Down;
    ev.x = e->x_root;
    ev.y = e->y_root;
    emitIconEvent(tray, ev);
  });
  return TRUE;
}

gboolean onIconRelease(GtkStatusIcon*, GdkEventButton* e, gpointer data) {
  auto* tray = static_cast<detail::TrayImpl*>(data);
  guardMain([&] {
    TrayIconEvent ev;
    ev.kind = TrayIconEvent::Kind::Click;
    ev.id = tray->id;
    ev.button = buttonOf(e->button);
    ev.buttonState = MouseButtonState::Up;
    ev.x = e->x_root;
    ev.y = e->y_root;
    emitIconEvent(tray, ev);
    if (e->button == 3 || (e->button == 1 && tray->menuOnLeftClick)) {
      popupMenu(tray, e->button, e->time);
    }
  });
  return TRUE;
}

GDBusConnection* sessionBus() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (err != nullptr) g_error_free(err);
  return bus;
}


gboolean checkIndicatorRegistered(gpointer data);

// Builds the tray's indicator and shows it. The first one carries the tray's id; a replacement
// carries "<id>-<n>", so it never meets its predecessor's object on the bus.
void startIndicator(const std::shared_ptr<detail::TrayImpl>& tray) {
  std::string id = tray->indicatorStarts == 0 ? tray->id
                                              : fmt::format("{}-{}", tray->id, tray->indicatorStarts);
  ++tray->indicatorStarts;
  tray->indicator =
      app_indicator_new_with_path(id.c_str(), tray->iconName.c_str(),
                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS, tray->iconDir.c_str());
  if (!tray->title.empty()) app_indicator_set_title(tray->indicator, tray->title.c_str());
  app_indicator_set_menu(tray->indicator, GTK_MENU(tray->menu));
  if (tray->secondaryTarget != nullptr) {
    app_indicator_set_secondary_activate_target(tray->indicator, tray->secondaryTarget);
  }
  app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_ACTIVE);
  tray->registerCheck = g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, kIndicatorRegisterSeconds, checkIndicatorRegistered,
      new std::weak_ptr<detail::TrayImpl>(tray),
      +[](gpointer p) { delete static_cast<std::weak_ptr<detail::TrayImpl>*>(p); });
}

// The indicator library asks for the session bus and looks the host's name up at the same
// time; when the name's answer arrives first (a busy machine), that indicator never registers
// with the host, though the host is there. An indicator still unregistered after a while, with
// a host present, is hidden and replaced by a fresh one, at most twice.
gboolean checkIndicatorRegistered(gpointer data) {
  auto tray = static_cast<std::weak_ptr<detail::TrayImpl>*>(data)->lock();
  if (!tray) return G_SOURCE_REMOVE;
  tray->registerCheck = 0;
  gboolean connected = FALSE;
  g_object_get(tray->indicator, "connected", &connected, nullptr);
  if (connected || tray->indicatorStarts >= kIndicatorStarts ||
      app_indicator_get_status(tray->indicator) != APP_INDICATOR_STATUS_ACTIVE ||
      !statusNotifierHostPresent()) {
    return G_SOURCE_REMOVE;
  }
  app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_PASSIVE);
  tray->abandonedIndicators.push_back(tray->indicator);
  startIndicator(tray);
  return G_SOURCE_REMOVE;
}
}  // namespace

bool statusNotifierHostPresent() {
  GDBusConnection* bus = sessionBus();
  if (bus == nullptr) return false;
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
      "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, &err);
  bool present = false;
  if (r != nullptr) {
    GVariant* inner = nullptr;
    g_variant_get(r, "(v)", &inner);
    if (inner != nullptr && g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN)) {
      present = g_variant_get_boolean(inner);
    }
    if (inner != nullptr) g_variant_unref(inner);
    g_variant_unref(r);
  }
  if (err != nullptr) g_error_free(err);
  g_object_unref(bus);
  return present;
}

TrayIconBuilder& TrayIconBuilder::icon(Image image) {
  icon_ = std::move(image);
  return *this;
}
TrayIconBuilder& TrayIconBuilder::menu(Menu menu) {
  menu_ = std::move(menu);
  return *this;
}
TrayIconBuilder& TrayIconBuilder::showMenuOnLeftClick(bool on) {
  menuOnLeftClick_ = on;
  return *this;
}
TrayIconBuilder& TrayIconBuilder::tooltip(std::string text) {
  tooltip_ = std::move(text);
  return *this;
}
TrayIconBuilder& TrayIconBuilder::onMenuEvent(MenuEventHandler handler) {
  onMenu_ = std::move(handler);
  return *this;
}
TrayIconBuilder& TrayIconBuilder::onTrayIconEvent(TrayIconEventHandler handler) {
  onIcon_ = std::move(handler);
  return *this;
}
TrayIconBuilder& TrayIconBuilder::secondaryActivate(std::string itemId) {
  secondary_ = std::move(itemId);
  return *this;
}
TrayIconBuilder& TrayIconBuilder::backend(TrayBackend b) {
  backend_ = b;
  return *this;
}

common::Result<TrayIcon> TrayIconBuilder::build(const App& app) {
  if (!icon_) return common::fail("tray icon: no icon");
  auto* pixbuf = static_cast<GdkPixbuf*>(detail::pixbufFromImageForTray(*icon_));
  if (pixbuf == nullptr) return common::fail("tray icon: invalid icon image");

  auto tray = std::make_shared<detail::TrayImpl>();
  tray->id = id_;
  tray->app = app.shared();
  tray->menuOnLeftClick = menuOnLeftClick_;
  tray->onMenu = std::move(onMenu_);
  tray->onIcon = std::move(onIcon_);
  tray->backend = backend_.value_or(statusNotifierHostPresent() ? TrayBackend::AppIndicator
                                                                : TrayBackend::StatusIcon);

  if (menu_) {
    std::set<std::string> seen;
    for (const auto& item : menu_->items) {
      if (!seen.insert(item.id).second) {
        g_object_unref(pixbuf);
        return common::failf("tray icon: duplicate menu item id {}", item.id);
      }
    }
    tray->menu = gtk_menu_new();
    g_object_ref_sink(tray->menu);
    for (const auto& item : menu_->items) {
      GtkWidget* w = gtk_menu_item_new_with_label(item.text.c_str());
      gtk_widget_set_sensitive(w, item.enabled);
      g_signal_connect_data(w, "activate", G_CALLBACK(onItemActivate), new ItemData{tray, item.id},
                            freeItemData, GConnectFlags(0));
      gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu), w);
      gtk_widget_show(w);
      tray->items.emplace_back(item.id, w);
    }
  }

  if (tray->backend == TrayBackend::AppIndicator) {
    // The indicator takes its picture from a file: write the icon to the per-user folder.
    auto dir = platform::userTempDir();
    if (!dir) {
      g_object_unref(pixbuf);
      return common::failWrap("tray icon", dir.error());
    }
    std::string name = fmt::format("tray-{}-{}", ::getpid(), id_);
    tray->iconFile = common::pathJoin({*dir, name + ".png"});
    GError* err = nullptr;
    if (!gdk_pixbuf_save(pixbuf, tray->iconFile.c_str(), "png", &err, nullptr)) {
      std::string msg = err != nullptr ? err->message : "cannot write the icon";
      if (err != nullptr) g_error_free(err);
      g_object_unref(pixbuf);
      return common::failf("tray icon: {}", msg);
    }
    tray->iconDir = *dir;
    tray->iconName = name;
    tray->title = tooltip_;
    // An indicator must have a menu; an empty one stands in when the builder has none.
    if (tray->menu == nullptr) {
      tray->menu = gtk_menu_new();
      g_object_ref_sink(tray->menu);
    }
    for (auto& [id, w] : tray->items) {
      if (id == secondary_) tray->secondaryTarget = w;
    }
    startIndicator(tray);
  } else {
    tray->statusIcon = gtk_status_icon_new_from_pixbuf(pixbuf);
    if (!tooltip_.empty()) gtk_status_icon_set_tooltip_text(tray->statusIcon, tooltip_.c_str());
    gtk_status_icon_set_title(tray->statusIcon, id_.c_str());
    g_signal_connect(tray->statusIcon, "button-press-event", G_CALLBACK(onIconPress), tray.get());
    g_signal_connect(tray->statusIcon, "button-release-event", G_CALLBACK(onIconRelease),
                     tray.get());
    gtk_status_icon_set_visible(tray->statusIcon, TRUE);
  }
  g_object_unref(pixbuf);
  app.shared()->trays[id_] = tray;
  return TrayIcon(tray);
}

std::optional<TrayIcon> trayById(const App& app, std::string_view id) {
  auto& trays = app.shared()->trays;
  auto it = trays.find(id);
  if (it == trays.end()) return std::nullopt;
  return TrayIcon(it->second);
}

const std::string& TrayIcon::id() const { return impl_->id; }
TrayBackend TrayIcon::backend() const { return impl_->backend; }
App TrayIcon::app() const { return App(impl_->app.lock()); }

bool TrayIcon::isShown() const {
  if (impl_->statusIcon != nullptr) return gtk_status_icon_is_embedded(impl_->statusIcon);
  if (impl_->indicator != nullptr) {
    return app_indicator_get_status(impl_->indicator) == APP_INDICATOR_STATUS_ACTIVE;
  }
  return false;
}

void* TrayIcon::nativeMenu() const { return impl_->menu; }
void* TrayIcon::nativeStatusIcon() const { return impl_->statusIcon; }

void* TrayIcon::nativeMenuItem(const std::string& id) const {
  for (auto& [itemId, w] : impl_->items) {
    if (itemId == id) return w;
  }
  return nullptr;
}

}  // namespace kessimbar::desktop::framework
