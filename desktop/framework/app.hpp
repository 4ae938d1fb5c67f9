// The application framework: a builder that assembles plugins, commands, hooks and window
// listeners; the application handle (App) that commands, tasks and hooks share; windows;
// run events and the exit flow.
//
//   Builder b;
//   b.plugin(myPlugin).invokeHandler(dispatch).setup(setupHook).onWindowEvent(listener);
//   auto app = b.build(std::move(context));   // main thread: GTK, plugins' setup, windows
//   return app->run();                         // main loop until App::exit(code)
//
// Threads: build(), run() and every hook, window listener and synchronous command run on the
// main thread (the one that called build()); GTK and WebKit are used there only. App is a
// cheap handle that may be copied to any thread: emit(), exit() and runOnMainThread() post to
// the main thread and never wait on it. Asynchronous work runs on the App's Runtime.
//
// Order of a run: build() creates the application, runs each plugin's setup in registration
// order, starts the asset server and creates the configured windows; run() runs the setup hook
// once when the main loop has started (its error aborts the run as a panic), then the loop;
// App::exit(code) (or a signal given to exitOnSignals) ends the loop, the windows are hidden, the
// Exit run event goes to each plugin's run-event hook and to run()'s callback, the windows and
// the runtime are torn down and run() returns the code.
// An exception that escapes a main-thread callback ends the loop and is rethrown by run()
// (the process entry point turns it into exit code 101).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/error.hpp"
#include "common/json.hpp"
#include "desktop/framework/config.hpp"
#include "desktop/framework/runtime.hpp"
#include "desktop/framework/state.hpp"

namespace kessimbar::desktop::framework {

class App;
class Window;
struct Invoke;
class TrayIcon;

namespace detail {
struct AppShared;
struct WindowImpl;
}  // namespace detail

enum class RunEventKind { Ready, Exit };
struct RunEvent {
  RunEventKind kind;
  int exitCode = 0;  // for Exit
};

struct WindowEvent {
  enum class Kind { CloseRequested, Destroyed, Focused, Unfocused };
  explicit WindowEvent(Kind k) : kind(k) {}
  Kind kind;
  // CloseRequested: a listener may veto the close.
  void preventClose() { closePrevented_ = true; }
  bool closePrevented() const { return closePrevented_; }

 private:
  bool closePrevented_ = false;
};

// The invoke handler: called on the main thread for every permitted command call of a page.
// It returns whether it handled the call; an unhandled call is rejected with
// "command <name> not found".
using InvokeHandler = std::function<bool(Invoke&)>;
using SetupHook = std::function<common::Status(App&)>;
using WindowEventListener = std::function<void(Window&, WindowEvent&)>;
using RunEventCallback = std::function<void(App&, const RunEvent&)>;

struct Plugin {
  std::string name;
  SetupHook setup;              // at build time, on the main thread; an error fails build()
  RunEventCallback onRunEvent;  // every run event
};

// A window of the application. A handle: it may outlive its window, then every call fails
// with "window not found". Main thread only.
class Window {
 public:
  const std::string& label() const { return label_; }
  common::Status show() const;
  common::Status hide() const;
  common::Status unminimize() const;
  common::Status setFocus() const;
  common::Status navigate(std::string_view url) const;
  common::Status close() const;  // a close request, as the window manager's close button
  bool isVisible() const;
  std::string url() const;  // the address of the page in the main frame
  App app() const;
  // The native window (GtkWindow*) and view (WebKitWebView*), nullptr when gone.
  void* nativeWindow() const;
  void* nativeWebView() const;

 private:
  friend struct detail::AppShared;
  friend class App;
  Window(std::string label, std::weak_ptr<detail::WindowImpl> impl)
      : label_(std::move(label)), impl_(std::move(impl)) {}
  std::string label_;
  std::weak_ptr<detail::WindowImpl> impl_;
};

class App {
 public:
  // A handle without windows or asset server: what build() starts from, and what unit tests
  // of commands use. `runtimeThreads` worker threads serve the runtime.
  static App create(Context context, unsigned runtimeThreads = 2);

  const Context& context() const;
  const Config& config() const;

  // Managed state (see state.hpp). manage() returns false when a value of the type exists.
  template <class T>
  bool manage(T value) const {
    return store().manage<T>(std::make_shared<T>(std::move(value)));
  }
  template <class T>
  bool manageShared(std::shared_ptr<T> value) const {
    return store().manage<T>(std::move(value));
  }
  template <class T>
  std::shared_ptr<T> tryState() const {
    return store().get<T>();
  }
  // The managed value; a missing one is a programming error: throws std::logic_error
  // "state() called before manage() for given type `<type>`".
  template <class T>
  std::shared_ptr<T> state() const {
    auto v = store().get<T>();
    if (!v) throwStateMissing(typeName<T>());
    return v;
  }

  // The asynchronous runtime.
  asio::any_io_executor executor() const;
  // Every runtime worker's executor, each served by one thread.
  std::vector<asio::any_io_executor> workers() const;
  template <class Awaitable>
  void spawn(Awaitable&& task) const {
    asio::co_spawn(executor(), std::forward<Awaitable>(task), asio::detached);
  }

  // Queues fn on the main thread.
  void runOnMainThread(std::function<void()> fn) const;

  // Emits a page event to every window whose page subscribed to it (delivered on the main
  // thread; only pages the capabilities allow to listen receive it).
  void emit(std::string event, common::json::Value payload) const;
  // An observer that sees every emitted event and payload on the emitting thread, before
  // delivery (for tests of code without windows); an empty function removes it.
  using EmitObserver = std::function<void(const std::string&, const common::json::Value&)>;
  void setEmitObserver(EmitObserver observer) const;

  // Asks the main loop to end with this exit code. Any thread. After the loop has ended it
  // only logs "failed to exit: ...".
  void exit(int code) const;
  bool exitRequested() const;

  // The window with that label (main thread).
  std::optional<Window> getWebviewWindow(std::string_view label) const;
  std::vector<Window> webviewWindows() const;

  // The application data folder: the roaming application-data folder joined with the
  // identifier. Errors: "unknown path: <cause>" when the roaming folder cannot be determined.
  common::Result<std::string> appDataDir() const;

  // "http://127.0.0.1:<port>" of the asset server ("" before build() started it), and the
  // address of an asset path under it ("/index.html" -> "http://127.0.0.1:<port>/index.html").
  std::string assetOrigin() const;
  std::string assetUrl(std::string_view path) const;

  std::shared_ptr<detail::AppShared> shared() const { return shared_; }
  explicit App(std::shared_ptr<detail::AppShared> shared) : shared_(std::move(shared)) {}

 private:
  StateStore& store() const;
  [[noreturn]] static void throwStateMissing(const std::string& type);
  std::shared_ptr<detail::AppShared> shared_;
};

class Application;

class Builder {
 public:
  Builder& plugin(Plugin p);
  Builder& invokeHandler(InvokeHandler handler);
  Builder& setup(SetupHook hook);
  Builder& onWindowEvent(WindowEventListener listener);
  Builder& runtimeThreads(unsigned n);
  // Each of these signals (SIGHUP, SIGINT, SIGTERM, SIGUSR1, SIGUSR2 or SIGWINCH) ends the run
  // as App::exit(0) does, through the Exit run event, while the run lasts; the signal is
  // taken on the main loop, never in a handler.
  Builder& exitOnSignals(std::vector<int> signals);
  // Builds the application on the calling thread, which becomes the main thread. Errors:
  // "failed to initialize gtk: ...", "plugin <name>: ...", "asset server: ...",
  // "window <label>: ...".
  common::Result<std::unique_ptr<Application>> build(Context context);

 private:
  std::vector<Plugin> plugins_;
  InvokeHandler invoke_;
  SetupHook setup_;
  std::vector<WindowEventListener> windowListeners_;
  std::vector<int> exitSignals_;
  unsigned threads_ = 0;
};

class Application {
 public:
  ~Application();
  App handle() const { return App(shared_); }

  // start(), iterations until exit, finish(); rethrows an exception that escaped a callback.
  int run(RunEventCallback onEvent = {});

  // The pieces of run(), for tests that drive the loop themselves.
  void start();
  void iterate(bool mayBlock);
  bool exitRequested() const;
  int finish();

  explicit Application(std::shared_ptr<detail::AppShared> shared);

 private:
  std::shared_ptr<detail::AppShared> shared_;
  RunEventCallback onEvent_;
  bool started_ = false, finished_ = false;
};

}  // namespace kessimbar::desktop::framework
