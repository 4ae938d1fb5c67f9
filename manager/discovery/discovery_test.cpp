/*
 * Checks the responder, the probe, the rate limiter, the JSON record and the interface filter,
 * largely over real UDP sockets on loopback. Two helpers play the other side: Udp acts as a client
 * towards a real responder, and FakeResponder as a peer towards a real probe. Clocks, interface
 * lists and record sources are injected where the outcome would otherwise depend on the machine.
 * To show that something did not happen, the tests rely on the single responder thread handling
 * datagrams in order, and on captured log lines. The multicast path runs in a private network
 * namespace and is skipped where none can be entered.
 */
#include "manager/discovery/discovery.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/version.hpp"
#include "common/words/nickname.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/private_network.hpp"
#include "tests/support/test_env.hpp"

namespace kessimbar::manager {
namespace KESSIMBAR_TEST_FILE_NS {

const std::string kFp = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

using testing::LogCapture;

// A UDP socket on 127.0.0.x with an ephemeral port.
class Udp {
 public:
  explicit Udp(const char* ip = "127.0.0.1", std::uint16_t port = 0) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &sa.sin_addr);
    // A constructor has no return value, so the outcome is kept for ok(), which tests assert where
    // a failed bind would mislead them.
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    // Must hold the buffer's size on entry. getsockname then overwrites sa, which turns a
    // requested port 0 into the port the kernel picked.
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~Udp() { ::close(fd_); }
  bool ok() const { return ok_; }
  std::uint16_t port() const { return port_; }

  void sendTo(std::string_view data, std::uint16_t port, const char* ip = "127.0.0.1") const {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &sa.sin_addr);
    ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  // Answers the address that receive() filled in; for a probe that is an ephemeral port the test
  // cannot know beforehand.
  void replyTo(std::string_view data, const sockaddr_in& to) const {
    ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  // Blocks until a datagram arrives.
  std::string receive(sockaddr_in* from = nullptr) const {
    // Larger than kDiscoveryBufferSize (8192), because recvfrom discards whatever does not fit.
    std::string buf(9000, '\0');
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    const ssize_t n =
        ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&sa), &len);
    if (from != nullptr) *from = sa;
    // A failed receive yields an empty string, the same as an empty datagram.
    buf.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return buf;
  }
  // Whether a datagram is already queued (no waiting).
  bool pending() const {
    pollfd p{fd_, POLLIN, 0};
    // A time-out of 0 makes poll return at once, so the answer holds for this moment only. It
    // proves absence only after a later datagram has been received.
    return ::poll(&p, 1, 0) == 1;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::uint16_t port_ = 0;
};

DiscoverySources fixedSources(std::string name, std::vector<std::string> addrs) {
  // The lambdas hold copies, because the responder calls them from its own thread after this
  // function has returned.
  return {[name] { return name; }, [addrs] { return addrs; }};
}

DiscoveryOptions localOptions(std::vector<std::uint16_t> ports = {0}) {
  DiscoveryOptions o;
  o.ports = std::move(ports);
  // With no interfaces nothing is joined, so these responders are reached by unicast on loopback
  // and stay out of the real network's group.
  o.interfaces = [] {
    return common::Result<std::vector<NetInterface>>(std::vector<NetInterface>{});
  };
  // The name contains <, > and & so that the record test can check their escaping.
  o.sources = fixedSources("Lab <PC> & co", {"192.168.1.20"});
  return o;
}

TEST(DiscoveryInfoTest, RecordLayoutAndEscaping) {
  DiscoveryInfo info = BuildDiscoveryInfo(41250, 41234, kFp, fixedSources("Lab <PC> & co", {}));
  EXPECT_EQ(info.nickname, common::words::Nickname(kFp));
  EXPECT_EQ(common::json::compact(toJSON(info)),
            "{\"type\":\"manager\",\"name\":\"Kessimbar Manager\",\"version\":\"" +
                std::string(common::kVersion) +
                "\",\"scheme\":\"https\",\"httpPort\":41250,\"fingerprint\":\"" + kFp +
                "\",\"nickname\":\"" + info.nickname +
                "\",\"os\":\"linux\",\"hostname\":\"Lab \\u003cPC\\u003e \\u0026 co\","
                "\"addresses\":null,\"discoveryPort\":41234,\"machineHost\":\"" +
                platform::hostnameOrUnknown() + "\"}");

  info = BuildDiscoveryInfo(1, 2, kFp, fixedSources("x", {"10.0.0.5", "192.168.1.20"}));
  auto back = parseDiscoveryInfo(common::json::compact(toJSON(info)));
  ASSERT_TRUE(back);
  // The defaulted operator== covers all fields, so a field added to the struct but forgotten in
  // the encoder or decoder fails here once it holds a value other than its default.
  EXPECT_EQ(*back, info);

  // Keys match without regard to case; wrong types and non-objects are refused.
  auto loose = parseDiscoveryInfo(R"({"TYPE":"manager","Fingerprint":"ab","HTTPPORT":7})");
  ASSERT_TRUE(loose);
  EXPECT_EQ(loose->type, "manager");
  EXPECT_EQ(loose->fingerprint, "ab");
  EXPECT_EQ(loose->httpPort, 7);
  EXPECT_FALSE(parseDiscoveryInfo(R"({"httpPort":"7"})"));
  EXPECT_FALSE(parseDiscoveryInfo("[1]"));
  // The text must be one whole document: a valid object followed by anything else is refused.
  EXPECT_FALSE(parseDiscoveryInfo("{} trailing"));
}

TEST(DiscoveryInfoTest, DefaultSourcesFollowTheConfiguredName) {
  testing::TempDir dir;
  testing::ScopedEnv root("KESSIMBAR_INSTANCES_ROOT", dir.path());
  testing::ScopedEnv name("KESSIMBAR_MANAGER_NAME", "  Studio  ");
  DiscoveryInfo info = BuildDiscoveryInfo(41250, 41234, kFp);
  // The spaces around the configured name are trimmed.
  EXPECT_EQ(info.hostname, "Studio");
  EXPECT_EQ(info.machineHost, platform::hostnameOrUnknown());
  // nullopt stands for "no addresses", so on a machine without any, both sides are empty lists.
  EXPECT_EQ(info.addresses.value_or(std::vector<std::string>{}), getLocalIPv4Addresses());
  // Nothing is cached between calls: the new value shows in the very next record.
  testing::ScopedEnv renamed("KESSIMBAR_MANAGER_NAME", "Attic");
  EXPECT_EQ(BuildDiscoveryInfo(41250, 41234, kFp).hostname, "Attic");
}

TEST(DiscoveryResponderTest, AnswersTheExactRequestOnly) {
  LogCapture logs;
  // The responder's thread reads currentName while the test changes it, hence the lock. Both are
  // declared before the responder, so they are destroyed only after its thread has been joined.
  std::mutex mu;
  std::string currentName = "first";
  DiscoveryOptions opts = localOptions();
  opts.sources.managerName = [&] {
    std::lock_guard lock(mu);
    return currentName;
  };
  auto responder = DiscoveryResponder::start(43800, kFp, opts);
  ASSERT_TRUE(responder) << responder.error().message();
  const int port = (*responder)->port();
  ASSERT_GT(port, 0);
  EXPECT_TRUE(
      logs.contains("warning: did not join multicast on any interface; discovery will not work"));
  EXPECT_TRUE(logs.contains(
      fmt::format("Discovery listener on UDP {}, group 239.255.0.42 on 0 iface(s)", port)));

  Udp client;
  ASSERT_TRUE(client.ok());
  // Ignored: wrong case, extra text, nothing. Answered: the request with white space around it.
  for (const char* junk : {"kessimbar_discover", "KESSIMBAR_DISCOVER please", "", "{}"}) {
    client.sendTo(junk, static_cast<std::uint16_t>(port));
  }
  client.sendTo(" \tKESSIMBAR_DISCOVER\r\n", static_cast<std::uint16_t>(port));
  const std::string reply = client.receive();
  // The responder handles datagrams in order: had it answered any of the junk, that reply would
  // have arrived first and a second datagram would be waiting now.
  EXPECT_FALSE(client.pending());
  EXPECT_EQ(reply.back(), '}');  // compact, no final line feed
  auto info = parseDiscoveryInfo(reply);
  ASSERT_TRUE(info) << reply;
  EXPECT_EQ(info->httpPort, 43800);
  EXPECT_EQ(info->discoveryPort, port);
  EXPECT_EQ(info->fingerprint, kFp);
  EXPECT_EQ(info->hostname, "first");
  EXPECT_EQ(info->addresses, std::vector<std::string>{"192.168.1.20"});
  EXPECT_EQ(info->os, "linux");

  {
    // The first reply has arrived and the next request is not yet sent, so the change falls
    // cleanly between the two.
    std::lock_guard lock(mu);
    currentName = "renamed";
  }
  client.sendTo("KESSIMBAR_DISCOVER", static_cast<std::uint16_t>(port));
  info = parseDiscoveryInfo(client.receive());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->hostname, "renamed");
  // Needs no wait: the second reply is here, and the single responder thread logged the first
  // before it took up the second request.
  EXPECT_TRUE(logs.contains(fmt::format("Discovery reply sent to 127.0.0.1:{}", client.port())));
}

TEST(DiscoveryResponderTest, BusyPortFallsThroughToTheNext) {
  LogCapture logs;
  // Holds its port for the whole test, so the responder's bind to the same port must fail.
  Udp busy("0.0.0.0");
  ASSERT_TRUE(busy.ok());
  // The final 0 lets the system choose, so the second attempt does not depend on a particular port
  // being free.
  auto responder = DiscoveryResponder::start(1, kFp, localOptions({busy.port(), 0}));
  ASSERT_TRUE(responder) << responder.error().message();
  EXPECT_NE((*responder)->port(), busy.port());
  EXPECT_TRUE(
      logs.contains(fmt::format("Port {0} unavailable (listen udp4 0.0.0.0:{0}: bind: address "
                                "already in use), trying next...",
                                busy.port())));

  Udp client;
  client.sendTo("KESSIMBAR_DISCOVER", static_cast<std::uint16_t>((*responder)->port()));
  auto info = parseDiscoveryInfo(client.receive());
  ASSERT_TRUE(info);
  // The record must name the port really bound, not the first one asked for.
  EXPECT_EQ(info->discoveryPort, (*responder)->port());

  // Now both listed ports are taken, so start() runs out of candidates and names them all in its
  // error.
  Udp busy2("0.0.0.0");
  auto none = DiscoveryResponder::start(1, kFp, localOptions({busy.port(), busy2.port()}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            fmt::format("could not bind any discovery port: [{} {}]", busy.port(), busy2.port()));
}

TEST(DiscoveryResponderTest, InterfaceSelectionAndJoinFailures) {
  LogCapture logs;
  DiscoveryOptions opts = localOptions();
  opts.interfaces = [] {
    // The flags are up, loopback and multicast, in that order. lo meets every other condition and
    // is skipped only for being loopback.
    std::vector<NetInterface> list = {
        {1, "lo", true, true, true, {"127.0.0.1"}},
        {900001, "gone0", true, false, true, {"10.1.0.1"}},   // joins and fails: no such device
        {900002, "down0", false, false, true, {"10.2.0.1"}},  // skipped: down
        {900003, "nomc0", true, false, false, {"10.3.0.1"}},  // skipped: no multicast
        {900004, "v6only", true, false, true, {}},            // skipped: no IPv4
    };
    return common::Result<std::vector<NetInterface>>(list);
  };
  auto responder = DiscoveryResponder::start(1, kFp, opts);
  ASSERT_TRUE(responder);
  EXPECT_EQ((*responder)->joinedInterfaces(), 0);
  EXPECT_TRUE(logs.contains("JoinGroup on gone0 failed: setsockopt: no such device"))
      << logs.text();
  // With none joined and one failure logged, the other four were filtered out before any join was
  // tried.
  EXPECT_EQ(logs.count("JoinGroup on"), 1u);
  EXPECT_TRUE(logs.contains("warning: did not join multicast on any interface"));

  // Unlike a failed join, a failed enumeration stops start(), and its message reaches the caller
  // unchanged.
  opts.interfaces = [] {
    return common::Result<std::vector<NetInterface>>(
        common::fail("route ip+net: netlinkrib: boom"));
  };
  auto failed = DiscoveryResponder::start(1, kFp, opts);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "route ip+net: netlinkrib: boom");
}

TEST(DiscoveryResponderTest, RepliesAndLogLinesAreLimitedPerSource) {
  LogCapture logs;
  DiscoveryOptions opts = localOptions();
  opts.limits.replyBurst = 2;
  opts.limits.repliesPerSecond = 0.5;
  opts.limits.logBurst = 1;
  opts.limits.logLinesPerSecond = 0.5;
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // Atomic because the limiter reads the clock on the responder's thread while the test moves it.
  // Until it moves, time stands still and no bucket refills.
  std::atomic<std::int64_t> offsetMs{0};
  opts.limiterClock = [&] { return now + std::chrono::milliseconds(offsetMs.load()); };
  auto responder = DiscoveryResponder::start(1, kFp, opts);
  ASSERT_TRUE(responder);
  const auto port = static_cast<std::uint16_t>((*responder)->port());

  Udp flooder("127.0.0.1");
  Udp other("127.0.0.2");
  ASSERT_TRUE(flooder.ok() && other.ok());
  // Traced with a reply burst of 2 and a log burst of 1: requests 1 and 2 are answered, 3 to 5
  // withheld. Each of the five wants a log line, but only the first gets one, which leaves 4
  // suppressed.
  for (int i = 0; i < 5; ++i) flooder.sendTo("KESSIMBAR_DISCOVER", port);
  other.sendTo("KESSIMBAR_DISCOVER", port);
  EXPECT_FALSE(other.receive().empty());  // another source is served...
  // ...after the five requests before it were handled: two were answered.
  EXPECT_FALSE(flooder.receive().empty());
  EXPECT_FALSE(flooder.receive().empty());
  EXPECT_FALSE(flooder.pending());
  EXPECT_EQ(logs.count("Discovery reply sent to 127.0.0.1:"), 1u);
  // The responder logs after sending, so the client can hold the reply before the line exists;
  // hence the wait.
  EXPECT_TRUE(logs.waitFor("Discovery reply sent to 127.0.0.2:"));

  // Time refills the buckets; the next line tells how many lines were withheld.
  offsetMs = 10'000;
  flooder.sendTo("KESSIMBAR_DISCOVER", port);
  EXPECT_FALSE(flooder.receive().empty());
  EXPECT_TRUE(logs.waitFor("discovery: 4 log line(s) about 127.0.0.1 suppressed")) << logs.text();
  // The reply's own line follows the count of those withheld.
  EXPECT_TRUE(testing::eventually(
      [&] { return logs.count("Discovery reply sent to 127.0.0.1:") == 2u; },
      std::chrono::minutes(1)))
      << logs.text();
}

TEST(DiscoveryRateLimiterTest, BucketsAndBoundedTable) {
  auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  std::chrono::milliseconds offset{0};
  DiscoveryLimits limits;
  limits.replyBurst = 3;
  limits.repliesPerSecond = 1;
  limits.logBurst = 2;
  limits.logLinesPerSecond = 0.1;
  limits.globalReplyBurst = 5;
  limits.globalRepliesPerSecond = 1;
  limits.maxSources = 3;
  DiscoveryRateLimiter rl(limits, [&] { return t0 + offset; });

  for (int i = 0; i < 3; ++i) EXPECT_TRUE(rl.allowReply("a")) << i;
  EXPECT_FALSE(rl.allowReply("a"));
  // "a" spent 3 of the 5 global tokens and "b" takes the other 2. This works out only if the
  // refused fourth call for "a" cost no global token.
  EXPECT_TRUE(rl.allowReply("b"));
  EXPECT_TRUE(rl.allowReply("b"));
  EXPECT_FALSE(rl.allowReply("c"));  // the global bucket (5) is empty
  offset = std::chrono::milliseconds(1000);
  EXPECT_TRUE(rl.allowReply("a"));  // one token back for "a" and for all
  // One second at 1 a second returned a single token to "a" and a single global one; the call
  // before took both.
  EXPECT_FALSE(rl.allowReply("a"));

  // Starts at 99 to show that allowLog writes the 0 itself rather than leaving the variable alone.
  std::uint64_t suppressed = 99;
  EXPECT_TRUE(rl.allowLog("a", suppressed));
  EXPECT_EQ(suppressed, 0u);
  EXPECT_TRUE(rl.allowLog("a", suppressed));
  EXPECT_FALSE(rl.allowLog("a", suppressed));
  EXPECT_FALSE(rl.allowLog("a", suppressed));
  // Ten seconds at 0.1 a second give back one log token. The line it permits reports the two
  // refusals just before.
  offset += std::chrono::seconds(10);
  EXPECT_TRUE(rl.allowLog("a", suppressed));
  EXPECT_EQ(suppressed, 2u);
}

TEST(DiscoveryRateLimiterTest, SourceTableIsBounded) {
  auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  std::chrono::milliseconds offset{0};
  DiscoveryLimits limits;
  limits.replyBurst = 3;
  limits.repliesPerSecond = 1;
  limits.maxSources = 2;
  DiscoveryRateLimiter rl(limits, [&] { return t0 + offset; });
  // One of three tokens is used for each source, so neither bucket is full and neither source may
  // be forgotten yet.
  EXPECT_TRUE(rl.allowReply("a"));
  EXPECT_TRUE(rl.allowReply("b"));
  // Full, and neither source is idle yet: a new one is turned away.
  EXPECT_FALSE(rl.allowReply("c"));
  std::uint64_t suppressed = 0;
  // Log lines and replies share one table, so a source that finds no room gets neither.
  EXPECT_FALSE(rl.allowLog("c", suppressed));
  EXPECT_EQ(rl.trackedSources(), 2u);
  // Once their buckets have refilled they are forgotten and make room.
  offset = std::chrono::seconds(1);
  // One second at 1 a second restores the single token that "a" and "b" each used, so both are
  // back at 3 of 3.
  EXPECT_TRUE(rl.allowReply("c"));
  // 1 rather than 2: making room for "c" dropped both idle sources, not just one.
  EXPECT_EQ(rl.trackedSources(), 1u);
}

// A fake manager: receives one request on its port and records it; the first one also sends the
// given replies back, in order.
struct FakeResponder {
  Udp sock;
  // Written by the task without a lock, so read it only after joining.
  std::string request;
  std::thread task;

  void serve(std::vector<std::string> replies) {
    // The thread owns the replies but refers to this object, which therefore has to stay in place
    // until the join.
    task = std::thread([this, replies = std::move(replies)] {
      sockaddr_in from{};
      // Waits without a time limit: if no request ever reaches this port, the join in the
      // destructor hangs.
      request = sock.receive(&from);
      for (const auto& r : replies) sock.replyTo(r, from);
    });
  }
  ~FakeResponder() {
    if (task.joinable()) task.join();
  }
};

// addrs is inserted as raw JSON, so pass null or a bracketed list; the other arguments go in
// unescaped.
std::string record(const std::string& fp, const std::string& host, const std::string& addrs,
                   const std::string& type = "manager") {
  return R"({"type":")" + type +
         R"(","name":"Kessimbar Manager","version":"0.7.7","scheme":"https",)" +
         R"("httpPort":41250,"fingerprint":")" + fp +
         R"(","nickname":"n","os":"linux","hostname":")" + host + R"(","addresses":)" + addrs +
         R"(,"discoveryPort":41234,"machineHost":"m"})";
}

TEST(ProbeTest, FiltersDuplicatesSelfForeignAndMalformed) {
  const std::string a(64, 'a'), b(64, 'b'), own(64, 'f');
  FakeResponder f1, f2, f3;
  ASSERT_TRUE(f1.sock.ok() && f2.sock.ok() && f3.sock.ok());
  // The first five replies each fail for a reason of their own: not JSON, foreign type, own
  // fingerprint, empty fingerprint, not an object. The sixth is kept, the seventh repeats its
  // fingerprint, and the eighth shows that the probe keeps collecting after each drop.
  f1.serve({
      "not json",
      record(std::string(64, 'c'), "foreign", "null", "toolbox"),
      record(own, "myself", "null"),
      record("", "nameless", "null"),
      R"([1,2])",
      record(a, "first", R"(["127.0.0.1","10.0.0.5"])"),
      record(a, "second", R"(["10.9.9.9"])"),
      record(b, "bee", "null"),
  });
  f2.serve({});
  f3.serve({});

  ProbeOptions opts;
  opts.ports = {f1.sock.port(), f2.sock.port(), f3.sock.port()};
  opts.destination = "127.0.0.1";
  // Takes the full two seconds, since the probe listens until its deadline however many replies
  // have come.
  auto found = probeLANManagers(std::chrono::milliseconds(2000), own, opts);
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].fingerprint, a);
  EXPECT_EQ((*found)[0].hostname, "first");
  EXPECT_EQ((*found)[0].addresses,
            (std::vector<std::string>{"127.0.0.1", "127.0.0.1", "10.0.0.5"}));
  EXPECT_EQ((*found)[1].fingerprint, b);
  // A null list leaves the sender's address alone.
  EXPECT_EQ((*found)[1].addresses, std::vector<std::string>{"127.0.0.1"});

  // The joins make it valid to read the request fields below, which the threads wrote.
  f1.task.join();
  f2.task.join();
  f3.task.join();
  for (auto* f : {&f1, &f2, &f3}) EXPECT_EQ(f->request, "KESSIMBAR_DISCOVER");
}

TEST(ProbeTest, NothingHeardIsAnEmptyList) {
  Udp silent;
  ProbeOptions opts;
  opts.ports = {silent.port()};
  opts.destination = "127.0.0.1";
  auto found = probeLANManagers(std::chrono::milliseconds(200), kFp, opts);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
  // The request was queued on this socket during the probe, so the read returns at once and shows
  // that silence was not due to a request never sent.
  EXPECT_EQ(silent.receive(), "KESSIMBAR_DISCOVER");
}

// Runs `body` on a thread of its own inside a fresh network namespace with a veth pair
// (10.200.0.1/24 on one end) and a multicast route, so nothing reaches the machine's interfaces.
// Returns false when namespaces are not available (not root, or no veth support).
bool inPrivateNetwork(const std::function<void()>& body, std::string& why) {
  bool ran = false;
  // A Linux network namespace can be entered by one thread alone, and threads started from it
  // inherit it. So the responder's thread runs inside too, while the rest of the test process
  // keeps its own network.
  std::thread t([&] {
    // A veth end has a link only while its peer is up as well, so both are brought up. The route
    // comes last because it needs kdisc0 to be up.
    const auto made = testing::enterNetworkNamespace(
        {{"link", "set", "lo", "up"},
         {"link", "add", "kdisc0", "type", "veth", "peer", "name", "kdisc1"},
         {"link", "set", "kdisc1", "up"},
         {"addr", "add", "10.200.0.1/24", "dev", "kdisc0"},
         {"link", "set", "kdisc0", "up"},
         {"route", "add", "224.0.0.0/4", "dev", "kdisc0"}},
        why);
    if (made != testing::NetworkNamespace::entered) {
      return;
    }
    // Set before the body runs, so that a failed assertion inside it counts as a failure and is
    // not mistaken for a skipped test.
    ran = true;
    body();
  });
  t.join();
  return ran;
}

TEST(DiscoveryMulticastTest, ProbeFindsResponderThroughTheGroup) {
  testing::TempDir dir;
  testing::ScopedEnv root("KESSIMBAR_INSTANCES_ROOT", dir.path());
  testing::ScopedEnv name("KESSIMBAR_MANAGER_NAME", "netns manager");
  LogCapture logs;
  std::string why;
  const bool ran = inPrivateNetwork(
      [&] {
        // The namespace's ports are its own, so the fixed ports are free here; take the first to
        // show that the second one is used and still found.
        Udp squatter("0.0.0.0", kDiscoveryPorts[0]);
        ASSERT_TRUE(squatter.ok());
        auto responder = DiscoveryResponder::start(41250, kFp);
        ASSERT_TRUE(responder) << responder.error().message();
        EXPECT_EQ((*responder)->port(), kDiscoveryPorts[1]);
        // Only kdisc0 qualifies: lo is loopback, and kdisc1 was given no IPv4 address.
        EXPECT_EQ((*responder)->joinedInterfaces(), 1);
        EXPECT_TRUE(logs.contains("joined 239.255.0.42 on kdisc0")) << logs.text();

        // A different fingerprint makes the probe act as a second manager; with kFp it would drop
        // the reply, as shown further down.
        auto found = probeLANManagers(std::chrono::milliseconds(2000), std::string(64, 'e'));
        ASSERT_TRUE(found) << found.error().message();
        ASSERT_EQ(found->size(), 1u) << logs.text();
        const DiscoveryInfo& info = (*found)[0];
        EXPECT_EQ(info.fingerprint, kFp);
        EXPECT_EQ(info.discoveryPort, kDiscoveryPorts[1]);
        EXPECT_EQ(info.httpPort, 41250);
        EXPECT_EQ(info.hostname, "netns manager");
        // The same address twice: first as the datagram's sender, then from the responder's own
        // list.
        EXPECT_EQ(info.addresses, (std::vector<std::string>{"10.200.0.1", "10.200.0.1"}));
        // A manager hears its own multicast answer and drops it.
        auto self = probeLANManagers(std::chrono::milliseconds(500), kFp);
        ASSERT_TRUE(self);
        EXPECT_TRUE(self->empty());
      },
      why);
  if (!ran) GTEST_SKIP() << "no private network namespace: " << why;
}

TEST(NetInterfaceTest, LocalAddressesSkipDownAndLoopback) {
  std::vector<NetInterface> list = {
      {1, "lo", true, true, false, {"127.0.0.1"}},
      {2, "eth0", true, false, true, {"192.168.1.20", "192.168.1.21"}},
      {3, "wg0", true, false, false, {"10.0.0.5"}},
      {4, "eth1", false, false, true, {"172.16.0.1"}},
  };
  EXPECT_EQ(localIPv4Addresses(list),
            (std::vector<std::string>{"192.168.1.20", "192.168.1.21", "10.0.0.5"}));
  EXPECT_TRUE(localIPv4Addresses({}).empty());
  // Only the presence of an address matters here, so loopback qualifies too.
  EXPECT_TRUE(hasIPv4(list[0]));
  EXPECT_FALSE(hasIPv4(NetInterface{}));

  // The real machine's addresses are not known in advance, so two ways of getting them are
  // compared with each other.
  auto real = listInterfaces();
  ASSERT_TRUE(real) << real.error().message();
  EXPECT_EQ(getLocalIPv4Addresses(), localIPv4Addresses(*real));
}

}  // namespace
}  // namespace kessimbar::manager
