// Load soak of the real daemon in a private network namespace.
//
// After a warm-up, the daemon gets mixed load for KESSIMBAR_SOAK_SECONDS (default 10; `make
// soak` runs 60): loopback clients reading /api/info and /api/servers and minting pairing codes,
// a stop/restart loop of a launched fixture server, and a misbehaving client on a second
// address (oversized bodies, heads that never finish, bytes that are not TLS). The figures:
// errors on the good requests (0), RSS growth after warm-up (< 5 %), and the daemon's open
// descriptors and threads, which must come back to their idle counts once the load stops.
//
// The daemon runs with MALLOC_ARENA_MAX=2. With glibc's default, every connection thread that
// meets a busy allocator may open a new arena (up to eight per core), so RSS climbs in steps of
// arenas for a long while whether or not anything is kept; capped, RSS growth shows what the
// daemon holds on to.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <nlohmann/json.hpp>

#include "net/https_client.hpp"
#include "tests/e2e/daemon_harness.hpp"

namespace kessimbar::e2e {
namespace KESSIMBAR_TEST_FILE_NS {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr const char* kSecondAddress = "10.77.9.2";

int soakSeconds() {
  const char* v = std::getenv("KESSIMBAR_SOAK_SECONDS");
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 10;
}

// A figure of /proc/<pid>/status ("VmRSS", "Threads").
long statusField(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

long openDescriptors(pid_t pid) {
  long n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

net::ClientResponse call(net::http::verb method, const std::string& target, const std::string& body,
                         int& errors) {
  net::ClientRequest req;
  req.method = method;
  req.target = target;
  req.body = body;
  if (!body.empty()) req.headers.set(net::http::field::content_type, "application/json");
  net::ClientOptions o;
  o.check = net::ServerCheck::AnyCertificate;
  o.timeout = 60s;
  auto r = net::httpsRequest("127.0.0.1", 41250, req, o);
  if (!r || r->status != 200) {
    ++errors;
    if (errors <= 5) {
      std::fprintf(
          stderr, "soak: %s %s: %s\n", std::string(net::http::to_string(method)).c_str(),
          target.c_str(),
          r ? (std::to_string(r->status) + " " + r->body).c_str() : r.error().message().c_str());
    }
    return {};
  }
  return *r;
}

// One misbehaving connection from the second address; `kind` picks the misbehaviour.
void misbehave(int kind, std::mt19937& rng) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.open(tcp::v4(), ec);
  socket.bind({asio::ip::make_address(kSecondAddress), 0}, ec);
  socket.connect({asio::ip::make_address(kSecondAddress), 41250}, ec);
  if (ec) return;
  if (kind == 0) {  // bytes that are not TLS
    std::string junk(512, '\0');
    for (auto& c : junk) c = static_cast<char>(rng());
    asio::write(socket, asio::buffer(junk), ec);
    char buf[256];
    socket.read_some(asio::buffer(buf), ec);
    return;
  }
  ssl::context ctx(ssl::context::tls_client);
  ctx.set_verify_mode(ssl::verify_none);
  ssl::stream<tcp::socket&> tls(socket, ctx);
  tls.handshake(ssl::stream_base::client, ec);
  if (ec) return;
  if (kind == 1) {  // a head that never finishes
    asio::write(tls, asio::buffer(std::string("GET /api/info HTTP/1.1\r\nHost: x\r\nX-Slow: ")),
                ec);
    std::this_thread::sleep_for(300ms);
  } else {  // an oversized body
    asio::write(tls,
                asio::buffer(std::string("POST /api/servers/launch HTTP/1.1\r\nHost: x\r\n"
                                         "Content-Type: application/json\r\n"
                                         "Content-Length: 50000000\r\n\r\n")),
                ec);
    std::string chunk(64 * 1024, 'x');
    for (int i = 0; i < 8 && !ec; ++i) asio::write(tls, asio::buffer(chunk), ec);
    char buf[1024];
    tls.read_some(asio::buffer(buf), ec);
  }
}

class SoakTest : public RealDaemonTest {};

TEST_F(SoakTest, MixedLoadLeavesNoErrorsAndNoGrowth) {
  tmp.set("MALLOC_ARENA_MAX", "2");
  startDaemon();
  const pid_t pid = daemon->pid();
  auto [addCode, addOut] =
      runTool("ip", {"addr", "add", std::string(kSecondAddress) + "/32", "dev", "lo"});
  ASSERT_EQ(addCode, 0) << addOut;

  int setupErrors = 0;
  auto launched =
      call(net::http::verb::post, "/api/servers/launch", R"({"toolboxId":"mytools"})", setupErrors);
  ASSERT_EQ(setupErrors, 0) << daemonLog();
  const std::string serverId = nlohmann::json::parse(launched.body).at("serverId");
  serverPid = nlohmann::json::parse(launched.body).value("pid", 0);

  std::atomic<bool> stop{false};
  std::atomic<int> goodErrors{0}, goodRequests{0}, badConnections{0}, cycles{0}, mints{0};
  auto runLoad = [&](std::chrono::seconds length, bool withBad) {
    stop = false;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        int errors = 0, n = 0;
        while (!stop) {
          switch (n++ % 3) {
            case 0:
              call(net::http::verb::get, "/api/info", "", errors);
              break;
            case 1:
              call(net::http::verb::get, "/api/servers", "", errors);
              break;
            default:
              if (t == 0) {
                call(net::http::verb::post, "/api/pair/new", "", errors);
                ++mints;
              }
              break;
          }
        }
        goodErrors += errors;
        goodRequests += n;
      });
    }
    threads.emplace_back([&] {
      int errors = 0;
      const std::string body = R"({"serverId":")" + serverId + R"("})";
      while (!stop) {
        call(net::http::verb::post, "/api/servers/stop", body, errors);
        call(net::http::verb::post, "/api/servers/restart", body, errors);
        ++cycles;
      }
      goodErrors += errors;
    });
    if (withBad) {
      threads.emplace_back([&] {
        std::mt19937 rng(7);
        for (int i = 0; !stop; ++i) {
          misbehave(i % 3, rng);
          ++badConnections;
        }
      });
    }
    std::this_thread::sleep_for(length);
    stop = true;
    for (auto& t : threads) t.join();
  };

  // Warm-up, then the idle figures once the daemon has settled.
  const int seconds = soakSeconds();
  runLoad(std::chrono::seconds(std::max(2, seconds / 5)), true);
  std::this_thread::sleep_for(3s);
  const long idleFds = openDescriptors(pid);
  const long idleThreads = statusField(pid, "Threads");
  const long rssWarm = statusField(pid, "VmRSS");
  goodErrors = 0;
  goodRequests = 0;
  badConnections = 0;
  cycles = 0;
  mints = 0;

  runLoad(std::chrono::seconds(seconds), true);

  // Descriptors and threads come back to the idle counts (closed connections, ended tasks).
  long fds = 0, threads = 0;
  const bool settled = testing::eventually(
      [&] {
        fds = openDescriptors(pid);
        threads = statusField(pid, "Threads");
        return fds <= idleFds && threads <= idleThreads;
      },
      30s, 250ms);
  const long rssEnd = statusField(pid, "VmRSS");
  const double growth = rssWarm > 0 ? 100.0 * (rssEnd - rssWarm) / rssWarm : 0;

  std::printf(
      "soak %d s: good requests %d, errors on good requests %d, pairing codes minted %d, "
      "stop/restart cycles %d, misbehaving connections %d\n"
      "RSS after warm-up %ld KiB, at the end %ld KiB (growth %.1f %%); descriptors idle %ld, "
      "after %ld; threads idle %ld, after %ld\n",
      seconds, goodRequests.load(), goodErrors.load(), mints.load(), cycles.load(),
      badConnections.load(), rssWarm, rssEnd, growth, idleFds, fds, idleThreads, threads);
  EXPECT_EQ(goodErrors.load(), 0) << daemonLog().substr(0, 4000);
  EXPECT_GT(goodRequests.load(), 0);
  EXPECT_LT(growth, 5.0);
  EXPECT_TRUE(settled) << "descriptors " << fds << " (idle " << idleFds << "), threads " << threads
                       << " (idle " << idleThreads << ")";
  int stopErrors = 0;
  call(net::http::verb::post, "/api/servers/stop", R"({"serverId":")" + serverId + R"("})",
       stopErrors);
  EXPECT_EQ(stopErrors, 0);
  shutDown();
}

}  // namespace
}  // namespace kessimbar::e2e
