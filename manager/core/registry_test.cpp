#include "manager/core/registry.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "tests/support/eventually.hpp"

namespace kessimbar::manager {
namespace KESSIMBAR_TEST_FILE_NS {

namespace json = common::json;

// A registry without a sweep thread, with a clock the test moves and no OS probes.
struct Fixture {
  std::atomic<std::int64_t> now{1'700'000'000'000};
  RegistryOptions options() {
    RegistryOptions o;
    o.sweepPeriod = std::chrono::milliseconds(0);
    o.clock = [this] { return now.load(); };
    o.probe = [](int) { return false; };
    return o;
  }
};

// A loopback socket bound to a port the kernel chose; listening when asked.
class Socket {
 public:
  explicit Socket(bool listen, int port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    if (listen && ::listen(fd_, 4) != 0) std::abort();
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Socket() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port that was free a moment ago.
int freePort() { return Socket(false).port(); }

TEST(RegistryTest, RowLifecycleAndJson) {
  Fixture f;
  ServerRegistry reg(f.options());
  auto port = reg.ReservePort("srv1", "Tools");
  ASSERT_TRUE(port.has_value()) << port.error().message();
  EXPECT_GE(*port, 9000);
  EXPECT_LE(*port, 9100);

  auto row = reg.GetServer("srv1");
  ASSERT_TRUE(row);
  EXPECT_EQ(json::compact(toJSON(*row)),
            fmt::format(R"({{"serverId":"srv1","name":"Tools","port":{},"pid":null,)"
                        R"("status":"reserved","reservedAt":1700000000000,"confirmedAt":null}})",
                        *port));

  EXPECT_EQ(reg.ConfirmServer("srv1", *port + 1, 7).error().message(),
            fmt::format("port mismatch: reserved {}, confirming {}", *port, *port + 1));
  EXPECT_EQ(reg.GetServer("srv1")->Status, "reserved");  // a failed confirm changes nothing
  EXPECT_EQ(reg.ConfirmServer("nope", *port, 7).error().message(), "unknown server: nope");

  f.now += 500;
  ASSERT_TRUE(reg.ConfirmServer("srv1", *port, 4242));
  row = reg.GetServer("srv1");
  EXPECT_EQ(row->Status, "running");
  EXPECT_EQ(row->PID, 4242);
  EXPECT_EQ(row->ConfirmedAt, 1'700'000'000'500);

  reg.MarkStopped("srv1");
  row = reg.GetServer("srv1");
  EXPECT_EQ(row->Status, "stopped");
  EXPECT_EQ(row->PID, std::nullopt);
  EXPECT_EQ(row->ConfirmedAt, 1'700'000'000'500);
  EXPECT_EQ(row->Port, *port);
  // A stopped row with the same port is confirmed again.
  ASSERT_TRUE(reg.ConfirmServer("srv1", *port, std::nullopt));
  EXPECT_EQ(reg.GetServer("srv1")->Status, "running");
  EXPECT_EQ(reg.GetServer("srv1")->PID, std::nullopt);

  // Re-reserving a running id replaces its row by a reservation.
  ASSERT_TRUE(reg.ReservePort("srv1"));
  EXPECT_EQ(reg.GetServer("srv1")->Status, "reserved");
  EXPECT_EQ(reg.GetServer("srv1")->Name, std::nullopt);

  EXPECT_TRUE(reg.ReleaseServer("srv1"));
  EXPECT_FALSE(reg.ReleaseServer("srv1"));
  EXPECT_FALSE(reg.GetServer("srv1"));
}

TEST(RegistryTest, InvalidIdsNeverGetARow) {
  Fixture f;
  ServerRegistry reg(f.options());
  const std::vector<std::string> ids = {"",    ".", "..", "a/b", "a\\b", std::string("a\0b", 3),
                                        "a\nb"};
  for (const std::string& id : ids) {
    auto p = reg.ReservePort(id);
    ASSERT_FALSE(p.has_value()) << id;
    EXPECT_EQ(p.error().message(), "invalid server id");
    reg.adoptInternal(id, 9000, std::nullopt, 1, false);
    reg.AddOfflineServer(id, 9001, std::nullopt);
  }
  EXPECT_TRUE(reg.GetAllServersIncludingPrivate().empty());
}

TEST(RegistryTest, AdoptOfflineAndPrivateVisibility) {
  Fixture f;
  ServerRegistry reg(f.options());
  reg.adoptInternal("pub", 9005, "Pub", 11, false);
  reg.adoptInternal("priv", 9006, std::nullopt, 12, true);
  auto pub = reg.GetServer("pub");
  EXPECT_EQ(pub->Status, "running");
  EXPECT_EQ(pub->ReservedAt, f.now.load());
  EXPECT_EQ(pub->ConfirmedAt, f.now.load());

  // An offline registration never overwrites an existing row.
  reg.AddOfflineServer("pub", 9999, "Other");
  EXPECT_EQ(*reg.GetServer("pub"), *pub);
  reg.AddOfflineServer("off", 9007, std::nullopt);
  EXPECT_EQ(reg.GetServer("off")->Status, "stopped");
  EXPECT_EQ(reg.GetServer("off")->ConfirmedAt, std::nullopt);

  std::set<std::string> listed;
  for (const auto& r : reg.GetServers()) listed.insert(r.ServerID);
  EXPECT_EQ(listed, (std::set<std::string>{"off", "pub"}));
  EXPECT_EQ(reg.GetAllServersIncludingPrivate().size(), 3u);
  ASSERT_TRUE(reg.GetServer("priv"));
  EXPECT_EQ(reg.GetServerByPort(9006)->ServerID, "priv");
  EXPECT_FALSE(reg.GetServerByPort(9008));
  // Private is never serialised.
  EXPECT_EQ(json::compact(toJSON(*reg.GetServer("priv"))).find("rivate"), std::string::npos);

  // Copies are detached from the table.
  auto copy = reg.GetServer("pub");
  reg.MarkStopped("pub");
  EXPECT_EQ(copy->Status, "running");
  reg.MarkStopped("missing");  // ignored
}

TEST(RegistryTest, EveryPortHeldFailsAndLeavesNoRow) {
  Fixture f;
  ServerRegistry reg(f.options());
  for (int p = 9000; p <= 9100; ++p) {
    // Held by rows of every kind: running, stopped and private ones.
    const std::string id = "row" + std::to_string(p);
    if (p % 3 == 0) reg.adoptInternal(id, p, std::nullopt, std::nullopt, false);
    if (p % 3 == 1) reg.AddOfflineServer(id, p, std::nullopt);
    if (p % 3 == 2) reg.adoptInternal(id, p, std::nullopt, std::nullopt, true);
  }
  reg.ReleaseServer("row9050");
  ASSERT_EQ(reg.ReservePort("again").value(), 9050);  // the one port left

  auto p = reg.ReservePort("late");
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().message(), "no free ports in range 9000-9100 (checked registry + OS)");
  EXPECT_FALSE(reg.GetServer("late"));

  // A failed re-reservation removes the id's old row; its port takes part in the draw, so an
  // id that held the last port gets it back.
  ASSERT_EQ(reg.ReservePort("again").value(), 9050);
  // With another row on that port too, the retry fails and the id's old row stays removed.
  reg.adoptInternal("extra", 9050, std::nullopt, std::nullopt, false);
  auto q = reg.ReservePort("again");
  ASSERT_FALSE(q.has_value());
  EXPECT_FALSE(reg.GetServer("again"));
}

TEST(RegistryTest, StoppedPrivateRowsAndOsListenersAreNeverHandedOut) {
  // Three adjacent ports: the first is free, the second held by a stopped row, the third by a
  // private row; the draws only ever find the first.
  const int first = freePort();
  RegistryOptions o;
  o.sweepPeriod = std::chrono::milliseconds(0);
  o.firstPort = first;
  o.lastPort = first + 2;
  ServerRegistry reg(o);
  reg.AddOfflineServer("stopped", first + 1, std::nullopt);
  reg.adoptInternal("private", first + 2, std::nullopt, 1, true);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(reg.ReservePort("fresh").value(), first);
  EXPECT_FALSE(reg.ReservePort("second").has_value());

  // A port another process listens on is not handed out either (real probe).
  Socket listener(true);
  RegistryOptions one;
  one.sweepPeriod = std::chrono::milliseconds(0);
  one.firstPort = one.lastPort = listener.port();
  ServerRegistry reg2(one);
  auto p = reg2.ReservePort("x");
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().message(), fmt::format("no free ports in range {}-{} (checked registry + OS)",
                                             listener.port(), listener.port()));
  listener.close();
  EXPECT_EQ(reg2.ReservePort("x").value(), one.firstPort);
}

TEST(RegistryTest, ConcurrentReservationsGetDistinctPortsAndProbeUnderTheLock) {
  std::atomic<int> probing{0};
  std::atomic<bool> overlapped{false};
  RegistryOptions o;
  o.sweepPeriod = std::chrono::milliseconds(0);
  o.probe = [&](int) {
    if (probing.fetch_add(1) != 0) overlapped = true;
    std::this_thread::yield();
    probing.fetch_sub(1);
    return false;
  };
  ServerRegistry reg(o);
  constexpr int kThreads = 16;
  constexpr int kPerThread = 6;  // 96 of the 101 ports
  std::vector<std::thread> threads;
  std::vector<std::vector<int>> got(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto p = reg.ReservePort(fmt::format("t{}-{}", t, i));
        got[t].push_back(p ? *p : -1);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<int> ports;
  for (const auto& v : got) {
    for (int p : v) {
      EXPECT_NE(p, -1);
      ports.insert(p);
    }
  }
  EXPECT_EQ(ports.size(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_FALSE(overlapped.load());
}

TEST(RegistryTest, SweepBoundaryAndTouch) {
  Fixture f;
  ServerRegistry reg(f.options());
  const std::int64_t t0 = f.now;
  const int a = reg.ReservePort("a").value();
  ASSERT_TRUE(reg.ReservePort("b"));
  reg.adoptInternal("running", 9100, std::nullopt, 1, false);
  reg.AddOfflineServer("stopped", 9099, std::nullopt);

  f.now = t0 + 30'000;  // exactly 30,000 ms old: kept
  reg.sweepStaleReservations();
  EXPECT_TRUE(reg.GetServer("a"));
  EXPECT_TRUE(reg.GetServer("b"));

  EXPECT_TRUE(reg.TouchReservation("a", a));       // a stays fresh
  EXPECT_FALSE(reg.TouchReservation("a", a + 1));  // wrong port: no touch
  EXPECT_FALSE(reg.TouchReservation("running", 9100));
  EXPECT_FALSE(reg.TouchReservation("missing", 9000));

  f.now = t0 + 30'001;  // one millisecond older: removed
  reg.sweepStaleReservations();
  EXPECT_TRUE(reg.GetServer("a"));
  EXPECT_FALSE(reg.GetServer("b"));
  EXPECT_TRUE(reg.GetServer("running"));  // other statuses never expire
  EXPECT_TRUE(reg.GetServer("stopped"));

  f.now = t0 + 30'000 + 30'001;
  reg.sweepStaleReservations();
  EXPECT_FALSE(reg.GetServer("a"));
  EXPECT_TRUE(reg.GetServer("running"));
}

TEST(RegistryTest, KeepAliveRefreshesTheReservationUntilConfirmed) {
  Fixture f;
  ServerRegistry reg(f.options());
  const int port = reg.ReservePort("launch").value();
  {
    ReservationKeepAlive keep(reg, "launch", port, std::chrono::milliseconds(1));
    f.now += 120'000;
    const std::int64_t target = f.now;
    testing::eventually([&] { return reg.GetServer("launch")->ReservedAt == target; },
                        std::chrono::seconds(10), std::chrono::milliseconds(1));
    EXPECT_EQ(reg.GetServer("launch")->ReservedAt, target);
    reg.sweepStaleReservations();
    ASSERT_TRUE(reg.GetServer("launch"));
    ASSERT_TRUE(reg.ConfirmServer("launch", port, 5));
  }
  // Once confirmed, the row is no reservation any more and is left as it is.
  EXPECT_EQ(reg.GetServer("launch")->Status, "running");
}

TEST(RegistryTest, SweepThreadRemovesStaleReservationsUntilStopped) {
  std::atomic<std::int64_t> now{1'000'000};
  RegistryOptions o;
  o.sweepPeriod = std::chrono::milliseconds(5);
  o.clock = [&] { return now.load(); };
  o.probe = [](int) { return false; };
  auto reg = NewServerRegistry(o);
  ASSERT_TRUE(reg->ReservePort("stale"));
  reg->adoptInternal("kept", 9001, std::nullopt, 1, false);
  now += 30'001;
  testing::eventually([&] { return !reg->GetServer("stale"); }, std::chrono::seconds(10),
                      std::chrono::milliseconds(2));
  EXPECT_FALSE(reg->GetServer("stale"));
  EXPECT_TRUE(reg->GetServer("kept"));

  reg->Stop();
  reg->Stop();  // a second stop is harmless
  ASSERT_TRUE(reg->ReservePort("late"));
  now += 60'000;
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_TRUE(reg->GetServer("late"));  // no sweep after Stop
}

}  // namespace
}  // namespace kessimbar::manager
