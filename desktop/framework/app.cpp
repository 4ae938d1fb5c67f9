#include "desktop/framework/app.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "common/crypto.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "desktop/framework/app_internal.hpp"
#include "platform/folders.hpp"

namespace kessimbar::desktop::framework {

namespace detail {
AppShared::~AppShared() {
  if (assetServer) assetServer->stop();
  assetServer.reset();
  if (runtime) runtime->stop();
  // Managed values may hold sockets, timers and strands of the runtime: they go first.
  state.clear();
}
}  // namespace detail

// ---- App ----

App App::create(Context context, unsigned runtimeThreads) {
  auto shared = std::make_shared<detail::AppShared>();
  shared->context = std::make_shared<const Context>(std::move(context));
  shared->runtime = std::make_unique<Runtime>(runtimeThreads == 0 ? 2 : runtimeThreads);
  auto token = common::randomBytes(32);
  if (!token) {
    // Without its token the page bridge cannot tell the start page from anything else.
    std::fprintf(stderr, "fatal: bridge token: %s\n", token.error().message().c_str());
    std::abort();
  }
  shared->bridgeToken = common::hexEncode(*token);
  return App(std::move(shared));
}

const Context& App::context() const { return *shared_->context; }
const Config& App::config() const { return shared_->context->config; }
StateStore& App::store() const { return shared_->state; }

void App::throwStateMissing(const std::string& type) {
  throw std::logic_error(fmt::format("state() called before manage() for given type `{}`", type));
}

asio::any_io_executor App::executor() const { return shared_->runtime->executor(); }
std::vector<asio::any_io_executor> App::workers() const { return shared_->runtime->workers(); }

void App::runOnMainThread(std::function<void()> fn) const { postToMain(std::move(fn)); }

void App::setEmitObserver(EmitObserver observer) const {
  std::lock_guard lock(shared_->emitObserverMu);
  shared_->emitObserver = std::move(observer);
}

void App::emit(std::string event, common::json::Value payload) const {
  {
    std::lock_guard lock(shared_->emitObserverMu);
    if (shared_->emitObserver) shared_->emitObserver(event, payload);
  }
  std::weak_ptr<detail::AppShared> weak = shared_;
  postToMain([weak, event = std::move(event), payload = std::move(payload)] {
    if (auto s = weak.lock()) detail::emitToWindows(*s, event, payload);
  });
}

void App::exit(int code) const {
  if (shared_->loopEnded.load()) {
    common::log::print("failed to exit: the event loop has already ended");
    return;
  }
  bool expected = false;
  if (shared_->exitRequested.compare_exchange_strong(expected, true)) {
    shared_->exitCode.store(code);
  }
  g_main_context_wakeup(nullptr);
}

bool App::exitRequested() const { return shared_->exitRequested.load(); }

std::optional<Window> App::getWebviewWindow(std::string_view label) const {
  auto it = shared_->windows.find(label);
  if (it == shared_->windows.end()) return std::nullopt;
  return Window(it->first, it->second);
}

std::vector<Window> App::webviewWindows() const {
  std::vector<Window> out;
  for (const auto& [label, impl] : shared_->windows) out.push_back(Window(label, impl));
  return out;
}

common::Result<std::string> App::appDataDir() const {
  auto base = platform::roamingAppDataDir();
  if (!base) return common::failWrap("unknown path", base.error());
  return common::pathJoin({*base, config().identifier});
}

std::string App::assetOrigin() const { return shared_->assetOrigin; }

std::string App::assetUrl(std::string_view path) const {
  std::string p(path);
  if (p.empty() || p[0] != '/') p.insert(p.begin(), '/');
  return shared_->assetOrigin + p;
}

// ---- Builder ----

Builder& Builder::plugin(Plugin p) {
  plugins_.push_back(std::move(p));
  return *this;
}
Builder& Builder::invokeHandler(InvokeHandler handler) {
  invoke_ = std::move(handler);
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}
Builder& Builder::onWindowEvent(WindowEventListener listener) {
  windowListeners_.push_back(std::move(listener));
  return *this;
}
Builder& Builder::runtimeThreads(unsigned n) {
  threads_ = n;
  return *this;
}
Builder& Builder::exitOnSignals(std::vector<int> signals) {
  exitSignals_ = std::move(signals);
  return *this;
}

common::Result<std::unique_ptr<Application>> Builder::build(Context context) {
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    return common::failf("failed to initialize gtk: cannot open display: {}",
                         display != nullptr ? display : "");
  }
  markMainThread();
  unsigned threads = threads_;
  if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
  App app = App::create(std::move(context), threads);
  auto shared = app.shared();
  shared->plugins = std::move(plugins_);
  shared->invokeHandler = std::move(invoke_);
  shared->setupHook = std::move(setup_);
  shared->windowListeners = std::move(windowListeners_);
  shared->exitSignals = std::move(exitSignals_);

  std::shared_ptr<const Assets> assets(shared->context, &shared->context->assets);
  auto server = AssetServer::start(shared->runtime->executor(), assets);
  if (!server) return common::failWrap("asset server", server.error());
  shared->assetOrigin = (*server)->origin();
  shared->assetServer = std::move(*server);

  for (const Plugin& p : shared->plugins) {
    if (!p.setup) continue;
    auto st = p.setup(app);
    if (!st) return common::failWrap(fmt::format("plugin {}", p.name), st.error());
  }

  for (const WindowConfig& wc : shared->context->config.windows) {
    auto w = detail::createWindow(shared, wc);
    if (!w) return common::failWrap(fmt::format("window {}", wc.label), w.error());
    shared->windows[wc.label] = *w;
  }
  return std::make_unique<Application>(shared);
}

// ---- Application ----

namespace {

// The exit signals' sources: each asks for exit code 0 on the main loop.
void watchExitSignals(const std::shared_ptr<detail::AppShared>& shared) {
  for (int sig : shared->exitSignals) {
    auto* weak = new std::weak_ptr<detail::AppShared>(shared);
    const unsigned id = g_unix_signal_add_full(
        G_PRIORITY_DEFAULT, sig,
        +[](gpointer data) -> gboolean {
          if (auto s = static_cast<std::weak_ptr<detail::AppShared>*>(data)->lock()) {
            App(s).exit(0);
          }
          return G_SOURCE_CONTINUE;
        },
        weak, +[](gpointer data) { delete static_cast<std::weak_ptr<detail::AppShared>*>(data); });
    if (id != 0) shared->signalSources.push_back(id);
  }
}

void unwatchExitSignals(detail::AppShared& shared) {
  for (unsigned id : shared.signalSources) g_source_remove(id);
  shared.signalSources.clear();
}

}  // namespace

Application::Application(std::shared_ptr<detail::AppShared> shared) : shared_(std::move(shared)) {}

Application::~Application() {
  if (started_ && !finished_) {
    setPanicHandler(nullptr);
  }
  unwatchExitSignals(*shared_);
  for (auto& [label, w] : shared_->windows) detail::destroyWindow(*w);
  shared_->windows.clear();
  shared_->keepAlive.clear();
  shared_->trays.clear();
}

void Application::start() {
  if (started_) return;
  started_ = true;
  watchExitSignals(shared_);
  std::weak_ptr<detail::AppShared> weak = shared_;
  setPanicHandler([weak](std::exception_ptr e) {
    auto s = weak.lock();
    if (!s) std::rethrow_exception(e);
    if (!s->panic) s->panic = e;
    s->exitRequested.store(true);
    g_main_context_wakeup(nullptr);
  });
  // The setup hook runs once the loop turns; its error aborts the run like an escaping panic.
  postToMain([weak, this] {
    auto s = weak.lock();
    if (!s) return;
    App app(s);
    if (s->setupHook) {
      auto st = s->setupHook(app);
      if (!st) throw std::runtime_error(fmt::format("setup hook failed: {}", st.error().message()));
    }
    RunEvent ready{RunEventKind::Ready, 0};
    for (const Plugin& p : s->plugins) {
      if (p.onRunEvent) p.onRunEvent(app, ready);
    }
    if (onEvent_) onEvent_(app, ready);
  });
}

void Application::iterate(bool mayBlock) { g_main_context_iteration(nullptr, mayBlock); }

bool Application::exitRequested() const { return shared_->exitRequested.load(); }

int Application::finish() {
  if (finished_) return shared_->exitCode.load();
  finished_ = true;
  shared_->loopEnded.store(true);
  unwatchExitSignals(*shared_);
  setPanicHandler(nullptr);
  if (shared_->panic) {
    std::exception_ptr e = shared_->panic;
    shared_->panic = nullptr;
    std::rethrow_exception(e);
  }
  // Out of sight before the exit hooks run: a hook may take its time (the companion link waits
  // for its companion to end), and no window that no longer answers stays on the screen.
  for (auto& [label, w] : shared_->windows) {
    if (w->window != nullptr) gtk_widget_hide(w->window);
  }
  if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
  App app(shared_);
  RunEvent exitEvent{RunEventKind::Exit, shared_->exitCode.load()};
  for (const Plugin& p : shared_->plugins) {
    if (p.onRunEvent) p.onRunEvent(app, exitEvent);
  }
  if (onEvent_) onEvent_(app, exitEvent);
  for (auto& [label, w] : shared_->windows) detail::destroyWindow(*w);
  shared_->windows.clear();
  shared_->keepAlive.clear();
  shared_->trays.clear();
  if (shared_->assetServer) shared_->assetServer->stop();
  shared_->runtime->stop();
  // Let GTK process the destruction of the windows.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  return shared_->exitCode.load();
}

int Application::run(RunEventCallback onEvent) {
  onEvent_ = std::move(onEvent);
  start();
  while (!exitRequested()) iterate(true);
  return finish();
}

}  // namespace kessimbar::desktop::framework
