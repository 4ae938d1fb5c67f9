// Test support for the companion link: a real App without windows, the plugin's managed state,
// the fake companion (tests/fixtures/fake-companion) as `kessimbar-manager` on PATH with its
// switches in a JSON file, emitted events and log records captured. Header-only; tests only.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "desktop/framework/app.hpp"
#include "desktop/framework/app_internal.hpp"
#include "desktop/link/launcher.hpp"
#include "desktop/link/log_facade.hpp"
#include "desktop/link/manifest.hpp"
#include "desktop/link/state.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/test_env.hpp"

namespace kessimbar::desktop::link::testsupport {

namespace fw = desktop::framework;

inline fw::Context testContext() {
  fw::Context c;
  c.config.productName = "Kessimbar Manager";
  c.config.identifier = "app.kessimbar.manager.desktop";
  return c;
}

// One request without a body to a loopback URL ("http://127.0.0.1:<port>") with
// Connection: close; the status and body, or none when nothing answers.
inline std::optional<std::pair<int, std::string>> httpRequest(const std::string& method,
                                                              const std::string& url,
                                                              const std::string& path) {
  namespace asio = boost::asio;
  const auto port = static_cast<unsigned short>(std::stoi(url.substr(url.rfind(':') + 1)));
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return std::nullopt;
  const std::string req =
      method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      (method == "GET" ? "" : "\r\nContent-Length: 0") + "\r\nConnection: close\r\n\r\n";
  asio::write(s, asio::buffer(req), ec);
  std::string out;
  char buf[4096];
  for (;;) {
    const std::size_t n = s.read_some(asio::buffer(buf), ec);
    out.append(buf, n);
    if (ec) break;
  }
  if (out.size() < 12) return std::nullopt;
  return std::make_pair(std::stoi(out.substr(9, 3)), out.substr(out.find("\r\n\r\n") + 4));
}

inline std::optional<std::pair<int, std::string>> httpGet(const std::string& url,
                                                          const std::string& path) {
  return httpRequest("GET", url, path);
}

struct Emitted {
  std::string event;
  common::json::Value payload;
};

class LinkHarness {
 public:
  explicit LinkHarness(std::optional<Manifest> manifest = Manifest{"Test Companion",
                                                                   std::nullopt,
                                                                   {"kessimbar-manager"},
                                                                   {"companion",
                                                                    "--announce-json"}})
      : appdata_("APPDATA", tmp_.path() + "/roaming"),
        path_("PATH", kessimbar::testing::fixturesDir() + "/fake-companion:" + currentPath()),
        config_("FAKE_COMPANION_CONFIG", tmp_.path() + "/fake.json"),
        app_(fw::App::create(testContext(), 2)) {
    std::filesystem::create_directories(recordDir());
    configure(common::json::Value::object());
    if (manifest) app_.manage(std::optional<Manifest>(std::move(*manifest)));
    appState = std::make_shared<AppState>();
    companion = std::make_shared<CompanionState>();
    app_.manageShared(appState);
    app_.manageShared(companion);
    app_.setEmitObserver([this](const std::string& e, const common::json::Value& v) {
      std::lock_guard l(mu_);
      emitted_.push_back({e, v});
    });
    set_log_sink([this](const LogRecord& r) {
      std::lock_guard l(mu_);
      records_.push_back(r);
    });
  }
  ~LinkHarness() {
    set_log_sink({});
    // The companion is killed and reaped, then the runtime (and the tasks that hold App
    // handles) is stopped before the folders go.
    companion->lockEvenIfBroken().first->child.reset();
    app_.shared()->runtime->stop();
    // The state holds sockets of the runtime: the App lets go of it before the runtime goes.
    appState.reset();
    companion.reset();
  }

  static std::string currentPath() {
    const char* p = std::getenv("PATH");
    return p != nullptr ? p : "/usr/bin:/bin";
  }

  // Writes the fake companion's switches (recordDir added).
  void configure(common::json::Value cfg) {
    cfg["recordDir"] = recordDir();
    std::ofstream(tmp_.path() + "/fake.json") << common::json::compact(cfg);
  }

  std::string recordDir() const { return tmp_.path() + "/record"; }
  std::string tmp() const { return tmp_.path(); }

  std::string readRecord(const std::string& name) const {
    std::ifstream in(recordDir() + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::vector<int> starts() const {
    std::vector<int> pids;
    std::istringstream in(readRecord("starts"));
    for (int pid; in >> pid;) pids.push_back(pid);
    return pids;
  }

  common::Result<std::string> launch(LauncherOptions options = {}) {
    auto fut = boost::asio::co_spawn(
        app_.executor(), start_companion_surface_body(app_, appState, companion, options),
        boost::asio::use_future);
    return fut.get();
  }

  std::vector<Emitted> emitted() {
    std::lock_guard l(mu_);
    return emitted_;
  }
  std::vector<LogRecord> records() {
    std::lock_guard l(mu_);
    return records_;
  }

  fw::App& app() { return app_; }
  std::shared_ptr<AppState> appState;
  std::shared_ptr<CompanionState> companion;

 private:
  kessimbar::testing::TempDir tmp_;
  kessimbar::testing::ScopedEnv appdata_, path_, config_;
  fw::App app_;
  std::mutex mu_;
  std::vector<Emitted> emitted_;
  std::vector<LogRecord> records_;
};

}  // namespace kessimbar::desktop::link::testsupport
