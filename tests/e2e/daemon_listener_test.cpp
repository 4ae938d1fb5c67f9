// The daemon's HTTPS listener as outsiders meet it: the TLS suites a scanner finds, and the
// connection slots that hosts on the network cannot take from the machine's own programs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/daemon_harness.hpp"

namespace kessimbar::e2e {
namespace KESSIMBAR_TEST_FILE_NS {

using DaemonListenerTest = RealDaemonTest;

TEST_F(DaemonListenerTest, ScannerFindsOnlyEcdheAeadSuites) {
  if (!platform::lookPath("sslscan")) GTEST_SKIP() << "sslscan is needed";
  ASSERT_NO_FATAL_FAILURE(startDaemon());

  auto [code, xml] = runTool("sslscan", {"--no-colour", "--xml=-", "127.0.0.1:41250"});
  ASSERT_EQ(code, 0) << xml;
  // <cipher status="accepted" sslversion="TLSv1.2" bits="256" cipher="ECDHE-RSA-AES256-GCM-SHA384"
  // .../>
  const std::regex cipher(
      R"re(<cipher status="(accepted|preferred)" sslversion="([^"]+)"[^>]* cipher="([^"]+)")re");
  int tls12 = 0;
  int tls13 = 0;
  for (auto it = std::sregex_iterator(xml.begin(), xml.end(), cipher); it != std::sregex_iterator();
       ++it) {
    const std::string version = (*it)[2];
    const std::string name = (*it)[3];
    if (version == "TLSv1.3") {
      ++tls13;
      continue;
    }
    ++tls12;
    EXPECT_EQ(version, "TLSv1.2") << name;
    EXPECT_TRUE(name.starts_with("ECDHE-")) << version << " " << name;
    EXPECT_FALSE(name.ends_with("-SHA")) << version << " " << name;
    EXPECT_TRUE(name.find("-GCM-") != std::string::npos || name.ends_with("-CHACHA20-POLY1305"))
        << version << " " << name;
  }
  EXPECT_GT(tls12, 0) << xml;
  EXPECT_GT(tls13, 0) << xml;

  // <protocol type="tls" version="1.2" enabled="1" />
  const std::regex protocol(R"re(<protocol type="([a-z]+)" version="([0-9.]+)" enabled="1")re");
  std::vector<std::string> enabled;
  for (auto it = std::sregex_iterator(xml.begin(), xml.end(), protocol);
       it != std::sregex_iterator(); ++it) {
    enabled.push_back((*it)[1].str() + (*it)[2].str());
  }
  EXPECT_EQ(enabled, (std::vector<std::string>{"tls1.2", "tls1.3"})) << xml;
}

// An open TCP connection from `source` that never starts its handshake; -1 on failure.
int idleConnection(const std::string& source, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(41250);
  ::inet_pton(AF_INET, target.c_str(), &to.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the server has ended the connection (its FIN has arrived).
bool closedByServer(int fd) {
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
}

// Hosts on the network open idle connections (the handshake never starts): one address more
// than its share, then nine more addresses until the slots for them are gone. The command line
// on the machine itself still reaches its daemon.
TEST_F(DaemonListenerTest, RemoteCallersCannotTakeTheLoopbackSlots) {
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  // Ten addresses that are not loopback, inside this test's own network namespace.
  std::vector<std::string> hosts;
  for (int i = 1; i <= 10; ++i) {
    hosts.push_back("10.213.0." + std::to_string(i));
    auto [code, out] = runTool("ip", {"addr", "add", hosts.back() + "/32", "dev", "lo"});
    ASSERT_EQ(code, 0) << out;
  }

  struct Fds {
    std::vector<int> list;
    ~Fds() {
      for (int fd : list) ::close(fd);
    }
  } fds;
  auto open = [&](const std::string& host, int n) {
    for (int i = 0; i < n; ++i) {
      int fd = idleConnection(host, hosts[0]);
      ASSERT_GE(fd, 0) << host << " #" << i << ": " << std::strerror(errno);
      fds.list.push_back(fd);
    }
  };
  ASSERT_NO_FATAL_FAILURE(open(hosts[0], 40));
  for (std::size_t h = 1; h < hosts.size(); ++h) ASSERT_NO_FATAL_FAILURE(open(hosts[h], 30));

  auto [code, out] = cli({"clients", "list"});
  EXPECT_EQ(code, 0) << out << daemonLog();
  EXPECT_EQ(apiRequest("GET", "/api/info").status, 200);

  // The daemon accepts in arrival order, so every flood connection has been dealt with by the
  // time the command line was answered: 8 over the first address's 32, and of the 270 from
  // the other nine, those beyond the 224 slots that remote callers share.
  int closed = 0;
  for (int fd : fds.list) closed += closedByServer(fd) ? 1 : 0;
  EXPECT_EQ(closed, 8 + (270 - (224 - 32)));
}

}  // namespace
}  // namespace kessimbar::e2e
