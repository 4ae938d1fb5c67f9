#include "manager/api/vault_routes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <thread>

#include "common/crypto.hpp"
#include "common/json.hpp"
#include "manager/api/api.hpp"
#include "manager/api/api_test_support.hpp"
#include "manager/secrets/secrets.hpp"
#include "manager/vault/vault.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_env.hpp"

namespace kessimbar::manager {
namespace KESSIMBAR_TEST_FILE_NS {

using apitest::errorOf;
using apitest::kLoopback;
using apitest::kRemote;
namespace fs = std::filesystem;
namespace json = common::json;

vault::Key keyOf(unsigned char b) {
  vault::Key k{};
  k.fill(b);
  return k;
}

class VaultRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    machine.set("KESSIMBAR_MASTER_KEY", std::string(64, '7'));
    RegistryOptions ro;
    ro.sweepPeriod = std::chrono::milliseconds(0);
    ctx.registry = std::make_shared<ServerRegistry>(ro);
    ctx.privateVaults = std::make_shared<vault::PrivateVaults>();
    ctx.keys = std::make_shared<AuthorizedKeys>(machine / "instances/authorized-keys.json");
    ctx.bindings = std::make_shared<ServerBindings>(machine / "instances/server-bindings.json");
    ctx.privateServerProbe = [this](int port, const vault::Key&, const std::string& id,
                                    const std::string& dir) {
      probes.push_back(id + ":" + std::to_string(port) + ":" + dir);
      return id == "alive1";
    };
    installVaultRoutes(ctx);
    router = buildAPIRouter(ctx);
  }

  // A vault sealed under the raw key, loaded into the table.
  std::string addVault(const std::string& name, const vault::Key& key, const std::string& id,
                       int port) {
    const std::string dir = machine / ("vaults/" + name);
    EXPECT_TRUE(vault::WriteVault(dir, vault::Bytes(16, 0x22), key, {id, "", port, 1}));
    EXPECT_TRUE(ctx.privateVaults->LoadVaultFromDisk(dir));
    return dir;
  }

  net::ResponseRecorder call(std::string method, std::string target, std::string ip = kLoopback,
                             std::string body = {}, std::string fingerprint = {}) {
    return apitest::serve(*router, std::move(method), std::move(target), std::move(ip),
                          std::move(body), std::move(fingerprint));
  }
  std::string unlockBody(const vault::Key& k) {
    return R"({"keyHex":")" + vault::keyHex(k) + "\"}";
  }

  testing::IsolatedMachine machine;
  ApiContext ctx;
  std::shared_ptr<net::Router> router;
  std::vector<std::string> probes;
  int counter = 0;
};

TEST_F(VaultRoutesTest, SaltAndKDF) {
  auto w = call("GET", "/api/private/salt", kRemote);
  ASSERT_EQ(w.code, 200u) << w.body;
  auto v = json::parse(w.body).value();
  EXPECT_EQ(json::compact(v["kdf"]),
            R"({"alg":"argon2id","version":1,"memoryKiB":262144,"iterations":3,"parallelism":4,"keyLen":32})");
  EXPECT_EQ(v["salt"].get<std::string>().size(), 32u);
}

TEST_F(VaultRoutesTest, UnlockCases) {
  const vault::Key right = keyOf(0xab);
  const std::string dir = addVault("v1", right, "alive1", 9050);
  testing::LogCapture logs;

  // Malformed keys answer 400 and are never throttled.
  for (int i = 0; i < 10; ++i) {
    auto w = call("POST", "/api/private/unlock", kRemote, R"({"keyHex":")" + std::string(62, 'a') + "\"}");
    EXPECT_EQ(w.code, 400u);
    EXPECT_EQ(errorOf(w), "keyHex must be a 32-byte hex key (derive it from the salt endpoint)");
  }
  EXPECT_EQ(call("POST", "/api/private/unlock", kRemote, "{").code, 400u);

  // Wrong keys: 200 with nothing, then a lockout.
  auto first = call("POST", "/api/private/unlock", kRemote, unlockBody(keyOf(1)));
  EXPECT_EQ(first.code, 200u);
  EXPECT_EQ(first.body, "{\"unlocked\":[]}\n");
  EXPECT_EQ(call("POST", "/api/private/unlock", kRemote, unlockBody(keyOf(2))).code, 200u);
  auto locked = call("POST", "/api/private/unlock", kRemote, unlockBody(right));
  EXPECT_EQ(locked.code, 429u);
  EXPECT_GE(std::stoi(std::string(locked.headers["Retry-After"])), 1);
  EXPECT_EQ(locked.headers["X-Content-Type-Options"], "nosniff");
  EXPECT_TRUE(errorOf(locked).starts_with("too many failed unlock attempts — retry in "));

  // Another address is not locked out; an upper-case key unlocks and comes back in lower case.
  std::string upper = vault::keyHex(right);
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto ok = call("POST", "/api/private/unlock", "192.168.1.21", R"({"keyHex":")" + upper + "\"}");
  ASSERT_EQ(ok.code, 200u) << ok.body;
  EXPECT_EQ(ok.body, "{\"unlocked\":[{\"vaultDir\":" + json::compact(dir) +
                         ",\"serverId\":\"alive1\",\"port\":9050,\"keyHex\":\"" +
                         vault::keyHex(right) + "\"}]}\n");
  EXPECT_EQ(probes, (std::vector<std::string>{"alive1:9050:" + dir + "/server"}));
  auto row = ctx.registry->GetServer("alive1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Port, 9050);
  EXPECT_EQ(logs.count("private/unlock: re-adopted running private server alive1 on :9050"), 1u);
  EXPECT_EQ(logs.count("private/unlock: probe from 192.168.1.21 — 1 vault(s) known (0 locked), 1 matched"), 1u);
  // A second unlock finds the row in the registry and probes nothing.
  ASSERT_EQ(call("POST", "/api/private/unlock", "192.168.1.21", unlockBody(right)).code, 200u);
  EXPECT_EQ(probes.size(), 1u);
}

TEST_F(VaultRoutesTest, ParallelWrongKeysFromOneAddressAreSerialised) {
  addVault("v1", keyOf(0xab), "s1", 9050);
  std::atomic<int> okCount{0}, throttled{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      auto w = call("POST", "/api/private/unlock", kRemote, unlockBody(keyOf(static_cast<unsigned char>(i + 1))));
      (w.code == 200u ? okCount : throttled)++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(okCount, 2);
  EXPECT_EQ(throttled, 4);
}

TEST_F(VaultRoutesTest, LaunchLockAndCreate) {
  const vault::Key key = keyOf(0xcd);
  const std::string dir = addVault("v1", key, "p1", 9051);
  addVault("v2", keyOf(0xce), "p2", 9052);
  ASSERT_EQ(call("POST", "/api/private/unlock", kLoopback, unlockBody(key)).code, 200u);
  ASSERT_EQ(call("POST", "/api/private/unlock", kLoopback, unlockBody(keyOf(0xce))).code, 200u);

  std::string upper = vault::keyHex(key);
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto denied = call("POST", "/api/private/launch", kRemote,
                     R"({"vaultDir":)" + json::compact(dir) + R"(,"keyHex":")" + upper + "\"}");
  EXPECT_EQ(denied.code, 401u);
  EXPECT_EQ(errorOf(denied), "unauthorized: launch requires the unlocked vault's key (unlock first)");
  // The right key reaches the launcher, which fails on this platform.
  testing::LogCapture logs;
  auto launched = call("POST", "/api/private/launch", kRemote,
                       R"({"vaultDir":)" + json::compact(dir) + R"(,"keyHex":")" + vault::keyHex(key) + "\"}");
  EXPECT_EQ(launched.code, 500u);
  EXPECT_EQ(logs.count("Private launch failed: " + errorOf(launched)), 1u);
  auto created = call("POST", "/api/private/servers", kLoopback, R"({"password":"pw","toolboxId":"t"})");
  EXPECT_EQ(created.code, 500u);
  EXPECT_EQ(logs.count("Private create failed: " + errorOf(created)), 1u);

  EXPECT_EQ(call("POST", "/api/private/lock", kLoopback, R"({"vaultDir":"/nope"})").body,
            "{\"locked\":false}\n");
  EXPECT_EQ(call("POST", "/api/private/lock", kLoopback, "{}").body, "{\"lockedCount\":2}\n");
  EXPECT_EQ(call("POST", "/api/private/lock", kLoopback, "{}").body, "{\"lockedCount\":0}\n");
  // Lock needs the manage capability.
  EXPECT_EQ(call("POST", "/api/private/lock", kRemote, "{}").code, 401u);
}

TEST_F(VaultRoutesTest, ServerSecrets) {
  fs::create_directories(machine.instancesRoot() + "/srv1/server");
  struct Case {
    std::string method, target, body;
    unsigned status;
    std::string answer;  // the body, or the error text when it starts with "!"
  };
  const Case cases[] = {
      {"GET", "/api/servers/nosuch/secrets", "", 404, "!no such server"},
      {"GET", "/api/servers/a%5Cb/secrets", "", 404, "!no such server"},
      {"POST", "/api/servers/srv1/secrets", R"({"name":"  API_KEY ","value":" v "})", 200,
       "{\"ok\":true,\"applied\":false,\"note\":\"stored; applies on next restart\"}\n"},
      {"POST", "/api/servers/srv1/secrets", R"({"name":"1abc","value":"v"})", 400,
       "!invalid secret name (letters, digits, underscore; not starting with a digit)"},
      {"POST", "/api/servers/srv1/secrets", R"({"name":"a-b","value":"v"})", 400,
       "!invalid secret name (letters, digits, underscore; not starting with a digit)"},
      {"POST", "/api/servers/srv1/secrets", R"({"name":" path ","value":"v"})", 400,
       "!\"path\" is reserved and cannot be set"},
      {"POST", "/api/servers/srv1/secrets", R"({"name":"EMPTY","value":""})", 200,
       "{\"ok\":true,\"applied\":false,\"note\":\"stored; applies on next restart\"}\n"},
      {"GET", "/api/servers/srv1/secrets/ignored", "", 200,
       "{\"secrets\":[\"API_KEY\",\"EMPTY\"]}\n"},
      {"DELETE", "/api/servers/srv1/secrets", "", 400, "!secret name required in path"},
      {"DELETE", "/api/servers/srv1/secrets/EMPTY", "", 200,
       "{\"ok\":true,\"applied\":false,\"note\":\"removed; applies on next restart\"}\n"},
      {"DELETE", "/api/servers/srv1/secrets/NEVER", "", 200,
       "{\"ok\":true,\"applied\":false,\"note\":\"removed; applies on next restart\"}\n"},
  };
  testing::LogCapture logs;
  for (const auto& c : cases) {
    auto w = call(c.method, c.target, kLoopback, c.body);
    EXPECT_EQ(w.code, c.status) << c.method << " " << c.target << " " << c.body;
    if (c.answer.starts_with("!")) {
      EXPECT_EQ(errorOf(w), c.answer.substr(1)) << c.target << c.body;
    } else {
      EXPECT_EQ(w.body, c.answer) << c.target << c.body;
    }
  }
  EXPECT_EQ(getSecret("srv1", "API_KEY").value(), " v ");
  EXPECT_EQ(logs.count("secrets: set API_KEY for srv1"), 1u);
  EXPECT_EQ(logs.count("secrets: deleted EMPTY for srv1"), 1u);
  // No value is ever answered.
  EXPECT_EQ(logs.text().find(" v "), std::string::npos);

  // A registry row alone makes a server exist.
  ctx.registry->adoptInternal("regonly", 9060, std::nullopt, std::nullopt, false);
  EXPECT_EQ(call("GET", "/api/servers/regonly/secrets").body, "{\"secrets\":[]}\n");
}

TEST_F(VaultRoutesTest, SecretsKeyNotBoundAndManagerStore) {
  fs::create_directories(machine.instancesRoot() + "/srv1/server");
  const std::string fp = apitest::enrollKey(*ctx.keys, "", counter);
  auto denied = call("GET", "/api/servers/srv1/secrets", kRemote, "", fp);
  EXPECT_EQ(denied.code, 403u);
  EXPECT_EQ(errorOf(denied), "not authorized to manage this server");
  EXPECT_EQ(call("GET", "/api/servers/nosuch/secrets", kRemote, "", fp).code, 404u);
  ASSERT_TRUE(ctx.bindings->Bind("srv1", fp));
  EXPECT_EQ(call("GET", "/api/servers/srv1/secrets", kRemote, "", fp).code, 200u);

  testing::LogCapture logs;
  EXPECT_EQ(call("POST", "/api/manager/secrets", kRemote, R"({"name":"PATH","value":"x"})", fp).body,
            "{\"ok\":true}\n");
  EXPECT_EQ(call("POST", "/api/manager/secrets", kRemote, R"({"name":"9","value":"x"})", fp).code,
            400u);
  EXPECT_EQ(call("GET", "/api/manager/secrets", kRemote, "", fp).body,
            "{\"secrets\":[\"PATH\"]}\n");
  EXPECT_EQ(call("DELETE", "/api/manager/secrets", kRemote, "", fp).code, 400u);
  EXPECT_EQ(call("DELETE", "/api/manager/secretsPATH", kRemote, "", fp).body, "{\"ok\":true}\n");
  EXPECT_EQ(logs.count("manager-secrets: set PATH"), 1u);
  EXPECT_EQ(logs.count("manager-secrets: deleted PATH"), 1u);
  EXPECT_EQ(call("GET", "/api/manager/secrets", kRemote, "", fp).body, "{\"secrets\":[]}\n");
  // Without an enrolled key: the gate refuses.
  EXPECT_EQ(call("GET", "/api/manager/secrets", kRemote).code, 401u);
}

}  // namespace
}  // namespace kessimbar::manager
