// Windows of the application: a GtkWindow holding a WebKitWebView, with the IPC bridge, the
// navigation and new-window policy and the window events.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "common/log.hpp"
#include "desktop/framework/app_internal.hpp"

namespace kessimbar::desktop::framework {

namespace detail {

namespace {

std::shared_ptr<WindowImpl> findImpl(AppShared& app, WindowImpl* raw) {
  for (auto& [label, w] : app.windows) {
    if (w.get() == raw) return w;
  }
  return nullptr;
}

void fireWindowEvent(WindowImpl* raw, WindowEvent& ev) {
  auto app = raw->app.lock();
  if (!app) return;
  auto impl = findImpl(*app, raw);
  if (!impl) return;
  Window handle = *App(app).getWebviewWindow(raw->label);
  auto listeners = app->windowListeners;
  for (auto& l : listeners) l(handle, ev);
}

gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
  bool veto = false;
  guardMain([&] {
    WindowEvent ev{WindowEvent::Kind::CloseRequested};
    fireWindowEvent(static_cast<WindowImpl*>(data), ev);
    veto = ev.closePrevented();
  });
  return veto ? TRUE : FALSE;
}

void onDestroy(GtkWidget*, gpointer data) {
  auto* raw = static_cast<WindowImpl*>(data);
  guardMain([&] {
    WindowEvent ev{WindowEvent::Kind::Destroyed};
    fireWindowEvent(raw, ev);
  });
  raw->window = nullptr;
  raw->view = nullptr;
}

gboolean onFocus(GtkWidget*, GdkEventFocus* e, gpointer data) {
  guardMain([&] {
    WindowEvent ev{e->in ? WindowEvent::Kind::Focused : WindowEvent::Kind::Unfocused};
    fireWindowEvent(static_cast<WindowImpl*>(data), ev);
  });
  return FALSE;
}

// Only web and in-page schemes may be navigated to: a file dropped onto the view (which WebKit
// turns into a file: navigation) or any other local scheme never replaces the page.
bool navigableScheme(std::string_view uri) {
  for (std::string_view s : {"http:", "https:", "about:", "data:", "blob:"}) {
    if (uri.size() >= s.size() && g_ascii_strncasecmp(uri.data(), s.data(), s.size()) == 0) {
      return true;
    }
  }
  return false;
}

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const char* uri = req != nullptr ? webkit_uri_request_get_uri(req) : nullptr;
    if (uri == nullptr || !navigableScheme(uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void onLoadChanged(WebKitWebView*, WebKitLoadEvent ev, gpointer data) {
  // A new document has no subscriptions yet.
  if (ev == WEBKIT_LOAD_COMMITTED) static_cast<WindowImpl*>(data)->listenedEvents.clear();
}

bool dragCarriesFiles(GdkDragContext* ctx) {
  GdkAtom uriList = gdk_atom_intern_static_string("text/uri-list");
  for (GList* l = gdk_drag_context_list_targets(ctx); l != nullptr; l = l->next) {
    if (GDK_POINTER_TO_ATOM(l->data) == uriList) return true;
  }
  return false;
}

// The framework takes file drops itself: the page never receives them and they never navigate.
gboolean onDragMotion(GtkWidget*, GdkDragContext* ctx, gint, gint, guint time, gpointer) {
  if (!dragCarriesFiles(ctx)) return FALSE;
  gdk_drag_status(ctx, GDK_ACTION_COPY, time);
  return TRUE;
}

gboolean onDragDrop(GtkWidget*, GdkDragContext* ctx, gint, gint, guint time, gpointer) {
  if (!dragCarriesFiles(ctx)) return FALSE;
  gtk_drag_finish(ctx, FALSE, FALSE, time);
  return TRUE;
}

struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

void sendReply(PendingReply p, const std::string& text) {
  JSCValue* v = jsc_value_new_string(p.context, text.c_str());
  webkit_script_message_reply_return_value(p.reply, v);
  g_object_unref(v);
  webkit_script_message_reply_unref(p.reply);
  g_object_unref(p.context);
}

gboolean onScriptMessage(WebKitUserContentManager*, JSCValue* value,
                         WebKitScriptMessageReply* reply, gpointer data) {
  auto* raw = static_cast<WindowImpl*>(data);
  PendingReply pending{webkit_script_message_reply_ref(reply),
                       JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
  auto replyOnce = std::make_shared<std::optional<PendingReply>>(pending);
  // Delivery may come from any thread; the reply itself is sent on the main thread.
  InvokeResolver::Deliver deliver = [replyOnce](bool ok, Value v) {
    std::string text = bridgeReply(ok, v);
    postToMain([replyOnce, text = std::move(text)] {
      if (*replyOnce) {
        sendReply(**replyOnce, text);
        replyOnce->reset();
      }
    });
  };
  guardMain([&] {
    auto app = raw->app.lock();
    if (!app || raw->view == nullptr) {
      deliver(false, Value("the window is closing"));
      return;
    }
    std::string text;
    if (jsc_value_is_string(value)) {
      char* s = jsc_value_to_string(value);
      text = s;
      g_free(s);
    }
    auto msg = parseBridgeMessage(text);
    if (!msg) {
      deliver(false, Value(msg.error().message()));
      return;
    }
    const char* uri = webkit_web_view_get_uri(raw->view);
    std::string_view permission =
        msg->kind == BridgeMessage::Kind::Invoke ? std::string_view{} : "event:default";
    auto allowed = checkCaller(app->context->config, raw->label, uri != nullptr ? uri : "",
                               app->assetOrigin, *msg, app->bridgeToken, permission);
    if (!allowed) {
      deliver(false, Value(allowed.error().message()));
      return;
    }
    switch (msg->kind) {
      case BridgeMessage::Kind::Listen:
        raw->listenedEvents.insert(msg->event);
        deliver(true, Value());
        return;
      case BridgeMessage::Kind::Unlisten:
        raw->listenedEvents.erase(msg->event);
        deliver(true, Value());
        return;
      case BridgeMessage::Kind::Invoke: {
        Invoke call{msg->command, std::move(msg->args), raw->label, App(app),
                    InvokeResolver(msg->command, deliver)};
        dispatchInvoke(app->invokeHandler, call);
        return;
      }
    }
  });
  return TRUE;
}

std::string startUrl(const AppShared& app, const std::string& url) {
  if (url.starts_with("http://") || url.starts_with("https://") || url.starts_with("about:")) {
    return url;
  }
  std::string path = url;
  if (path.empty() || path[0] != '/') path.insert(path.begin(), '/');
  return app.assetOrigin + path;
}

GdkPixbuf* pixbufFromImage(const Image& img) {
  if (img.width == 0 || img.height == 0 ||
      img.rgba.size() != std::size_t(img.width) * img.height * 4) {
    return nullptr;
  }
  GBytes* bytes = g_bytes_new(img.rgba.data(), img.rgba.size());
  GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(img.width),
                                            int(img.height), int(img.width * 4));
  g_bytes_unref(bytes);
  return pb;
}

}  // namespace

void* pixbufFromImageForTray(const Image& img) { return pixbufFromImage(img); }

common::Result<std::shared_ptr<WindowImpl>> createWindow(const std::shared_ptr<AppShared>& app,
                                                         const WindowConfig& cfg) {
  auto w = std::make_shared<WindowImpl>();
  w->label = cfg.label;
  w->config = cfg;
  w->app = app;

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* gw = GTK_WINDOW(win);
  gtk_window_set_title(gw, cfg.title.c_str());
  gtk_window_set_default_size(gw, int(cfg.width), int(cfg.height));
  GdkGeometry geo{};
  int hints = 0;
  if (cfg.minWidth || cfg.minHeight) {
    geo.min_width = int(cfg.minWidth.value_or(0));
    geo.min_height = int(cfg.minHeight.value_or(0));
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (cfg.maxWidth || cfg.maxHeight) {
    geo.max_width = int(cfg.maxWidth.value_or(G_MAXINT16));
    geo.max_height = int(cfg.maxHeight.value_or(G_MAXINT16));
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints != 0) gtk_window_set_geometry_hints(gw, nullptr, &geo, GdkWindowHints(hints));
  gtk_window_set_resizable(gw, cfg.resizable);
  gtk_window_set_decorated(gw, cfg.decorations);
  gtk_window_set_deletable(gw, cfg.closable);
  gtk_window_set_skip_taskbar_hint(gw, cfg.skipTaskbar);
  gtk_window_set_keep_above(gw, cfg.alwaysOnTop);
  gtk_window_set_keep_below(gw, cfg.alwaysOnBottom);
  gtk_window_set_accept_focus(gw, cfg.focusable);
  gtk_window_set_focus_on_map(gw, cfg.focus);
  if (cfg.center) gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
  if (cfg.x && cfg.y) gtk_window_move(gw, int(*cfg.x), int(*cfg.y));
  if (const auto& icon = app->context->defaultWindowIcon) {
    if (GdkPixbuf* pb = pixbufFromImage(*icon)) {
      gtk_window_set_icon(gw, pb);
      g_object_unref(pb);
    }
  }

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  std::string signal = std::string("script-message-with-reply-received::") + kMessageHandlerName;
  g_signal_connect(ucm, signal.c_str(), G_CALLBACK(onScriptMessage), w.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kMessageHandlerName,
                                                                         nullptr);
  if (app->context->config.withGlobalScript && !app->assetOrigin.empty()) {
    // Top frame only, and only pages of the asset origin: frames of other origins never see
    // the token.
    // WebKit's URL patterns carry no port, so the pattern names the host and the script itself
    // checks the whole origin before it defines anything.
    std::string pattern = "http://127.0.0.1/*";
    const gchar* allow[] = {pattern.c_str(), nullptr};
    std::string source = "if (window.location.origin === " +
                         [&] {
                           std::string q;
                           common::json::appendQuoted(q, app->assetOrigin);
                           return q;
                         }() +
                         ") {\n" + bridgeScript(app->bridgeToken, kMessageHandlerName) + "}\n";
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
  }

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm,
                                            "is-ephemeral", cfg.incognito, nullptr));
  g_object_unref(ucm);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_javascript(settings, cfg.javascriptEnabled);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);

  g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), w.get());
  g_signal_connect(view, "create", G_CALLBACK(onCreate), w.get());
  g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), w.get());
  if (cfg.dragDropEnabled) {
    g_signal_connect(view, "drag-motion", G_CALLBACK(onDragMotion), w.get());
    g_signal_connect(view, "drag-drop", G_CALLBACK(onDragDrop), w.get());
  }
  g_signal_connect(win, "delete-event", G_CALLBACK(onDelete), w.get());
  g_signal_connect(win, "destroy", G_CALLBACK(onDestroy), w.get());
  g_signal_connect(win, "focus-in-event", G_CALLBACK(onFocus), w.get());
  g_signal_connect(win, "focus-out-event", G_CALLBACK(onFocus), w.get());

  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  w->window = win;
  w->view = view;
  webkit_web_view_load_uri(view, startUrl(*app, cfg.url).c_str());

  gtk_widget_show(GTK_WIDGET(view));
  if (cfg.maximized) gtk_window_maximize(gw);
  if (cfg.fullscreen) gtk_window_fullscreen(gw);
  if (cfg.visible) {
    gtk_widget_show(win);
    if (cfg.focus) gtk_window_present(gw);
  }
  return w;
}

void destroyWindow(WindowImpl& w) {
  if (w.window != nullptr) gtk_widget_destroy(w.window);
  w.window = nullptr;
  w.view = nullptr;
}

void emitToWindows(AppShared& app, const std::string& event, const Value& payload) {
  std::string script;
  for (auto& [label, w] : app.windows) {
    if (w->view == nullptr || !w->listenedEvents.contains(event)) continue;
    const char* uri = webkit_web_view_get_uri(w->view);
    if (uri == nullptr || urlOrigin(uri) != app.assetOrigin) continue;
    if (script.empty()) script = eventDispatchScript(event, payload);
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), gssize(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }
}

}  // namespace detail

// ---- Window ----

namespace {
common::Result<std::shared_ptr<detail::WindowImpl>> live(
    const std::weak_ptr<detail::WindowImpl>& weak) {
  auto w = weak.lock();
  if (!w || w->window == nullptr) return common::fail("window not found");
  return w;
}
}  // namespace

common::Status Window::show() const {
  auto w = live(impl_);
  if (!w) return common::fail(w.error());
  gtk_widget_show((*w)->window);
  return {};
}

common::Status Window::hide() const {
  auto w = live(impl_);
  if (!w) return common::fail(w.error());
  gtk_widget_hide((*w)->window);
  return {};
}

common::Status Window::unminimize() const {
  auto w = live(impl_);
  if (!w) return common::fail(w.error());
  gtk_window_deiconify(GTK_WINDOW((*w)->window));
  return {};
}

common::Status Window::setFocus() const {
  auto w = live(impl_);
  if (!w) return common::fail(w.error());
  gtk_window_present(GTK_WINDOW((*w)->window));
  return {};
}

common::Status Window::navigate(std::string_view url) const {
  auto w = live(impl_);
  if (!w) return common::fail(w.error());
  std::string u(url);
  webkit_web_view_load_uri((*w)->view, u.c_str());
  return {};
}

common::Status Window::close() const {
  auto w = live(impl_);
  if (!w) return common::fail(w.error());
  gtk_window_close(GTK_WINDOW((*w)->window));
  return {};
}

bool Window::isVisible() const {
  auto w = live(impl_);
  return w && gtk_widget_get_visible((*w)->window);
}

std::string Window::url() const {
  auto w = live(impl_);
  if (!w) return {};
  const char* uri = webkit_web_view_get_uri((*w)->view);
  return uri != nullptr ? uri : "";
}

App Window::app() const {
  auto w = impl_.lock();
  return App(w ? w->app.lock() : nullptr);
}

void* Window::nativeWindow() const {
  auto w = impl_.lock();
  return w ? static_cast<void*>(w->window) : nullptr;
}

void* Window::nativeWebView() const {
  auto w = impl_.lock();
  return w ? static_cast<void*>(w->view) : nullptr;
}

}  // namespace kessimbar::desktop::framework
