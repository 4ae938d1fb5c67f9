// The application's tray in a real X session: under trayer (GtkStatusIcon) a right click
// shows the three items in order, Open and a left click bring the hidden window back, Stop runs
// the manager's `service stop`, and Quit ends the application with 0. With a StatusNotifier
// host (a minimal watcher of this test's own on the private session bus) the item registers,
// its exported menu lists the three items, Stop reaches the handler and a middle click (the
// item's secondary activation) runs Open.
#include <gio/gio.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/files.hpp"
#include "desktop/app_context.hpp"
#include "desktop/framework/tray.hpp"
#include "desktop/shell.hpp"
#include "desktop/tests/tray_support.hpp"
#include "desktop/tests/started_desktop.hpp"
#include "desktop/tests/x_support.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/test_env.hpp"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

// ---- holding the indicator library's session bus back ----

// The next `lateIndicatorBusRequests` session-bus requests whose callback lies in the indicator
// library are answered 1.5 s late; every other request goes straight through. The definition
// here takes the place of GIO's for the whole test program (the indicator library resolves
// the name through the program's own symbols first).
std::atomic<int> lateIndicatorBusRequests{0};

extern "C" void g_bus_get(GBusType type, GCancellable* cancellable, GAsyncReadyCallback callback,
                          gpointer data) {
  using BusGet = void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);
  static const auto real = reinterpret_cast<BusGet>(dlsym(RTLD_NEXT, "g_bus_get"));
  Dl_info where{};
  if (lateIndicatorBusRequests <= 0 || dladdr(reinterpret_cast<void*>(callback), &where) == 0 ||
      where.dli_fname == nullptr || std::strstr(where.dli_fname, "appindicator") == nullptr) {
    real(type, cancellable, callback, data);
    return;
  }
  --lateIndicatorBusRequests;
  struct Held {
    GAsyncReadyCallback callback;
    gpointer data;
    GAsyncResult* result = nullptr;
  };
  real(type, cancellable,
       +[](GObject*, GAsyncResult* res, gpointer p) {
         auto* held = static_cast<Held*>(p);
         held->result = G_ASYNC_RESULT(g_object_ref(res));
         g_timeout_add(
             1500,
             +[](gpointer q) -> gboolean {
               auto* h = static_cast<Held*>(q);
               h->callback(nullptr, h->result, h->data);
               g_object_unref(h->result);
               delete h;
               return G_SOURCE_REMOVE;
             },
             held);
       },
       new Held{callback, data});
}

namespace kessimbar::desktop {
namespace KESSIMBAR_TEST_FILE_NS {

namespace fw = framework;
using namespace testsupport;

// A `kessimbar-manager` on PATH that records its arguments and exits with 0.
struct RecordingManager {
  kessimbar::testing::TempDir dir;
  std::string log = dir / "calls.log";
  kessimbar::testing::ScopedEnv path{"PATH", dir / "bin" + ":/usr/local/bin:/usr/bin:/bin"};
  RecordingManager() {
    std::filesystem::create_directories(dir / "bin");
    kessimbar::testing::writeExecutable(dir / "bin/kessimbar-manager",
                                        "#!/bin/sh\necho \"$*\" >> '" + log + "'\nexit 0\n");
  }
  std::string calls() {
    auto r = common::readFile(log);
    return r ? *r : std::string();
  }
};

bool hideWindow(const fw::Window& w) {
  return w.close() && runUntil([&] { return !w.isVisible(); }, 30);
}

std::vector<std::string> menuLabels(GtkWidget* menu) {
  std::vector<std::string> out;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* l = children; l != nullptr; l = l->next) {
    auto* w = GTK_WIDGET(l->data);
    out.push_back(GTK_IS_SEPARATOR_MENU_ITEM(w) ? std::string("(separator)")
                                                : gtk_menu_item_get_label(GTK_MENU_ITEM(w)));
  }
  g_list_free(children);
  return out;
}

TEST(ShellTray, StatusIconMenuOpenStopQuit) {
  RecordingManager manager;
  auto app = startDesktop();
  ASSERT_TRUE(app);
  fw::App h = app->handle();
  auto win = h.getWebviewWindow("main");
  ASSERT_TRUE(win);
  std::optional<fw::TrayIcon> tray;
  ASSERT_TRUE(runUntil([&] { return (tray = fw::trayById(h, "main")).has_value(); }));
  EXPECT_EQ(tray->backend(), fw::TrayBackend::StatusIcon);
  ASSERT_TRUE(runUntil([&] { return tray->isShown() && win->isVisible(); }));
  auto [cx, cy] = trayIconCentre(*tray);
  ASSERT_GE(cx, 0) << "trayer did not lay the icon out";
  auto* menu = static_cast<GtkWidget*>(tray->nativeMenu());

  // A left click on the icon shows the hidden window; no menu opens.
  ASSERT_TRUE(hideWindow(*win));
  ASSERT_TRUE(pointerTo(cx, cy));
  x("xdotool", {"click", "1"});
  ASSERT_TRUE(runUntil([&] { return win->isVisible(); }));
  EXPECT_FALSE(gtk_widget_get_mapped(menu));
  screenshot("shell-tray-left-click");

  // A right click opens the menu: the three items, in order, nothing else.
  auto choose = [&](const std::string& id) {
    ASSERT_TRUE(chooseTrayItem(*tray, id, "shell-tray-menu-" + id)) << id;
  };
  ASSERT_TRUE(hideWindow(*win));
  choose("open");
  EXPECT_EQ(menuLabels(menu), (std::vector<std::string>{"Open Kessimbar Manager",
                                                        "Stop the background service", "Quit"}));
  ASSERT_TRUE(runUntil([&] { return win->isVisible(); }));

  choose("stop");
  ASSERT_TRUE(runUntil([&] { return !manager.calls().empty(); }));
  EXPECT_EQ(manager.calls(), "service stop\n");
  EXPECT_TRUE(win->isVisible());
  EXPECT_FALSE(app->exitRequested());

  choose("quit");
  ASSERT_TRUE(runUntil([&] { return app->exitRequested(); }));
  EXPECT_EQ(app->finish(), 0);
}

// The first indicator's bus comes late; a later one's in time.
struct LateIndicatorBus {
  LateIndicatorBus() { lateIndicatorBusRequests = 1; }
  ~LateIndicatorBus() { lateIndicatorBusRequests = 0; }
};

// ---- a StatusNotifier host of the test's own ----

const char* kWatcherXml = R"XML(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)XML";

// The watcher serves on a thread and connection of its own, so the application's synchronous
// calls to it from the main thread are answered.
class Watcher {
 public:
  Watcher() {
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return ready_; });
  }
  ~Watcher() {
    if (loop_ != nullptr) g_main_loop_quit(loop_);
    thread_.join();
  }
  bool owned() {
    std::lock_guard lock(mu_);
    return owned_;
  }
  // The registered item as {bus name, object path}, once there is one.
  std::optional<std::pair<std::string, std::string>> item() {
    std::lock_guard lock(mu_);
    return item_;
  }

 private:
  void serve() {
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    loop_ = g_main_loop_new(ctx, FALSE);
    GError* err = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    GDBusConnection* bus = address == nullptr ? nullptr
        : g_dbus_connection_new_for_address_sync(
              address,
              GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
              nullptr, nullptr, &err);
    g_free(address);
    if (err != nullptr) g_error_free(err);
    if (bus != nullptr) {
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
      static const GDBusInterfaceVTable vtable = {&Watcher::onCall, &Watcher::onGet, nullptr, {}};
      g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable,
                                        this, nullptr, nullptr);
      g_bus_own_name_on_connection(
          bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
          +[](GDBusConnection*, const gchar*, gpointer self) {
            auto* w = static_cast<Watcher*>(self);
            std::lock_guard lock(w->mu_);
            w->owned_ = true;
            w->ready_ = true;
            w->cv_.notify_all();
          },
          +[](GDBusConnection*, const gchar*, gpointer self) {
            auto* w = static_cast<Watcher*>(self);
            std::lock_guard lock(w->mu_);
            w->ready_ = true;
            w->cv_.notify_all();
          },
          this, nullptr);
      g_main_loop_run(loop_);
      g_dbus_node_info_unref(info);
      g_object_unref(bus);
    } else {
      std::lock_guard lock(mu_);
      ready_ = true;
      cv_.notify_all();
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }

  static void onCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                     const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                     gpointer self) {
    auto* w = static_cast<Watcher*>(self);
    if (std::string(method) == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      g_variant_get(params, "(&s)", &service);
      std::string s = service != nullptr ? service : "";
      std::lock_guard lock(w->mu_);
      w->item_ = s.starts_with("/") ? std::make_pair(std::string(sender), s)
                                    : std::make_pair(s, std::string("/StatusNotifierItem"));
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* onGet(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                         const gchar* property, GError**, gpointer self) {
    auto* w = static_cast<Watcher*>(self);
    std::string p = property;
    if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (p == "ProtocolVersion") return g_variant_new_int32(0);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    std::lock_guard lock(w->mu_);
    if (w->item_) g_variant_builder_add(&b, "s", (w->item_->first + w->item_->second).c_str());
    return g_variant_builder_end(&b);
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false, owned_ = false;
  std::optional<std::pair<std::string, std::string>> item_;
};

// A D-Bus call made asynchronously while this thread's main loop turns (the callee may be this
// very process); the reply, or nullptr.
GVariant* call(const std::string& dest, const std::string& path, const char* iface,
               const char* method, GVariant* params) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  struct Out {
    bool done = false;
    GVariant* reply = nullptr;
  } out;
  g_dbus_connection_call(
      bus, dest.c_str(), path.c_str(), iface, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE,
      10000, nullptr,
      +[](GObject* src, GAsyncResult* res, gpointer data) {
        auto* o = static_cast<Out*>(data);
        o->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, nullptr);
        o->done = true;
      },
      &out);
  runUntil([&] { return out.done; }, 30);
  g_object_unref(bus);
  return out.reply;
}

void indicatorRegistersExportsItsMenuAndActivates() {
  Watcher watcher;
  ASSERT_TRUE(watcher.owned()) << "the watcher name is taken on this bus";
  ASSERT_TRUE(fw::statusNotifierHostPresent());
  RecordingManager manager;
  auto app = startDesktop();
  ASSERT_TRUE(app);
  fw::App h = app->handle();
  auto win = h.getWebviewWindow("main");
  std::optional<fw::TrayIcon> tray;
  ASSERT_TRUE(runUntil([&] { return (tray = fw::trayById(h, "main")).has_value(); }));
  EXPECT_EQ(tray->backend(), fw::TrayBackend::AppIndicator);
  ASSERT_TRUE(runUntil([&] { return watcher.item().has_value(); })) << "the item did not register";
  auto [name, path] = *watcher.item();

  // The item's menu, as the host reads it over dbusmenu.
  GVariant* menuProp = call(name, path, "org.freedesktop.DBus.Properties", "Get",
                            g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
  ASSERT_NE(menuProp, nullptr);
  GVariant* menuPathV = nullptr;
  g_variant_get(menuProp, "(v)", &menuPathV);
  const std::string menuPath = g_variant_get_string(menuPathV, nullptr);
  g_variant_unref(menuPathV);
  g_variant_unref(menuProp);

  std::vector<std::pair<int, std::string>> items;
  ASSERT_TRUE(runUntil([&] {
    items.clear();
    GVariant* layout = call(name, menuPath, "com.canonical.dbusmenu", "GetLayout",
                            g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (layout == nullptr) return false;
    guint revision = 0;
    GVariant* root = nullptr;
    g_variant_get(layout, "(u@(ia{sv}av))", &revision, &root);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      gint32 id = 0;
      GVariant* props = nullptr;
      g_variant_get_child(child, 0, "i", &id);
      props = g_variant_get_child_value(child, 1);
      const gchar* label = nullptr;
      const gchar* type = nullptr;
      std::string text;
      if (g_variant_lookup(props, "type", "&s", &type) && std::string(type) == "separator") {
        text = "(separator)";
      } else if (g_variant_lookup(props, "label", "&s", &label)) {
        text = label;
      }
      items.emplace_back(id, text);
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(layout);
    return items.size() == 3;
  }));
  std::vector<std::string> labels;
  for (auto& [id, text] : items) labels.push_back(text);
  EXPECT_EQ(labels, (std::vector<std::string>{"Open Kessimbar Manager",
                                              "Stop the background service", "Quit"}));

  // Stop, clicked in the host's menu, reaches the handler.
  GVariant* r = call(name, menuPath, "com.canonical.dbusmenu", "Event",
                     g_variant_new("(isvu)", items[1].first, "clicked", g_variant_new_int32(0), 0u));
  ASSERT_NE(r, nullptr);
  g_variant_unref(r);
  ASSERT_TRUE(runUntil([&] { return manager.calls() == "service stop\n"; })) << manager.calls();

  // A middle click on the item runs Open.
  ASSERT_TRUE(hideWindow(*win));
  r = call(name, path, "org.kde.StatusNotifierItem", "SecondaryActivate",
           g_variant_new("(ii)", 10, 10));
  if (r != nullptr) g_variant_unref(r);
  ASSERT_TRUE(runUntil([&] { return win->isVisible(); }));
  screenshot("shell-tray-appindicator-open");

  // Quit from the host's menu.
  r = call(name, menuPath, "com.canonical.dbusmenu", "Event",
           g_variant_new("(isvu)", items[2].first, "clicked", g_variant_new_int32(0), 0u));
  if (r != nullptr) g_variant_unref(r);
  ASSERT_TRUE(runUntil([&] { return app->exitRequested(); }));
  EXPECT_EQ(app->finish(), 0);
}

TEST(ShellTray, AppIndicatorRegistersExportsItsMenuAndActivates) {
  indicatorRegistersExportsItsMenuAndActivates();
}

// The indicator library asks for the session bus and looks the host's name up at the same
// time; when the name's answer comes first (a busy machine), the library never registers that
// item. Holding the first indicator's bus back makes the name answer first.
TEST(ShellTray, AppIndicatorRegistersWhenTheHostAnswersBeforeItsBus) {
  LateIndicatorBus late;
  indicatorRegistersExportsItsMenuAndActivates();
}

}  // namespace
}  // namespace kessimbar::desktop
