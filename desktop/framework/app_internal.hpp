// Internal state of the application behind App handles, and of its windows. Framework use only.
#pragma once

#include <atomic>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "desktop/framework/app.hpp"
#include "desktop/framework/asset_server.hpp"
#include "desktop/framework/ipc.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace kessimbar::desktop::framework::detail {

inline constexpr const char* kMessageHandlerName = "kessimbar";

struct TrayImpl;

struct WindowImpl {
  std::string label;
  WindowConfig config;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::weak_ptr<AppShared> app;
  std::set<std::string> listenedEvents;  // events the current page subscribed to
};

struct AppShared {
  std::shared_ptr<const Context> context;
  StateStore state;
  std::unique_ptr<Runtime> runtime;
  std::unique_ptr<AssetServer> assetServer;
  std::string assetOrigin;
  std::string bridgeToken;

  // Main thread only.
  std::vector<Plugin> plugins;
  InvokeHandler invokeHandler;
  SetupHook setupHook;
  std::vector<WindowEventListener> windowListeners;
  std::vector<int> exitSignals;
  std::vector<unsigned> signalSources;  // GLib sources of exitSignals while the run lasts
  std::map<std::string, std::shared_ptr<WindowImpl>, std::less<>> windows;
  std::vector<std::shared_ptr<void>> keepAlive;  // objects of the run
  std::map<std::string, std::shared_ptr<TrayImpl>, std::less<>> trays;
  std::exception_ptr panic;

  // Sees every emitted event on the emitting thread (tests).
  std::mutex emitObserverMu;
  App::EmitObserver emitObserver;

  std::atomic<bool> exitRequested{false};
  std::atomic<bool> loopEnded{false};
  std::atomic<int> exitCode{0};

  ~AppShared();
};

// webview.cpp
common::Result<std::shared_ptr<WindowImpl>> createWindow(const std::shared_ptr<AppShared>& app,
                                                         const WindowConfig& config);
void destroyWindow(WindowImpl& w);
void emitToWindows(AppShared& app, const std::string& event, const Value& payload);

}  // namespace kessimbar::desktop::framework::detail
