// The start page in the real window with the real companion-link plugin: booting the fake
// companion into the frame, the handoff and the daemon proxy's lost upstream, close-to-hide
// and showing again without a reload, the error with "Try again", and the commands as the page
// sees them.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <cstdlib>
#include <filesystem>

#include "common/files.hpp"
#include "desktop/app_context.hpp"
#include "desktop/link/link_harness.hpp"
#include "desktop/link/plugin.hpp"
#include "desktop/shell.hpp"
#include "desktop/tests/page_support.hpp"
#include "desktop/tests/started_desktop.hpp"
#include "desktop/tray_menu.hpp"
#include "platform/folders.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/test_env.hpp"

namespace kessimbar::desktop {
namespace KESSIMBAR_TEST_FILE_NS {

namespace fw = framework;
using namespace testsupport;
using common::json::Value;

const char* kSurfaceSrc = "document.getElementById('surface').src";

bool showingFrame(const fw::Window& w) {
  auto v = pageEval(w,
                    "const s = document.getElementById('surface');"
                    "return !s.hidden && document.getElementById('boot').hidden && s.src !== '';",
                    10);
  return v && *v == Value(true);
}

bool showingError(const fw::Window& w) {
  auto v = pageEval(w,
                    "return document.getElementById('surface').hidden &&"
                    " !document.getElementById('retry').hidden &&"
                    " document.getElementById('spinner').hidden;",
                    10);
  return v && *v == Value(true);
}

std::string slurp(const std::string& path) {
  auto r = common::readFile(path);
  return r ? *r : std::string();
}

// A loopback port that nothing listens on (a daemon that is not there).
int unusedPort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

std::string eventLine(const std::string& event, const std::string& url) {
  return common::json::compact(
      Value{{"event", event}, {"fingerprint", std::string(64, 'a')}, {"url", url}});
}

struct FakeCompanion {
  kessimbar::testing::TempDir dir;
  std::string config = dir / "config.json";
  kessimbar::testing::ScopedEnv path{
      "PATH", kessimbar::testing::fixturePath("fake-companion") + ":/usr/local/bin:/usr/bin:/bin"};
  kessimbar::testing::ScopedEnv env{"FAKE_COMPANION_CONFIG", config};

  FakeCompanion() { configure(Value::object()); }
  void configure(Value v) {
    v["recordDir"] = dir.path();
    kessimbar::testing::writeText(config, common::json::compact(v));
  }
  std::string requests() { return slurp(dir / "requests.log"); }
};

TEST(StartPage, BootsTheCompanionFollowsTheHandoffAndFallsBack) {
  FakeCompanion fake;
  auto app = startDesktop(true);
  ASSERT_TRUE(app);
  auto win = app->handle().getWebviewWindow("main");
  ASSERT_TRUE(win);
  ASSERT_TRUE(runUntil([&] { return showingFrame(*win); })) << pageText(*win, "document.body.innerText");
  EXPECT_EQ(pageText(*win, "document.title"), "Kessimbar Manager");
  const std::string home = pageText(*win, kSurfaceSrc);
  ASSERT_TRUE(home.starts_with("http://127.0.0.1:") && home.ends_with("/")) << home;
  // The frame went through the companion proxy to the companion.
  ASSERT_TRUE(runUntil([&] { return fake.requests().find("GET / HTTP/1.1") != std::string::npos; }));
  EXPECT_NE(fake.requests().find("Bearer "), std::string::npos);
  screenshot("start-page-companion");
  ASSERT_TRUE(pageEval(*win, "window.__notReloaded = true; return true;"));

  // The companion reports a daemon (on its next status answer): the frame re-enters the
  // companion's page with the daemon proxy's address.
  const int daemonPort = unusedPort();
  const std::string daemonUrl = "https://127.0.0.1:" + std::to_string(daemonPort);
  fake.configure(Value{{"statusLines", {eventLine("route", daemonUrl), eventLine("handoff", daemonUrl)}}});
  auto status = link::testsupport::httpGet(home.substr(0, home.size() - 1), "/api/status");
  ASSERT_TRUE(status && status->first == 200);
  fake.configure(Value::object());
  std::string src;
  ASSERT_TRUE(runUntil([&] {
    src = pageText(*win, kSurfaceSrc);
    return src.starts_with(home + "?console=http%3A%2F%2F127.0.0.1%3A");
  })) << src;
  const std::string daemonProxy =
      pageText(*win, "new URL(" + std::string(kSurfaceSrc) + ").searchParams.get('console')");
  ASSERT_TRUE(daemonProxy.starts_with("http://127.0.0.1:")) << daemonProxy;
  ASSERT_TRUE(runUntil([&] { return fake.requests().find("GET /?console=http%3A%2F%2F") != std::string::npos; }));
  screenshot("start-page-handoff");

  // The daemon is not there: a request through the daemon proxy finds its upstream down, and
  // the frame returns to the companion's page alone.
  (void)link::testsupport::httpGet(daemonProxy, "/api/info");
  ASSERT_TRUE(runUntil([&] { return pageText(*win, kSurfaceSrc) == home; })) << pageText(*win, kSurfaceSrc);

  // Closing hides the window; Open shows the same page, not reloaded.
  ASSERT_TRUE(win->close());
  ASSERT_TRUE(runUntil([&] { return !win->isVisible(); }));
  EXPECT_FALSE(app->exitRequested());
  show_main_window(app->handle());
  ASSERT_TRUE(runUntil([&] { return win->isVisible(); }));
  EXPECT_EQ(pageText(*win, "window.__notReloaded"), "true");
  EXPECT_EQ(pageText(*win, kSurfaceSrc), home);
  screenshot("start-page-shown-again");

  // Quit: the plugin's exit notice reaches the companion.
  app->handle().exit(0);
  EXPECT_EQ(app->finish(), 0);
  EXPECT_NE(fake.requests().find("POST /companion/app-closing"), std::string::npos);
}

TEST(StartPage, NoCompanionShowsTheCandidatesThenTryAgainBoots) {
  kessimbar::testing::TempDir empty;
  std::optional<kessimbar::testing::ScopedEnv> path;
  path.emplace("PATH", empty.path() + ":/usr/local/bin:/usr/bin:/bin");
  auto app = startDesktop(true);
  ASSERT_TRUE(app);
  auto win = app->handle().getWebviewWindow("main");
  ASSERT_TRUE(win);
  ASSERT_TRUE(runUntil([&] { return showingError(*win); })) << pageText(*win, "document.body.innerText");
  // The places as they were tried: beside this program, the user's ~/.local/bin, the system
  // install folder, PATH.
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(pageText(*win, "document.getElementById('msg').textContent"),
            "no companion executable found for Kessimbar Manager \u2014 reinstall it (tried: " +
                platform::executableDir() + "/kessimbar-manager, " + home +
                "/.local/bin/kessimbar-manager, /opt/kessimbar/manager/kessimbar-manager, "
                "kessimbar-manager on PATH)");
  EXPECT_EQ(pageText(*win, "document.getElementById('retry').textContent"), "Try again");
  screenshot("start-page-no-companion");

  // The manager appears on PATH; a click on "Try again" boots it.
  path.reset();
  FakeCompanion fake;
  unsigned long id = xid(win->nativeWindow());
  ASSERT_TRUE(activate(id));
  auto rect = pageEval(*win,
                       "const r = document.getElementById('retry').getBoundingClientRect();"
                       "return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)];");
  ASSERT_TRUE(rect && rect->is_array());
  auto [ox, oy] = xOrigin(id);
  ASSERT_TRUE(pointerTo(ox + (*rect)[0].get<int>(), oy + (*rect)[1].get<int>()));
  x("xdotool", {"click", "1"});
  ASSERT_TRUE(runUntil([&] { return showingFrame(*win); })) << pageText(*win, "document.body.innerText");
  EXPECT_TRUE(pageText(*win, kSurfaceSrc).starts_with("http://127.0.0.1:"));
  screenshot("start-page-after-retry");
  app->handle().exit(0);
  EXPECT_EQ(app->finish(), 0);
}

// Without the plugin nothing is managed: the page shows the framework's text for the missing
// state. The page's view of the command names, then exit_app.
TEST(StartPage, CommandsAsThePageSeesThem) {
  auto app = startDesktop(false);
  ASSERT_TRUE(app);
  auto win = app->handle().getWebviewWindow("main");
  ASSERT_TRUE(win);
  ASSERT_TRUE(runUntil([&] { return showingError(*win); }));
  EXPECT_EQ(pageText(*win, "document.getElementById('msg').textContent"),
            "state not managed for field `state` on command `start_companion_surface`; it must be "
            "managed before the command is used");
  EXPECT_EQ(pageText(*win, "document.title"), "Kessimbar");
  screenshot("start-page-no-state");

  auto calls = pageEval(*win, R"JS(
    const out = {};
    for (const name of ['companion_info', 'app_identity', 'Companion_info', 'app_identity ',
                        'exit_App', 'start_companion_surface\t']) {
      try { out[name] = {ok: await window.__KESSIMBAR__.invoke(name)}; }
      catch (e) { out[name] = {err: e}; }
    }
    return out;)JS");
  ASSERT_TRUE(calls);
  EXPECT_EQ((*calls)["companion_info"], (Value{{"ok", nullptr}}));
  EXPECT_EQ((*calls)["app_identity"], (Value{{"ok", nullptr}}));
  for (const char* name : {"Companion_info", "app_identity ", "exit_App", "start_companion_surface\t"}) {
    EXPECT_EQ((*calls)[name], (Value{{"err", std::string("command ") + name + " not found"}}));
  }
  EXPECT_FALSE(app->exitRequested());
  (void)pageEval(*win, "window.__KESSIMBAR__.invoke('exit_app'); return true;");
  ASSERT_TRUE(runUntil([&] { return app->exitRequested(); }));
  EXPECT_EQ(app->finish(), 0);
}

}  // namespace
}  // namespace kessimbar::desktop
