#include "manager/peers/peers.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_env.hpp"

namespace kessimbar::manager {
namespace KESSIMBAR_TEST_FILE_NS {

using kessimbar::testing::fileMode;
using kessimbar::testing::TempDir;
namespace json = common::json;

const std::string kFpA = std::string(64, 'a');
const std::string kFpB = "b0" + std::string(62, 'b');
const std::string kFpC = "abcdef012345" + std::string(52, 'c');

std::string read(const std::string& path) { return common::readFile(path).value_or("<missing>"); }

std::shared_ptr<Peers> load(const std::string& path) {
  auto store = Peers::loadFrom(path);
  EXPECT_TRUE(store.has_value()) << store.error().message();
  return store ? *store : std::make_shared<Peers>(path);
}

TEST(PeersTest, MissingFileIsEmptyAndFirstAddCreatesFileAndFolder) {
  TempDir dir;
  const std::string path = dir / "root/peers.json";
  auto peers = load(path);
  EXPECT_TRUE(peers->List().empty());
  ASSERT_TRUE(peers->Add(Peer{"office", "10.0.0.2", 43800, kFpA, 7}));
  EXPECT_EQ(fileMode(path), 0600u);
  EXPECT_EQ(fileMode(dir / "root"), 0700u);
  auto list = peers->List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_NE(list[0].addedAt, 7) << "addedAt is the time of the add, not the caller's";
  EXPECT_EQ(read(path),
            "[\n  {\n    \"label\": \"office\",\n    \"host\": \"10.0.0.2\",\n"
            "    \"port\": 43800,\n    \"fingerprint\": \"" +
                kFpA + "\",\n    \"addedAt\": " + std::to_string(list[0].addedAt) + "\n  }\n]");

  auto removed = peers->Remove(kFpA);
  EXPECT_TRUE(removed.existed);
  EXPECT_TRUE(removed.saved);
  EXPECT_EQ(read(path), "[]");
}

TEST(PeersTest, LoadKeepsTheLaterDuplicateAndReAddKeepsAddedAtAndPlace) {
  TempDir dir;
  const std::string path = dir / "peers.json";
  ASSERT_TRUE(common::writeFileMode(path,
                                    R"([
    {"label":"b","host":"h2","port":2,"fingerprint":")" +
                                        kFpB + R"(","addedAt":200},
    {"label":"old","host":"h0","port":1,"fingerprint":")" +
                                        kFpA + R"(","addedAt":50},
    {"LABEL":"a","host":"h1","port":1,"fingerprint":")" +
                                        kFpA + R"(","addedAt":100}
  ])",
                                    0600));
  auto peers = load(path);
  auto list = peers->List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (Peer{"a", "h1", 1, kFpA, 100}));
  EXPECT_EQ(list[1], (Peer{"b", "h2", 2, kFpB, 200}));

  ASSERT_TRUE(peers->Add(Peer{"renamed", "::1", 46900, kFpA, 999}));
  list = peers->List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (Peer{"renamed", "::1", 46900, kFpA, 100}));
  auto reloaded = load(path);
  EXPECT_EQ(reloaded->List(), list);
}

TEST(PeersTest, LoadRefusesWhatIsNotAnArrayOfPeers) {
  TempDir dir;
  const std::string path = dir / "peers.json";
  for (const char* text : {"{}", "[1]", R"([{"port":"x"}])", "[{"}) {
    ASSERT_TRUE(common::writeFileMode(path, text, 0600));
    EXPECT_FALSE(Peers::loadFrom(path).has_value()) << text;
  }
  ASSERT_TRUE(common::writeFileMode(path, "null", 0600));
  EXPECT_TRUE(load(path)->List().empty());
}

TEST(PeersTest, LoadSkipsAStoredPortThatIsNotATcpPortWithALogLine) {
  // 112037 would reach 46501 once cut to 16 bits; 2^32 does not even fit the record's port;
  // 1e3 is no integer.
  TempDir dir;
  const std::string path = dir / "peers.json";
  ASSERT_TRUE(common::writeFileMode(path,
                                    R"([
    {"label":"wraps","host":"h1","port":112037,"fingerprint":")" +
                                        kFpA + R"(","addedAt":1},
    {"label":"huge","host":"h2","port":4294967296,"fingerprint":")" +
                                        kFpC + R"(","addedAt":2},
    {"label":"float","host":"h4","port":1e3,"fingerprint":")" +
                                        std::string(64, 'd') + R"(","addedAt":4},
    {"label":"ok","host":"h3","port":46900,"fingerprint":")" +
                                        kFpB + R"(","addedAt":3}
  ])",
                                    0600));
  kessimbar::testing::LogCapture log;
  auto peers = load(path);
  EXPECT_EQ(peers->List(), (std::vector<Peer>{Peer{"ok", "h3", 46900, kFpB, 3}}));
  EXPECT_TRUE(log.contains("peers: skipping wraps (aaaaaaaaaaaa) in " + path +
                           ": port 112037 is not a TCP port (1-65535)"))
      << log.text();
  EXPECT_TRUE(log.contains("peers: skipping huge (abcdef012345) in " + path +
                           ": port 4294967296 is not a TCP port (1-65535)"))
      << log.text();
  EXPECT_TRUE(log.contains("peers: skipping float (dddddddddddd) in " + path +
                           ": port 1000.0 is not a TCP port (1-65535)"))
      << log.text();
}

TEST(PeersTest, PeerPortsFromOutside) {
  // No port or 0: try the API ports; anything else must be a TCP port.
  EXPECT_EQ(peerPortFromJSON(json::Value()), 0);
  EXPECT_EQ(peerPortFromJSON(json::Value(0)), 0);
  EXPECT_EQ(peerPortFromJSON(json::Value(43800)), 43800);
  EXPECT_EQ(peerPortFromJSON(json::Value(0.0)).error().message(),
            "port 0.0 is not a TCP port (1-65535)");
  EXPECT_EQ(peerPortFromText(""), 0);
  EXPECT_EQ(peerPortFromText("0"), 0);
  EXPECT_EQ(peerPortFromText("65535"), 65535);
  EXPECT_EQ(peerPortFromText("1e3").error().message(), "port 1e3 is not a TCP port (1-65535)");
}

TEST(PeersTest, ResolveByExactLabelOrLongFingerprintPrefix) {
  TempDir dir;
  auto peers = std::make_shared<Peers>(dir / "peers.json");
  ASSERT_TRUE(peers->Add(Peer{"Office", "h1", 1, kFpA, 0}));
  ASSERT_TRUE(peers->Add(Peer{"lab", "h2", 2, kFpC, 0}));
  // A label that is also a prefix of another peer's fingerprint.
  ASSERT_TRUE(peers->Add(Peer{kFpC.substr(0, 12), "h3", 3, kFpB, 0}));
  struct Case {
    std::string ref;
    std::string want;  // fingerprint, "" for not found
  };
  const std::vector<Case> cases = {
      {"Office", kFpA},
      {"office", ""},              // labels match with their case only
      {"aaaaaaaaaaa", ""},         // 11 characters: labels only
      {"aaaaaaaaaaaa", kFpA},      // 12 characters: a prefix
      {"AAAAAAAAAAAAAAAA", kFpA},  // upper-case hex
      {"b0bbbbbbbbbb", kFpB},      //
      {"abcdef012345", ""},        // label of one, prefix of another
      {"abcdef012345c", kFpC},     // longer prefix: only the one
      {kFpA, kFpA},                // the whole fingerprint
      {"", ""},                    //
      {"nobody", ""},
  };
  for (const auto& c : cases) {
    auto got = peers->Resolve(c.ref);
    EXPECT_EQ(got ? got->fingerprint : "", c.want) << c.ref;
  }
}

TEST(PeersTest, RemoveOfAnUnknownPeerWritesNothingAndAFailedSaveIsReported) {
  TempDir dir;
  const std::string path = dir / "peers.json";
  auto peers = std::make_shared<Peers>(path);
  ASSERT_TRUE(peers->Add(Peer{"a", "h", 1, kFpA, 0}));
  std::filesystem::remove(path);
  auto none = peers->Remove(kFpB);
  EXPECT_FALSE(none.existed);
  EXPECT_FALSE(common::exists(path));

  // A folder that cannot be made (its parent is a file): the save fails, the record goes.
  ASSERT_TRUE(common::writeFileMode(dir / "file", "x", 0600));
  Peers broken(dir / "file/sub/peers.json");
  EXPECT_FALSE(broken.Add(Peer{"a", "h", 1, kFpA, 0}));
  EXPECT_EQ(broken.List().size(), 1u) << "a failed add keeps the record in memory";
  auto removed = broken.Remove(kFpA);
  EXPECT_TRUE(removed.existed);
  EXPECT_FALSE(removed.saved);
  EXPECT_TRUE(broken.List().empty());
}

TEST(PeersTest, AuthorityBracketsIPv6Literals) {
  EXPECT_EQ(peerAuthority("10.0.0.2", 41250), "10.0.0.2:41250");
  EXPECT_EQ(peerAuthority("box.local", 1), "box.local:1");
  EXPECT_EQ(peerAuthority("fe80::1", 43800), "[fe80::1]:43800");
}

}  // namespace
}  // namespace kessimbar::manager
