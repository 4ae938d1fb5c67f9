// The plugin: manifest registration, set-up of the managed state, the exit notice.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/crypto.hpp"
#include "desktop/link/link_harness.hpp"
#include "desktop/link/plugin.hpp"
#include "platform/credential_store.hpp"
#include "tests/support/eventually.hpp"

namespace kessimbar::desktop::link {
namespace KESSIMBAR_TEST_FILE_NS {

namespace asio = boost::asio;
namespace fw = desktop::framework;
using Json = common::json::Value;

TEST(Plugin, RegistrationFromTheManifestText) {
  fw::Plugin p = view_plugin_init(COMPANION_MANIFEST);
  EXPECT_EQ(p.name, "kessimbar-view");
  EXPECT_TRUE(p.setup);
  EXPECT_TRUE(p.onRunEvent);
  try {
    (void)view_plugin_init("{");
    FAIL() << "no panic";
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("invalid compiled-in companion.json: "))
        << e.what();
  }
}

class SetupFixture : public ::testing::Test {
 protected:
  SetupFixture()
      : appdata_("APPDATA", tmp_.path()), app_(fw::App::create(testsupport::testContext(), 1)) {
    previous_ = platform::setCredentialStore(memory_);
    set_log_sink([this](const LogRecord& r) {
      std::lock_guard l(mu_);
      records_.push_back(r);
    });
  }
  ~SetupFixture() override {
    set_log_sink({});
    platform::setCredentialStore(previous_);
    app_.shared()->runtime->stop();
  }
  std::string dataDir() const { return tmp_.path() + "/app.kessimbar.manager.desktop"; }

  testing::TempDir tmp_;
  testing::ScopedEnv appdata_;
  fw::App app_;
  std::shared_ptr<platform::MemoryCredentialStore> memory_ =
      std::make_shared<platform::MemoryCredentialStore>();
  std::shared_ptr<platform::CredentialStore> previous_;
  std::mutex mu_;
  std::vector<LogRecord> records_;
};

TEST_F(SetupFixture, FillsTheManagedStateAndGoesOnWithoutIdentity) {
  std::filesystem::create_directories(dataDir());
  std::ofstream(dataDir() + "/identity-cert.pem") << "no pem here";
  std::ofstream(dataDir() + "/identity-key.pem") << "key";
  const std::string fp = common::sha256Hex("x");
  std::ofstream(dataDir() + "/trusted_servers.json")
      << R"({"servers":{"a":{"server_id":"a","fingerprint":")" << fp
      << R"(","last_address":"127.0.0.1:41250"},"b":{"server_id":"b","fingerprint":")" << fp
      << R"(","last_address":"127.0.0.1:41250"},"c":{"server_id":"c","fingerprint":"short","last_address":"127.0.0.1:9"}}})";
  memory_->put("app.kessimbar.client", "127.0.0.1:41250", "gatekeeperSession=s");

  IdentityCell identity;
  ASSERT_TRUE(view_plugin_setup(app_, parse_manifest(COMPANION_MANIFEST).value(), identity));

  EXPECT_EQ(identity.get(), nullptr);
  ASSERT_EQ(records_.size(), 1u);
  EXPECT_EQ(records_[0].level, LogLevel::Error);
  EXPECT_EQ(records_[0].target, "kessimbar_view");
  EXPECT_EQ(records_[0].message,
            "identity init failed (manager pairing will not work): identity cert unparsable: no "
            "PEM block found");

  auto manifest = app_.tryState<std::optional<Manifest>>();
  ASSERT_TRUE(manifest && *manifest);
  EXPECT_EQ((*manifest)->name, "Kessimbar Manager");
  auto state = app_.tryState<AppState>();
  ASSERT_TRUE(state);
  EXPECT_EQ((**state->trusted_servers.lock()).size(), 3u);
  const auto clients = **state->server_clients.lock();
  ASSERT_EQ(clients.size(), 1u) << "one client per last_address; a bad pin gets none";
  EXPECT_EQ(clients.count("127.0.0.1:41250"), 1u);
  EXPECT_EQ((**state->server_cookie_jars.lock()).size(), 1u);
  EXPECT_TRUE((**state->proxy_tasks.lock()).empty());
  EXPECT_FALSE(**state->return_url.lock());
  ASSERT_TRUE(app_.tryState<ManagerCacheState>());
  EXPECT_TRUE((**app_.tryState<ManagerCacheState>()->lock()).managers.empty());
  auto companion = app_.tryState<CompanionState>();
  ASSERT_TRUE(companion);
  EXPECT_FALSE((**companion->lock()).child);
}

TEST_F(SetupFixture, NoStoresGiveEmptyMapsAndAnIdentity) {
  IdentityCell identity;
  ASSERT_TRUE(view_plugin_setup(app_, parse_manifest(COMPANION_MANIFEST).value(), identity));
  EXPECT_TRUE(records_.empty());
  ASSERT_NE(identity.get(), nullptr);
  EXPECT_EQ(testing::fileMode(dataDir()), 0700u);
  EXPECT_TRUE((**app_.state<AppState>()->server_clients.lock()).empty());
  EXPECT_FALSE(std::filesystem::exists(dataDir() + "/trusted_servers.json"));
}

// A loopback listener that records what each connection sends; `answer` false: it reads but
// never answers.
class RawListener {
 public:
  RawListener() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] {
      boost::system::error_code ec;
      asio::ip::tcp::socket s(io_);
      acceptor_.accept(s, ec);
      if (ec || stop_) return;
      connections_++;
      char buf[1024];
      // Reads what the notice sends, then holds the connection without answering.
      while (!stop_) {
        const std::size_t n = s.read_some(asio::buffer(buf), ec);
        {
          std::lock_guard l(mu_);
          bytes_.append(buf, n);
        }
        if (ec) return;
      }
    });
  }
  ~RawListener() {
    stop_ = true;
    boost::system::error_code ec;
    asio::ip::tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    poke.close(ec);
    thread_.join();
  }
  std::string address() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  std::string bytes() {
    std::lock_guard l(mu_);
    return bytes_;
  }
  int connections() const { return connections_; }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::string bytes_;
  std::thread thread_;
};

platform::Child sleeper() {
  platform::SpawnOptions o;
  o.program = "sleep";
  o.args = {"30"};
  return platform::spawn(o).value();
}

bool allNone(CompanionState& s) {
  auto held = s.lock();
  return held && !(*held)->child && !(*held)->surface_url && !(*held)->endpoint &&
         !(*held)->current_handoff;
}

TEST(ExitNotice, TheRequestBytes) {
  EXPECT_EQ(app_closing_request("127.0.0.1:5", "tok"),
            "POST /companion/app-closing HTTP/1.1\r\nHost: 127.0.0.1:5\r\nAuthorization: Bearer "
            "tok\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST(ExitNotice, SilentCompanionEmptyTokenThenKilled) {
  RawListener listener;
  CompanionState state;
  platform::Child child = sleeper();
  const int pid = child.pid();
  {
    auto held = state.lock();
    (*held)->child = std::move(child);
    (*held)->endpoint = CompanionEndpoint{listener.address(), ""};
    (*held)->surface_url = "http://127.0.0.1:1";
    (*held)->current_handoff = CompanionHandoff{"u", "a"};
  }
  NoticeOptions options;
  options.readTimeout = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  notify_app_closing(state, options);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250))
      << "the silent companion is waited for on the read";
  EXPECT_EQ(listener.bytes(), app_closing_request(listener.address(), ""));
  EXPECT_NE(listener.bytes().find("Authorization: Bearer \r\n"), std::string::npos);
  EXPECT_FALSE(platform::processAlive(pid));
  EXPECT_TRUE(allNone(state));
}

TEST(ExitNotice, RefusedConnectStillKills) {
  std::string closedAddress;
  {
    RawListener l;
    closedAddress = l.address();
  }
  CompanionState state;
  platform::Child child = sleeper();
  const int pid = child.pid();
  {
    auto held = state.lock();
    (*held)->child = std::move(child);
    (*held)->endpoint = CompanionEndpoint{closedAddress, "t"};
  }
  notify_app_closing(state);
  EXPECT_FALSE(platform::processAlive(pid));
  EXPECT_TRUE(allNone(state));
}

TEST(ExitNotice, NoChildNoEndpointBrokenLock) {
  RawListener listener;
  {  // no child: nothing sent
    CompanionState state;
    (**state.lock()).endpoint = CompanionEndpoint{listener.address(), "t"};
    notify_app_closing(state);
    EXPECT_TRUE(allNone(state));
  }
  {  // a child without endpoint: killed without a connection
    CompanionState state;
    platform::Child child = sleeper();
    const int pid = child.pid();
    (**state.lock()).child = std::move(child);
    notify_app_closing(state);
    EXPECT_FALSE(platform::processAlive(pid));
  }
  EXPECT_EQ(listener.connections(), 0);
  {  // a broken lock: nothing is done
    CompanionState state;
    platform::Child child = sleeper();
    const int pid = child.pid();
    (**state.lock()).child = std::move(child);
    try {
      auto held = state.lock();
      throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
    notify_app_closing(state);
    EXPECT_TRUE(platform::processAlive(pid));
    state.lockEvenIfBroken().first->child.reset();
  }
}

// The companion is asked to end after the notice, and given the time it takes (as one that
// stops the daemon it started first) before the exit goes on.
TEST(ExitNotice, ExitEventNotifiesTheLaunchedCompanion) {
  testsupport::LinkHarness h;
  h.configure(common::json::Value{{"termMs", 300}});
  ASSERT_TRUE(h.launch());
  const int pid = h.starts().at(0);
  const std::string address = (**h.companion->lock()).endpoint->address;
  const std::string token = (**h.companion->lock()).endpoint->token;
  on_run_event(h.app(), fw::RunEvent{fw::RunEventKind::Ready});
  EXPECT_TRUE(platform::processAlive(pid));
  on_run_event(h.app(), fw::RunEvent{fw::RunEventKind::Exit});
  EXPECT_EQ(h.readRecord("app-closing.log"),
            "POST /companion/app-closing HTTP/1.1\r\nHost: " + address +
                "\r\nAuthorization: Bearer " + token +
                "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(h.readRecord("terms"), "TERM " + std::to_string(pid) + "\n");
  EXPECT_FALSE(platform::processAlive(pid));
  EXPECT_TRUE(allNone(*h.companion));
}

}  // namespace
}  // namespace kessimbar::desktop::link
