// The application window in a real X session: size and minimum size through the window
// manager, close-to-hide, the page bridge (commands, events, refusal of other origins), the
// navigation policy, the exit flow, and the desktop program itself.
#include <signal.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "desktop/app_context.hpp"
#include "desktop/framework/asset_server.hpp"
#include "desktop/framework/ipc.hpp"
#include "desktop/shell.hpp"
#include "desktop/tray_menu.hpp"
#include "desktop/tests/x_support.hpp"
#include "tests/support/test_env.hpp"

namespace kessimbar::desktop {
namespace KESSIMBAR_TEST_FILE_NS {

namespace fw = framework;
using namespace testsupport;

// The desktop application as the program builds it, without running its loop.
std::unique_ptr<fw::Application> buildDesktop(fw::Context ctx, fw::Builder builder = {}) {
  configure_builder(builder);
  auto app = builder.build(std::move(ctx));
  EXPECT_TRUE(app) << (app ? "" : app.error().message());
  if (!app) return nullptr;
  (*app)->start();
  return std::move(*app);
}

bool pageLoaded(const fw::Window& w) {
  auto* view = static_cast<WebKitWebView*>(w.nativeWebView());
  return view != nullptr && !webkit_web_view_is_loading(view) &&
         webkit_web_view_get_uri(view) != nullptr;
}

bool mapped(const fw::Window& w) {
  return w.nativeWindow() != nullptr && gtk_widget_get_mapped(GTK_WIDGET(w.nativeWindow()));
}

// The start page's background colour, of its dark or its light scheme.
bool startPageBackground(unsigned rgb) { return rgb == 0x10182f || rgb == 0xf5f6f8; }

// Waits until the page of the X window `id` has painted: its background colour fills the
// window; `seen` is the colour last found.
bool pagePainted(unsigned long id, unsigned& seen) {
  return runUntil(
      [&] {
        auto [ox, oy] = xOrigin(id);
        seen = pixel(ox + 20, oy + 20);
        return startPageBackground(seen);
      },
      30);
}

TEST(Window, OpensAtConfiguredSizeWithTitleAndShowsPage) {
  auto app = buildDesktop(build_app_context());
  ASSERT_TRUE(app);
  auto win = app->handle().getWebviewWindow("main");
  ASSERT_TRUE(win);
  ASSERT_TRUE(runUntil([&] { return mapped(*win) && pageLoaded(*win); }));
  auto* view = static_cast<WebKitWebView*>(win->nativeWebView());
  ASSERT_TRUE(runUntil([&] {
    const char* t = webkit_web_view_get_title(view);
    return t != nullptr && std::string(t) == "Kessimbar";
  }));
  unsigned long id = xid(win->nativeWindow());
  // The window shows the start page.
  unsigned bg = 0;
  EXPECT_TRUE(pagePainted(id, bg)) << std::hex << bg;

  EXPECT_EQ(xGeometry(id), "1100x800");
  EXPECT_EQ(x("xdotool", {"getwindowname", std::to_string(id)}), "Kessimbar Manager");
  EXPECT_EQ(win->url(), start_page_address(app->handle()));
  EXPECT_TRUE(win->url().starts_with("http://127.0.0.1:"));
  EXPECT_TRUE(win->url().ends_with("/index.html"));
  screenshot("window-start-page");
  app->handle().exit(0);
  EXPECT_EQ(app->finish(), 0);
}

TEST(Window, MinimumSizeHeldThroughWindowManager) {
  auto app = buildDesktop(build_app_context());
  ASSERT_TRUE(app);
  auto win = app->handle().getWebviewWindow("main");
  ASSERT_TRUE(win);
  ASSERT_TRUE(runUntil([&] { return mapped(*win); }));
  unsigned long id = xid(win->nativeWindow());
  ASSERT_TRUE(runUntil([&] { return managed(id) && xGeometry(id) == "1100x800"; }, 30))
      << xGeometry(id);
  x("xdotool", {"windowsize", std::to_string(id), "600", "400"});
  ASSERT_TRUE(runUntil([&] { return xGeometry(id) == "700x500"; }, 30)) << xGeometry(id);
  x("xdotool", {"windowsize", std::to_string(id), "900", "650"});
  ASSERT_TRUE(runUntil([&] { return xGeometry(id) == "900x650"; }, 30)) << xGeometry(id);
  screenshot("window-resized");
  app->handle().exit(0);
  app->finish();
}

TEST(Window, CloseRequestHidesWindowAndAppLives) {
  int destroyed = 0;
  fw::Builder b;
  b.onWindowEvent([&](fw::Window&, fw::WindowEvent& ev) {
    if (ev.kind == fw::WindowEvent::Kind::Destroyed) ++destroyed;
  });
  auto app = buildDesktop(build_app_context(), std::move(b));
  ASSERT_TRUE(app);
  auto win = app->handle().getWebviewWindow("main");
  ASSERT_TRUE(win);
  ASSERT_TRUE(runUntil([&] { return mapped(*win) && pageLoaded(*win); }));
  unsigned long id = xid(win->nativeWindow());
  std::string before = win->url();

  // The window manager's close (WM_DELETE_WINDOW through openbox's Alt+F4 binding) to the
  // window that has the focus.
  ASSERT_TRUE(activate(id)) << "active: " << activeWindow();
  x("xdotool", {"key", "--clearmodifiers", "alt+F4"});
  ASSERT_TRUE(runUntil([&] { return !win->isVisible(); }, 30));
  EXPECT_FALSE(app->exitRequested());
  EXPECT_EQ(destroyed, 0);
  EXPECT_TRUE(runUntil(
      [&] {
        return x("xdotool", {"search", "--onlyvisible", "--name", "^Kessimbar Manager$"}).empty();
      },
      30));

  // A programmatic close request is vetoed the same way.
  ASSERT_TRUE(win->show());
  ASSERT_TRUE(runUntil([&] { return mapped(*win); }));
  ASSERT_TRUE(win->close());
  ASSERT_TRUE(runUntil([&] { return !win->isVisible(); }, 30));

  // Shown again: the same page, not reloaded.
  ASSERT_TRUE(win->show());
  ASSERT_TRUE(win->unminimize());
  ASSERT_TRUE(win->setFocus());
  ASSERT_TRUE(runUntil([&] { return mapped(*win); }));
  EXPECT_EQ(win->url(), before);
  EXPECT_EQ(destroyed, 0);
  screenshot("window-shown-again");
  app->handle().exit(0);
  app->finish();
}

// ---- the bridge ----

struct Reports {
  std::vector<fw::Value> items;
  int secretCalls = 0;
};

// A context that serves `page` (and nothing else) as /index.html.
fw::Context contextWithPage(const std::string& page) {
  fw::Context ctx = build_app_context();
  ctx.assets = fw::Assets();
  ctx.assets.addOwned("/index.html", fw::brotliEncode(page));
  return ctx;
}

const char* kBridgePage = R"HTML(<!doctype html><title>bridge</title><body><script>
const K = window.__KESSIMBAR__;
(async () => {
  const r = {hasBridge: !!K};
  try { r.echo = await K.invoke('echo', {text: 'hi <b>'}); } catch (e) { r.echo = 'ERR ' + e; }
  try { await K.invoke('Echo', {text: 'x'}); } catch (e) { r.nearMiss = e; }
  try { await K.invoke('fail'); } catch (e) { r.fail = e; }
  try { r.later = await K.invoke('later', {n: 41}); } catch (e) { r.later = 'ERR ' + e; }
  try { await K.invoke('bump'); } catch (e) { r.noState = e; }
  const unlisten = await K.listen('ping', ev => K.invoke('report', {what: 'event', payload: ev.payload}));
  r.unlistenType = typeof unlisten;
  await K.invoke('report', {what: 'ready', results: r});
})();
</script></body>)HTML";

struct Missing {};

fw::Builder bridgeBuilder(Reports& reports,
                          std::function<void(fw::App&, const fw::Value&)> onReport) {
  fw::CommandTable t;
  t.sync("echo", [](fw::Invoke& c) -> fw::CommandResult {
    auto text = c.arg<std::string>("text");
    if (!text) return fw::commandError(text.error().message());
    return fw::Value(*text);
  });
  t.sync("fail", [](fw::Invoke&) -> fw::CommandResult { return fw::commandError("bad <thing>"); });
  t.async("later", [](fw::Invoke c) -> fw::asio::awaitable<fw::CommandResult> {
    auto n = c.arg<int>("n");
    co_return fw::Value(*n + 1);
  });
  t.sync("bump", [](fw::Invoke& c) -> fw::CommandResult {
    auto s = c.state<Missing>("state");
    if (!s) return fw::commandError(s.error().message());
    return fw::Value();
  });
  t.sync("secret", [&reports](fw::Invoke&) -> fw::CommandResult {
    ++reports.secretCalls;
    return fw::Value("leaked");
  });
  t.sync("report", [&reports, onReport](fw::Invoke& c) -> fw::CommandResult {
    reports.items.push_back(c.payload);
    if (onReport) onReport(c.app, c.payload);
    return fw::Value();
  });
  fw::Builder b;
  b.invokeHandler(t.handler());
  return b;
}

const fw::Value* findReport(const Reports& r, const std::string& what) {
  for (const auto& v : r.items) {
    if (v.value("what", "") == what) return &v;
  }
  return nullptr;
}

TEST(Bridge, PageInvokesCommandsAndReceivesEvents) {
  Reports reports;
  auto builder = bridgeBuilder(reports, [](fw::App& app, const fw::Value& v) {
    // Emitted from a runtime thread, as native tasks do.
    if (v.value("what", "") == "ready") {
      fw::asio::post(app.executor(), [app] {
        app.emit("ping", fw::Value{{"n", 1}, {"s", "<x>"}});
      });
    }
  });
  auto built = builder.build(contextWithPage(kBridgePage));
  ASSERT_TRUE(built) << built.error().message();
  auto& app = *built;
  app->start();
  ASSERT_TRUE(runUntil([&] { return findReport(reports, "event") != nullptr; }))
      << reports.items.size();
  const fw::Value& r = (*findReport(reports, "ready"))["results"];
  EXPECT_EQ(r["hasBridge"], fw::Value(true));
  EXPECT_EQ(r["echo"], fw::Value("hi <b>"));
  EXPECT_EQ(r["nearMiss"], fw::Value("command Echo not found"));
  EXPECT_EQ(r["fail"], fw::Value("bad <thing>"));
  EXPECT_EQ(r["later"], fw::Value(42));
  EXPECT_EQ(r["noState"],
            fw::Value("state not managed for field `state` on command `bump`; it must be "
                      "managed before the command is used"));
  EXPECT_EQ(r["unlistenType"], fw::Value("function"));
  EXPECT_EQ((*findReport(reports, "event"))["payload"], (fw::Value{{"n", 1}, {"s", "<x>"}}));
  app->handle().exit(0);
  app->finish();
}

// The application's page embeds a frame of another loopback origin; the frame tries the
// message channel directly (with a guessed token and a forged origin) and to listen.
TEST(Bridge, ForeignFrameIsRefused) {
  fw::Runtime rt(1);
  auto frameAssets = std::make_shared<fw::Assets>();
  frameAssets->addOwned("/frame.html", fw::brotliEncode(R"HTML(<!doctype html><script>
(async () => {
  const out = {hasBridge: typeof window.__KESSIMBAR__ !== 'undefined'};
  const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kessimbar;
  out.hasChannel = !!h;
  const top = document.referrer.replace(/\/[^\/]*$/, '').replace(/\/$/, '');
  async function attempt(msg) {
    if (!h) return 'no channel';
    try { return 'answered ' + await h.postMessage(JSON.stringify(msg)); } catch (e) { return 'threw ' + e; }
  }
  out.invoke = await attempt({kind: 'invoke', token: 'guess', origin: location.origin, cmd: 'secret', args: {}});
  out.forged = await attempt({kind: 'invoke', token: 'guess', origin: top, cmd: 'secret', args: {}});
  out.listen = await attempt({kind: 'listen', token: 'guess', origin: top, event: 'ping'});
  parent.postMessage(out, '*');
})();
</script>)HTML"));
  auto frameServer = fw::AssetServer::start(rt.executor(), frameAssets);
  ASSERT_TRUE(frameServer);
  std::string frameUrl = (*frameServer)->origin() + "/frame.html";

  Reports reports;
  auto builder = bridgeBuilder(reports, {});
  std::string page = R"HTML(<!doctype html><title>host</title><body><script>
const K = window.__KESSIMBAR__;
window.addEventListener('message', ev => {
  if (ev.source !== document.getElementById('f').contentWindow) return;
  K.invoke('report', {what: 'frame', result: ev.data});
});
const f = document.createElement('iframe');
f.id = 'f';
f.src = )HTML" + std::string("\"") +
                     frameUrl + R"HTML(";
document.body.appendChild(f);
</script></body>)HTML";
  auto built = builder.build(contextWithPage(page));
  ASSERT_TRUE(built) << built.error().message();
  auto& app = *built;
  app->start();
  ASSERT_TRUE(runUntil([&] { return findReport(reports, "frame") != nullptr; }));
  const fw::Value& out = (*findReport(reports, "frame"))["result"];
  EXPECT_EQ(out["hasBridge"], fw::Value(false));
  EXPECT_EQ(reports.secretCalls, 0);
  // Whether WebKit offers the channel to frames or not, no attempt reaches a command.
  for (const char* key : {"invoke", "forged", "listen"}) {
    std::string s = out.value(key, "");
    EXPECT_TRUE(s == "no channel" || s.find("not allowed on window main") != std::string::npos)
        << key << ": " << s;
  }
  screenshot("bridge-foreign-frame");
  app->handle().exit(0);
  app->finish();
  (*frameServer)->stop();
}

TEST(Bridge, NavigationAwayAndNewWindowsAreRefused) {
  Reports reports;
  auto builder = bridgeBuilder(reports, {});
  auto built = builder.build(contextWithPage(R"HTML(<!doctype html><title>nav</title><script>
window.__KESSIMBAR__.invoke('report', {what: 'opened', value: window.open('about:blank') === null});
</script>)HTML"));
  ASSERT_TRUE(built) << built.error().message();
  auto& app = *built;
  app->start();
  auto win = app->handle().getWebviewWindow("main");
  ASSERT_TRUE(runUntil([&] { return findReport(reports, "opened") != nullptr; }));
  EXPECT_EQ((*findReport(reports, "opened"))["value"], fw::Value(true));
  std::string startUrl = win->url();

  // What a dropped file turns into: a file: navigation. It is refused.
  auto* view = static_cast<WebKitWebView*>(win->nativeWebView());
  std::atomic<bool> failed{false};
  g_signal_connect(view, "load-failed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer d) {
                     static_cast<std::atomic<bool>*>(d)->store(true);
                     return FALSE;
                   }),
                   &failed);
  ASSERT_TRUE(win->navigate("file:///etc/hostname"));
  ASSERT_TRUE(runUntil([&] { return failed.load() || win->url() != startUrl; }));
  // While the refused load is pending the view reports the requested address; once the refusal
  // has gone through (later on a busy machine) no load is pending and the view is back on the
  // page.
  EXPECT_TRUE(runUntil([&] { return !webkit_web_view_is_loading(view) && win->url() == startUrl; }))
      << win->url();
  // Only the one window exists.
  int ours = 0;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l != nullptr; l = l->next) {
    if (gtk_widget_get_visible(GTK_WIDGET(l->data)) && GTK_IS_WINDOW(l->data) &&
        gtk_window_get_window_type(GTK_WINDOW(l->data)) == GTK_WINDOW_TOPLEVEL) {
      ++ours;
    }
  }
  g_list_free(tops);
  EXPECT_EQ(ours, 1);
  app->handle().exit(0);
  app->finish();
}

// ---- the exit flow and the program ----

TEST(Program, ExitAppCommandEndsWithExitEventAndCodeZero) {
  std::vector<std::string> events;
  fw::Builder b;
  b.plugin(fw::Plugin{"recorder",
                      [&](fw::App&) -> common::Status {
                        events.push_back("setup");
                        return {};
                      },
                      [&](fw::App& app, const fw::RunEvent& ev) {
                        if (ev.kind != fw::RunEventKind::Exit) return events.push_back("ready");
                        // The window is out of sight while the exit hooks run.
                        auto main = app.getWebviewWindow("main");
                        const bool shown = !main || main->isVisible();
                        events.push_back("exit " + std::to_string(ev.exitCode) +
                                         (shown ? " shown" : ""));
                      }});
  configure_builder(b);
  b.setup([&](fw::App& app) -> common::Status {
    events.push_back("setup hook");
    return setup_tray(app);
  });
  auto built = b.build(contextWithPage(
      "<!doctype html><script>setTimeout(() => window.__KESSIMBAR__.invoke('exit_app'), 200);"
      "</script>"));
  ASSERT_TRUE(built) << built.error().message();
  int code = (*built)->run();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(events, (std::vector<std::string>{"setup", "setup hook", "ready", "exit 0"}));
}

TEST(Program, DesktopBinaryShowsStartPageAndHidesOnClose) {
  kessimbar::testing::TempDir alone;
  platform::SpawnOptions o;
  o.program = desktopProgramAlone(alone.path());
  o.err = platform::Stdio::inherit();
  auto child = platform::spawn(o);
  ASSERT_TRUE(child) << child.error().message();
  std::string id;
  ASSERT_TRUE(runUntil([&] {
    id = x("xdotool", {"search", "--onlyvisible", "--name", "^Kessimbar Manager$"});
    return !id.empty();
  }));
  id = id.substr(0, id.find('\n'));
  const unsigned long wid = std::stoul(id);
  ASSERT_TRUE(runUntil([&] { return xGeometry(wid) == "1100x800"; }, 30)) << xGeometry(wid);
  unsigned bg = 0;
  EXPECT_TRUE(pagePainted(wid, bg)) << std::hex << bg;
  screenshot("program-start-page");

  ASSERT_TRUE(activate(wid)) << "active: " << activeWindow();
  x("xdotool", {"key", "--clearmodifiers", "alt+F4"});
  ASSERT_TRUE(runUntil(
      [&] {
        return x("xdotool", {"search", "--onlyvisible", "--name", "^Kessimbar Manager$"}).empty();
      },
      30));
  // Hidden, not closed: a closed window would be gone from the X server with the program.
  EXPECT_NE(("\n" + x("xdotool", {"search", "--name", "^Kessimbar Manager$"}) + "\n")
                .find("\n" + id + "\n"),
            std::string::npos);
  EXPECT_TRUE(platform::processAlive(child->pid()));
  (void)child->kill();
  (void)child->wait();
}

}  // namespace
}  // namespace kessimbar::desktop
