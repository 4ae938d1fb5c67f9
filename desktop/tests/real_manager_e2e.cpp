// End to end with the real manager, as a new user meets it: the desktop started from the build
// tree finds the manager that the build lays out beside it (this test program lies there too,
// so the desktop it builds in-process finds it the same way; nothing is put on PATH), with
// private folders (x_session.sh) and, for this suite, the whole X session in a network
// namespace of its own with only "lo" up. The window shows the companion's page through the
// companion proxy; "Start the daemon" in that page brings the daemon up and a daemon proxy in
// front of it; the tray's Stop stops it while the window and the companion live on; Quit ends
// the application with 0 and the companion with it. The built desktop program, ended from
// outside by SIGTERM, Ctrl+C or SIGKILL, ends its companion too, and with it a daemon that the
// companion started in "with-manager" mode, also one that is still starting when the desktop
// quits. Installed with `cmake --install`, the two programs find each other and the bundle, and
// the uninstall script removes what was installed.
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "desktop/app_context.hpp"
#include "desktop/link/link_harness.hpp"
#include "desktop/link/plugin.hpp"
#include "desktop/link/state.hpp"
#include "desktop/shell.hpp"
#include "desktop/tests/page_support.hpp"
#include "desktop/tests/tray_support.hpp"
#include "platform/host_lock.hpp"
#include "tests/support/test_env.hpp"

namespace kessimbar::desktop {
namespace KESSIMBAR_TEST_FILE_NS {

namespace fw = framework;
using namespace testsupport;
using common::json::Value;

// Whether anything accepts connections on a loopback port.
bool listening(int port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
  return !ec;
}

bool apiPortsSilent() { return !listening(41250) && !listening(43800) && !listening(46900); }

// Where the build lays the manager out beside the desktop program (and this test program).
const std::string kManagerBeside = common::pathDir(KESSIMBAR_DESKTOP_BIN) + "/kessimbar-manager";

// The run mode that the companions of this case read.
void runMode(const std::string& mode) {
  const char* root = std::getenv("KESSIMBAR_INSTANCES_ROOT");
  ASSERT_NE(root, nullptr);
  std::filesystem::create_directories(root);
  kessimbar::testing::writeText(std::string(root) + "/manager-config.json",
                                "{\n  \"runMode\": \"" + mode + "\"\n}\n");
}

bool gone(int pid, std::chrono::seconds within) {
  return testing::eventually([&] { return !platform::processAlive(pid); }, within,
                             std::chrono::milliseconds(20));
}

// A built (or installed) desktop program, started as a person starts it from a terminal: no
// argument, our environment, a process group of its own that it leads.
std::optional<platform::Child> startProgram(const std::string& program) {
  platform::SpawnOptions o;
  o.program = program;
  o.err = platform::Stdio::inherit();
  o.newProcessGroup = true;
  auto child = platform::spawn(o);
  EXPECT_TRUE(child) << child.error().message();
  return child ? std::optional<platform::Child>(std::move(*child)) : std::nullopt;
}

// Runs a tool to its end; its combined output, or a test failure and "".
std::string runToEnd(const std::string& program, const std::vector<std::string>& args) {
  platform::SpawnOptions o;
  o.program = program;
  o.args = args;
  auto run = platform::runCombined(o);
  EXPECT_TRUE(run && run->status.success())
      << program << ": " << (run ? run->status.description() + "\n" + run->out : run.error().message());
  return run ? run->out : std::string();
}

// The regular files below `dir`, by path.
std::set<std::string> filesBelow(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (!e.is_directory()) out.insert(e.path().string());
  }
  return out;
}

std::string cmdline(int pid) {
  auto r = common::readFile("/proc/" + std::to_string(pid) + "/cmdline");
  if (!r) return {};
  std::string s = *r;
  for (char& c : s) {
    if (c == '\0') c = ' ';
  }
  return std::string(common::trimSpace(s));
}

// The log of the daemons that companions start: the per-user folder under XDG_RUNTIME_DIR.
std::string daemonLogPath() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  return std::string(runtime != nullptr ? runtime : "") + "/kessimbar-" +
         std::to_string(::getuid()) + "/kessimbar-manager.log";
}

// What a failed wait for the daemon shows: the manager processes that run and the log of the
// daemons the companion started (the per-user folder under XDG_RUNTIME_DIR).
std::string daemonDiagnostics() {
  std::ostringstream out;
  out << "manager processes:";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string line = cmdline(std::stoi(name));
    if (line.starts_with(KESSIMBAR_MANAGER_BIN) || line.starts_with(kManagerBeside)) {
      out << "\n  " << name << " " << line;
    }
  }
  const std::string log = daemonLogPath();
  auto text = common::readFile(log);
  out << "\n" << log << ":\n" << (text ? *text : text.error().message());
  return out.str();
}

// Inside frames of other origins, a test script answers the request "where" with the centre of
// the button `id` (null while it is hidden or absent). Scripts of other origins cannot be read
// from the start page, so the frame itself tells where a person would click. A page without
// that button asks the frame that it shows in turn (the console inside the companion's page).
void addFrameProbe(const fw::Window& w) {
  auto* view = static_cast<WebKitWebView*>(w.nativeWebView());
  WebKitUserContentManager* ucm = webkit_web_view_get_user_content_manager(view);
  const char* source = R"JS(
if (window.top !== window) {
  window.addEventListener('message', (ev) => {
    if (!ev.data || ev.data.where === undefined) return;
    const reply = (at) => ev.source.postMessage({at}, '*');
    const b = document.getElementById(ev.data.where);
    const f = b ? null : document.querySelector('iframe:not([hidden])');
    if (!f) {
      const r = b && !b.closest('[hidden]') ? b.getBoundingClientRect() : null;
      return reply(r && r.width > 0 ? [r.x + r.width / 2, r.y + r.height / 2] : null);
    }
    const inner = (e) => {
      if (e.source !== f.contentWindow || !e.data || !('at' in e.data)) return;
      removeEventListener('message', inner);
      const o = f.getBoundingClientRect();
      reply(e.data.at && [e.data.at[0] + o.x, e.data.at[1] + o.y]);
    };
    addEventListener('message', inner);
    f.contentWindow.postMessage({where: ev.data.where}, '*');
  });
})JS";
  WebKitUserScript* script = webkit_user_script_new(
      source, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END,
      nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
}

// The screen position of the button `id` inside the frame (which fills the window).
std::optional<std::pair<int, int>> frameButton(const fw::Window& w, const std::string& id) {
  auto at = pageEval(w, R"JS(
    const f = document.getElementById('surface');
    return await new Promise((resolve) => {
      const h = (ev) => {
        if (ev.source !== f.contentWindow || !ev.data || !('at' in ev.data)) return;
        removeEventListener('message', h);
        resolve(ev.data.at);
      };
      addEventListener('message', h);
      f.contentWindow.postMessage({where: )JS" + common::json::compact(Value(id)) + R"JS(}, '*');
      setTimeout(() => resolve(null), 2000);
    });)JS");
  if (!at || !at->is_array()) return std::nullopt;
  auto [ox, oy] = xOrigin(xid(w.nativeWindow()));
  return std::make_pair(ox + static_cast<int>((*at)[0].get<double>()),
                        oy + static_cast<int>((*at)[1].get<double>()));
}

// The companion that the process `parent` started, 0 while there is none.
int companionOf(int parent) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = common::readFile("/proc/" + name + "/stat");
    if (!stat) continue;
    std::istringstream rest(stat->substr(stat->rfind(')') + 2));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && cmdline(std::stoi(name)).ends_with(" companion --announce-json")) {
      return std::stoi(name);
    }
  }
  return 0;
}

// The companion that the desktop `desktop` started, once the daemon that companion starts in
// "with-manager" mode answers on the API port; 0 when that has not happened within 180 s.
int companionOnceItsDaemonAnswers(int desktop) {
  using namespace std::chrono_literals;
  int companion = 0;
  const bool up = testing::eventually(
      [&] { return (companion = companionOf(desktop)) != 0 && listening(41250); }, 180s, 100ms);
  return up ? companion : 0;
}

// The pids of running daemons: one of the programs (by default the built one and the one beside
// the desktop) with no arguments.
std::set<int> daemonPids(const std::set<std::string>& programs = {KESSIMBAR_MANAGER_BIN,
                                                                  kManagerBeside}) {
  std::set<int> pids;
  std::error_code ec;
  // Only this case's own: other tests run the same program at the same time in network
  // namespaces of their own, and their daemons are neither counted nor killed here.
  const auto ourNet = std::filesystem::read_symlink("/proc/self/ns/net", ec);
  if (ec) return pids;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code nsError;
    if (std::filesystem::read_symlink(e.path() / "ns/net", nsError) != ourNet || nsError) continue;
    const int pid = std::stoi(name);
    if (programs.contains(cmdline(pid))) pids.insert(pid);
  }
  return pids;
}

// Kills, when the case ends however it ends, every daemon of these programs that still runs: a
// case that fails partway must not leave a detached daemon in its namespace.
class DaemonsKilledAtTheEnd {
 public:
  explicit DaemonsKilledAtTheEnd(std::set<std::string> programs = {KESSIMBAR_MANAGER_BIN,
                                                                   kManagerBeside})
      : programs_(std::move(programs)) {}
  DaemonsKilledAtTheEnd(const DaemonsKilledAtTheEnd&) = delete;
  DaemonsKilledAtTheEnd& operator=(const DaemonsKilledAtTheEnd&) = delete;
  ~DaemonsKilledAtTheEnd() {
    for (int pid : daemonPids(programs_)) (void)platform::killProcess(pid);
  }

 private:
  std::set<std::string> programs_;
};

// Clicks "Start the daemon" in the companion's page until a new daemon process runs. A click
// that a busy display loses (the page still laying out, the pointer still held by the tray
// menu) is made again; one that started a daemon never is, so no second daemon is started.
bool clickStartUntilADaemonRuns(const fw::Window& w) {
  const std::set<int> before = daemonPids();
  auto started = [&] {
    for (int pid : daemonPids()) {
      if (!before.contains(pid)) return true;
    }
    return false;
  };
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::optional<std::pair<int, int>> button;
    if (!runUntil([&] { return (button = frameButton(w, "offline-start")).has_value(); }, 60)) {
      return started();
    }
    if (!activate(xid(w.nativeWindow())) || !pointerTo(button->first, button->second)) {
      return false;
    }
    x("xdotool", {"click", "1"});
    if (runUntil(started, 20)) return true;
  }
  return false;
}

TEST(RealManager, CompanionDaemonTrayStopAndQuit) {
  if (listening(41250) || listening(43800) || listening(46900)) {
    GTEST_SKIP() << "an API port is busy: this case needs a network namespace of its own";
  }

  fw::Builder b;
  b.plugin(link::view_plugin_init(link::COMPANION_MANIFEST));
  configure_builder(b);
  auto built = b.build(build_app_context());
  ASSERT_TRUE(built) << built.error().message();
  auto& app = *built;
  fw::App h = app->handle();
  auto win = h.getWebviewWindow("main");
  ASSERT_TRUE(win);
  addFrameProbe(*win);
  app->start();

  // 1. The companion's page through the companion proxy.
  std::string home;
  ASSERT_TRUE(runUntil([&] {
    home = pageText(*win, "document.getElementById('boot').hidden ? "
                          "document.getElementById('surface').src : ''");
    return !home.empty();
  }, 120)) << pageText(*win, "document.body.innerText");
  auto companion = h.tryState<link::CompanionState>();
  ASSERT_TRUE(companion);
  int companionPid = 0;
  std::string companionAddress;
  {
    auto held = companion->lock();
    ASSERT_TRUE(held);
    ASSERT_TRUE((*held)->child && (*held)->endpoint);
    companionPid = (*held)->child->pid();
    companionAddress = (*held)->endpoint->address;
  }
  EXPECT_EQ(cmdline(companionPid), kManagerBeside + " companion --announce-json");
  const std::string proxy = home.substr(0, home.size() - 1);
  auto viaProxy = link::testsupport::httpGet(proxy, "/");
  ASSERT_TRUE(viaProxy);
  EXPECT_EQ(viaProxy->first, 200);
  auto direct = link::testsupport::httpGet("http://" + companionAddress, "/");
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->first, 401);
  EXPECT_TRUE(apiPortsSilent());

  // 2. "Start the daemon", clicked in the companion's page.
  ASSERT_TRUE(runUntil([&] { return frameButton(*win, "offline-start").has_value(); }, 60))
      << "the companion's page does not offer to start the daemon";
  screenshot("real-manager-companion");
  ASSERT_TRUE(clickStartUntilADaemonRuns(*win)) << daemonDiagnostics();
  std::string src;
  ASSERT_TRUE(runUntil([&] {
    src = pageText(*win, "document.getElementById('surface').src");
    return src.starts_with(home + "?console=");
  }, 120)) << src << "\n" << daemonDiagnostics();
  const std::string daemonProxy = pageText(
      *win, "new URL(document.getElementById('surface').src).searchParams.get('console')");
  auto info = link::testsupport::httpGet(daemonProxy, "/api/info");
  ASSERT_TRUE(info) << daemonProxy;
  EXPECT_EQ(info->first, 200) << info->second;
  auto body = common::json::parse(info->second);
  ASSERT_TRUE(body && body->is_object()) << info->second;
  const std::string fingerprint = body->value("fingerprint", "");
  EXPECT_EQ(fingerprint.size(), 64u) << info->second;
  EXPECT_TRUE(listening(41250));
  // The console shows inside the companion's page (each framed by a page of another loopback
  // origin): its Refresh button is on the screen.
  EXPECT_TRUE(runUntil([&] { return frameButton(*win, "refreshBtn").has_value(); }, 60))
      << "the console does not show inside the companion's page";
  runUntil([] { return false; }, 3);  // let the console paint
  screenshot("real-manager-daemon-console");

  // 3. The tray's Stop stops the daemon; the window and the companion live on.
  std::optional<fw::TrayIcon> tray = fw::trayById(h, "main");
  ASSERT_TRUE(tray);
  ASSERT_TRUE(chooseTrayItem(*tray, "stop", "real-manager-tray-menu"));
  ASSERT_TRUE(runUntil([] { return apiPortsSilent(); }, 30));
  EXPECT_TRUE(win->isVisible());
  EXPECT_TRUE(platform::processAlive(companionPid));
  auto stillThere = link::testsupport::httpGet(proxy, "/api/status");
  ASSERT_TRUE(stillThere);
  EXPECT_EQ(stillThere->first, 200);
  runUntil([] { return false; }, 3);
  screenshot("real-manager-after-stop");

  // 4. In "with-manager" mode the daemon that the companion starts ends with the application.
  // The next request through the daemon proxy finds the daemon gone and the frame returns to the
  // companion's page, which offers Start again.
  runMode("with-manager");
  (void)link::testsupport::httpGet(daemonProxy, "/api/info");
  ASSERT_TRUE(runUntil([&] { return pageText(*win, "document.getElementById('surface').src") == home; }))
      << pageText(*win, "document.getElementById('surface').src");
  ASSERT_TRUE(clickStartUntilADaemonRuns(*win)) << daemonDiagnostics();
  if (!runUntil([] { return listening(41250); }, 120)) {
    screenshot("real-manager-with-manager-failed");
    FAIL() << "no daemon listens on 41250\n" << daemonDiagnostics();
  }
  screenshot("real-manager-with-manager");

  // 5. Quit ends the application with 0, the companion with it, and the daemon it started.
  ASSERT_TRUE(chooseTrayItem(*tray, "quit"));
  ASSERT_TRUE(runUntil([&] { return app->exitRequested(); }));
  EXPECT_EQ(app->finish(), 0);
  EXPECT_TRUE(runUntil([&] { return !platform::processAlive(companionPid); }, 30));
  EXPECT_TRUE(runUntil([] { return apiPortsSilent(); }, 30));
}

// The built desktop program ended from outside. SIGTERM (a logout) takes the way of Quit: exit
// code 0, the app-closing notice, which stops the daemon that the companion started in
// "with-manager" mode, and the companion ended. SIGKILL leaves the program no say, and the
// companion ends with it all the same; in "manual" mode it leaves a daemon it did not start
// running.
TEST(RealManager, TheCompanionEndsWithTheDesktop) {
  using namespace std::chrono_literals;
  if (!apiPortsSilent()) GTEST_SKIP() << "an API port is busy: this case needs a network namespace";
  DaemonsKilledAtTheEnd daemonsKilled;
  runMode("with-manager");
  auto desktop = startProgram(KESSIMBAR_DESKTOP_BIN);
  ASSERT_TRUE(desktop);
  int companion = companionOnceItsDaemonAnswers(desktop->pid());
  ASSERT_NE(companion, 0) << daemonDiagnostics();
  EXPECT_EQ(cmdline(companion), kManagerBeside + " companion --announce-json");
  ASSERT_EQ(::kill(desktop->pid(), SIGTERM), 0);
  ASSERT_TRUE(gone(desktop->pid(), 60s));
  EXPECT_EQ(desktop->wait().value_or(-1), 0);
  EXPECT_TRUE(gone(companion, 2s));
  EXPECT_TRUE(testing::eventually(apiPortsSilent, 30s, 100ms));

  runMode("manual");
  platform::SpawnOptions daemonOptions;
  daemonOptions.program = KESSIMBAR_MANAGER_BIN;
  auto daemon = platform::spawn(daemonOptions);
  ASSERT_TRUE(daemon) << daemon.error().message();
  ASSERT_TRUE(testing::eventually([] { return listening(41250); }, 120s, 100ms));
  desktop = startProgram(KESSIMBAR_DESKTOP_BIN);
  ASSERT_TRUE(desktop);
  ASSERT_TRUE(testing::eventually([&] { return (companion = companionOf(desktop->pid())) != 0; },
                                  120s, 50ms));
  ASSERT_TRUE(desktop->kill());
  EXPECT_EQ(desktop->wait().value_or(-1), 128 + SIGKILL);
  EXPECT_TRUE(gone(companion, 2s));
  EXPECT_FALSE(gone(daemon->pid(), 3s)) << "the companion stopped a daemon it did not start";
  EXPECT_TRUE(listening(41250));
  ASSERT_EQ(::kill(daemon->pid(), SIGTERM), 0);
  EXPECT_EQ(daemon->wait().value_or(-1), 0);
}

// In "with-manager" mode the daemon that the companion started ends with the desktop however the
// desktop ends. Ctrl+C in the terminal reaches the desktop's whole process group; the companion
// leads a group of its own, so it lives to hear the desktop's app-closing notice. A desktop
// killed outright sends no notice: its companion learns of its end all the same and stops the
// daemon before it ends too.
TEST(RealManager, AWithManagerDaemonEndsWithTheDesktopHoweverItEnds) {
  using namespace std::chrono_literals;
  if (!apiPortsSilent()) GTEST_SKIP() << "an API port is busy: this case needs a network namespace";
  runMode("with-manager");
  struct Case {
    const char* name;
    int signal;
    bool toGroup;
    int status;  // the desktop's
  };
  const Case cases[] = {
      {"Ctrl+C", SIGINT, true, 0},
      {"killed outright", SIGKILL, false, 128 + SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto desktop = startProgram(KESSIMBAR_DESKTOP_BIN);
    ASSERT_TRUE(desktop);
    const int companion = companionOnceItsDaemonAnswers(desktop->pid());
    ASSERT_NE(companion, 0) << daemonDiagnostics();
    ASSERT_EQ(::kill(c.toGroup ? -desktop->pid() : desktop->pid(), c.signal), 0);
    ASSERT_TRUE(gone(desktop->pid(), 60s));
    EXPECT_EQ(desktop->wait().value_or(-1), c.status);
    EXPECT_TRUE(testing::eventually([] { return daemonPids().empty(); }, 15s, 100ms))
        << daemonDiagnostics();
    EXPECT_TRUE(gone(companion, 15s));
    // A daemon left running would outlive the test (and hold the API port for the next case).
    for (int pid : daemonPids()) (void)platform::killProcess(pid);
    ASSERT_TRUE(testing::eventually(apiPortsSilent, 30s, 100ms));
  }
}

// Quitting while the daemon that the companion started in "with-manager" mode is still starting:
// the app-closing notice finds no daemon to stop yet, and the desktop does not read its answer
// for long. The desktop then asks its companion to end and waits for it, and the companion stops
// the daemon as soon as it answers. The daemon's start is held up by the host-wide start lock,
// which this case holds (the whole case runs in a network namespace of its own, the lock's
// scope) until the quit is well under way.
TEST(RealManager, QuittingWhileTheDaemonIsStillStartingStopsItOnceItAnswers) {
  using namespace std::chrono_literals;
  if (!apiPortsSilent()) GTEST_SKIP() << "an API port is busy: this case needs a network namespace";
  DaemonsKilledAtTheEnd daemonsKilled;
  runMode("with-manager");
  // The daemon's own name for the lock (manager/daemon.hpp, kManagerStartLock).
  std::optional<common::OwnedFd> startLock;
  {
    auto held = platform::tryHostLock("kessimbar-manager-start");
    ASSERT_TRUE(held) << held.error().message();
    startLock = std::move(*held);
  }
  auto desktop = startProgram(KESSIMBAR_DESKTOP_BIN);
  ASSERT_TRUE(desktop);
  int companion = 0;
  ASSERT_TRUE(testing::eventually(
      [&] {
        companion = companionOf(desktop->pid());
        return companion != 0 && !daemonPids().empty() &&
               common::readFile(daemonLogPath()).value_or("").find(
                   "Another manager daemon is starting on this host; waiting for it.\n") !=
                   std::string::npos;
      },
      120s, 100ms))
      << "companion " << companion << "\n" << daemonDiagnostics();

  ASSERT_EQ(::kill(desktop->pid(), SIGTERM), 0);
  // The notice's answer is read for 2 s; the companion must outlive that while its daemon starts.
  EXPECT_FALSE(gone(companion, 3s)) << "the companion was ended while its daemon was starting";
  startLock.reset();
  EXPECT_TRUE(testing::eventually([] { return daemonPids().empty(); }, 30s, 100ms))
      << daemonDiagnostics();
  ASSERT_TRUE(gone(desktop->pid(), 30s));
  EXPECT_EQ(desktop->wait().value_or(-1), 0);
  EXPECT_TRUE(gone(companion, 2s));
  // An ending daemon leaves the process list a moment before it closes its port.
  EXPECT_TRUE(testing::eventually(apiPortsSilent, 10s, 100ms));
}

// `cmake --install` of this build into a DESTDIR, with the default prefix (/opt/kessimbar): the
// installed desktop program, started as its menu entry starts it, finds the installed manager
// beside it, whose daemon takes the bundle beside itself; the menu entry names the installed
// program and icon and passes desktop-file-validate. The uninstall script then removes exactly
// what the install wrote, and the folders that leaves empty under the install root.
TEST(RealManager, InstalledProgramsFindEachOtherAndUninstallRemovesThem) {
  using namespace std::chrono_literals;
  if (!apiPortsSilent()) GTEST_SKIP() << "an API port is busy: this case needs a network namespace";
  kessimbar::testing::TempDir dest;
  const std::string prefix = "/opt/kessimbar";
  {
    kessimbar::testing::ScopedEnv destdir("DESTDIR", dest.path());
    // The prefix is the default one, named because a build folder configured before that
    // default existed keeps its cached /usr/local.
    runToEnd(KESSIMBAR_CMAKE_COMMAND, {"--install", KESSIMBAR_BUILD_DIR, "--prefix", prefix});
  }
  const std::string root = dest.path() + prefix;
  const std::string manager = root + "/manager/kessimbar-manager";
  DaemonsKilledAtTheEnd daemonsKilled({manager});
  const std::string desktopProgram = root + "/manager/kessimbar-manager-desktop";
  const std::string entryPath =
      dest.path() + "/usr/local/share/applications/kessimbar-manager-desktop.desktop";
  const std::set<std::string> installed = filesBelow(dest.path());
  for (const std::string& file :
       {manager, desktopProgram, root + "/manager/bundle/server.tar.gz",
        root + "/manager/bundle/toolboxes/hello/toolbox.json",
        root + "/share/icons/kessimbar-manager-desktop.png", entryPath}) {
    EXPECT_TRUE(installed.contains(file)) << file;
  }

  auto entry = common::readFile(entryPath);
  ASSERT_TRUE(entry) << entryPath;
  for (const std::string& line :
       {"Exec=\"" + prefix + "/manager/kessimbar-manager-desktop\"",
        "TryExec=" + prefix + "/manager/kessimbar-manager-desktop",
        "Icon=" + prefix + "/share/icons/kessimbar-manager-desktop.png"}) {
    EXPECT_NE(("\n" + *entry).find("\n" + line + "\n"), std::string::npos) << line << "\n" << *entry;
  }
  auto validator = platform::lookPath("desktop-file-validate");
  ASSERT_TRUE(validator) << "scripts/install-deps test installs desktop-file-utils";
  EXPECT_EQ(runToEnd(*validator, {entryPath}), "");

  runMode("with-manager");
  auto desktop = startProgram(desktopProgram);
  ASSERT_TRUE(desktop);
  const int companion = companionOnceItsDaemonAnswers(desktop->pid());
  ASSERT_NE(companion, 0) << daemonDiagnostics();
  EXPECT_EQ(cmdline(companion), manager + " companion --announce-json");
  std::string log;
  EXPECT_TRUE(testing::eventually(
      [&] {
        log = common::readFile(daemonLogPath()).value_or("");
        return log.find("Server source: " + root + "/manager/bundle/server.tar.gz\n") !=
                   std::string::npos &&
               log.find("Toolboxes root: " + root + "/manager/bundle/toolboxes\n") !=
                   std::string::npos;
      },
      30s, 100ms))
      << log;
  ASSERT_EQ(::kill(desktop->pid(), SIGTERM), 0);
  ASSERT_TRUE(gone(desktop->pid(), 60s));
  EXPECT_EQ(desktop->wait().value_or(-1), 0);
  EXPECT_TRUE(gone(companion, 2s));
  EXPECT_TRUE(testing::eventually(apiPortsSilent, 30s, 100ms));

  // A file that the install did not write stays, with the folders that hold it; the menu
  // entries' folder lies outside the install root and stays too.
  const std::string mine = root + "/manager/notes.txt";
  kessimbar::testing::writeText(mine, "mine\n");
  runToEnd(KESSIMBAR_CMAKE_COMMAND,
           {"-DBUILD_DIR=" KESSIMBAR_BUILD_DIR, "-P", KESSIMBAR_SOURCE_DIR "/cmake/uninstall.cmake"});
  EXPECT_EQ(filesBelow(dest.path()), (std::set<std::string>{mine}));
  EXPECT_FALSE(std::filesystem::exists(root + "/share"));
  EXPECT_FALSE(std::filesystem::exists(root + "/manager/bundle"));
  EXPECT_TRUE(std::filesystem::is_directory(dest.path() + "/usr/local/share/applications"));
}

}  // namespace
}  // namespace kessimbar::desktop
