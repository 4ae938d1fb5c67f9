// The daemon's HTTPS listener as outsiders meet it: the TLS suites a scanner finds.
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
namespace {

using DaemonListenerTest = RealDaemonTest;

TEST_F(DaemonListenerTest, ScannerFindsOnlyEcdheAeadSuites) {
  if (!platform::lookPath("sslscan")) GTEST_SKIP() << "sslscan is needed";
  ASSERT_NO_FATAL_FAILURE(startDaemon());

  auto [code, xml] = runTool("sslscan", {"--no-colour", "--xml=-", "127.0.0.1:41250"});
  ASSERT_EQ(code, 0) << xml;
  // <cipher status="accepted" sslversion="TLSv1.2" bits="256" cipher="ECDHE-RSA-AES256-GCM-SHA384" .../>
  const std::regex cipher(R"re(<cipher status="(accepted|preferred)" sslversion="([^"]+)"[^>]* cipher="([^"]+)")re");
  int tls12 = 0;
  int tls13 = 0;
  for (auto it = std::sregex_iterator(xml.begin(), xml.end(), cipher); it != std::sregex_iterator(); ++it) {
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
  for (auto it = std::sregex_iterator(xml.begin(), xml.end(), protocol); it != std::sregex_iterator(); ++it) {
    enabled.push_back((*it)[1].str() + (*it)[2].str());
  }
  EXPECT_EQ(enabled, (std::vector<std::string>{"tls1.2", "tls1.3"})) << xml;
}

}  // namespace
}  // namespace kessimbar::e2e
