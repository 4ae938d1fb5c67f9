#include "manager/secrets/secrets.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "manager/secrets/secrets_cli.hpp"
#include "platform/machine_key.hpp"
#include "tests/support/failing_random.hpp"
#include "tests/support/test_env.hpp"

namespace kessimbar::manager {
namespace KESSIMBAR_TEST_FILE_NS {

constexpr std::string_view kNotProvisioned =
    "master key not provisioned (run as the daemon's user: kessimbar-manager "
    "provision-secret-key)";

class SecretsTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  std::string root = tmp / "root";
  testing::ScopedEnv rootEnv{"KESSIMBAR_INSTANCES_ROOT", root};
  testing::ScopedEnv pdEnv{"ProgramData", tmp / "programdata"};
  testing::ScopedEnv homeEnv{"HOME", tmp.path()};
  testing::ScopedEnv keyEnv{"KESSIMBAR_MASTER_KEY", std::nullopt};
  testing::ScopedEnv valueEnv{"KESSIMBAR_SECRET_VALUE", std::nullopt};
  mode_t oldMask = 0;

  void SetUp() override {
    oldMask = ::umask(022);
    ASSERT_TRUE(
        common::writeFileMode(tmp / "machine-id", "11112222333344445555666677778888\n", 0644));
    platform::setMachineIdPath(tmp / "machine-id");
  }
  void TearDown() override {
    platform::setMachineIdPath("");
    ::umask(oldMask);
  }

  std::string keyFile() const { return tmp / "programdata/Kessimbar/master.key.dpapi"; }
  std::string storeFile(const std::string& id) const { return root + "/" + id + "/secrets.enc"; }

  struct Run {
    int code;
    std::string out, err;
  };
  template <class Handler>
  Run run(Handler h, const cli::Args& args, const std::string& input = "") {
    std::istringstream in(input);
    std::ostringstream out, err;
    cli::CliIO io{in, out, err};
    int code = h(args, io);
    return {code, out.str(), err.str()};
  }
  Run secret(const cli::Args& args, const std::string& input = "") {
    return run(runSecretCLI, args, input);
  }
  Run provision() { return run(runProvisionSecretKeyCLI, {}); }
};

TEST_F(SecretsTest, WithoutMasterKeyNothingWorksAndNothingIsCreated) {
  auto st = setSecret("srv", "A", "1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), kNotProvisioned);
  EXPECT_FALSE(common::exists(root));
  EXPECT_FALSE(listSecretNames("srv"));
  EXPECT_EQ(getSecret("srv", "A").error().message(), kNotProvisioned);
  EXPECT_EQ(deleteSecret("srv", "A").error().message(), kNotProvisioned);

  Run r = secret({"list", "srv"});  // an unreadable store is a failure, not an empty list
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "secret list: " + std::string(kNotProvisioned) + "\n");
}

TEST_F(SecretsTest, ProvisionCreatesOnceAndBindsToTheMachine) {
  Run r = provision();
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "provision-secret-key: master key provisioned (sealed to /etc/machine-id) at " +
                       keyFile() + "\n");
  EXPECT_EQ(testing::fileMode(keyFile()), 0600u);
  EXPECT_EQ(testing::fileMode(common::pathDir(keyFile())), 0755u);
  auto key = loadMasterKey();
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(key->size(), 32u);
  const std::string blob = common::readFile(keyFile()).value();
  EXPECT_EQ(blob.find(common::asView(*key)), std::string::npos);

  struct stat before {};
  ASSERT_EQ(::stat(keyFile().c_str(), &before), 0);
  r = provision();
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "provision-secret-key: master key already present\n");
  struct stat after {};
  ASSERT_EQ(::stat(keyFile().c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(common::readFile(keyFile()).value(), blob);

  // The file copied to another machine cannot be opened.
  ASSERT_TRUE(common::writeFileMode(tmp / "other-id", "99990000999900009999000099990000", 0644));
  platform::setMachineIdPath(tmp / "other-id");
  auto foreign = loadMasterKey();
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(),
            "DPAPI call failed: Key not valid for use in specified state.");
  r = secret({"get", "srv", "x"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "secret get: DPAPI call failed: Key not valid for use in specified state.\n");

  // No machine identity at all: provisioning reports the protection failure.
  ASSERT_EQ(::unlink(keyFile().c_str()), 0);
  platform::setMachineIdPath(tmp / "missing-id");
  r = provision();
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "provision-secret-key: DPAPI protect: DPAPI call failed: open " +
                       (tmp / "missing-id") + ": no such file or directory\n");
  EXPECT_FALSE(common::exists(keyFile()));

  auto del = deleteMasterKey();
  ASSERT_TRUE(del);
  EXPECT_EQ(*del, "no master key present");
  platform::setMachineIdPath(tmp / "machine-id");
  ASSERT_EQ(provision().code, 0);
  del = deleteMasterKey();
  ASSERT_TRUE(del);
  EXPECT_EQ(*del, "master key blob deleted");
  EXPECT_FALSE(common::exists(keyFile()));
}

TEST_F(SecretsTest, StoreFileLayoutModesAndOperations) {
  ASSERT_EQ(provision().code, 0);
  for (const std::string store : {"srv-1", "_manager"}) {
    ASSERT_TRUE(setSecret(store, "b", "x <y>"));
    ASSERT_TRUE(setSecret(store, "A", "1"));
    EXPECT_EQ(testing::fileMode(root + "/" + store), 0755u);
    EXPECT_EQ(testing::fileMode(storeFile(store)), 0600u);
  }
  // nonce | AES-256-GCM(compact JSON, keys in byte order) | tag
  const std::string data = common::readFile(storeFile("srv-1")).value();
  auto plain = gcmDecrypt(loadMasterKey().value(), data);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(*plain, R"({"A":"1","b":"x \u003cy\u003e"})");
  EXPECT_EQ(data.size(), 12 + plain->size() + 16);

  EXPECT_EQ(getSecret("srv-1", "b").value(), "x <y>");
  EXPECT_EQ(listSecretNames("srv-1"), (std::vector<std::string>{"A", "b"}));
  EXPECT_EQ(listSecretNames("never"), std::vector<std::string>{});
  auto missing = getSecret("srv-1", "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no secret \"nope\" for srv-1");

  // Deleting an absent name rewrites the file (fresh nonce) and succeeds.
  ASSERT_TRUE(deleteSecret("srv-1", "absent"));
  const std::string rewritten = common::readFile(storeFile("srv-1")).value();
  EXPECT_NE(rewritten.substr(0, 12), data.substr(0, 12));
  ASSERT_TRUE(deleteSecret("srv-1", "A"));
  EXPECT_EQ(listSecretNames("srv-1"), std::vector<std::string>{"b"});
  ASSERT_TRUE(deleteSecret("empty-store", "x"));
  EXPECT_EQ(gcmDecrypt(loadMasterKey().value(), common::readFile(storeFile("empty-store")).value())
                .value(),
            "{}");

  // Store ids are checked before any path is built.
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "x\ny"}) {
    auto st = setSecret(bad, "n", "v");
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().message(), "invalid store id");
  }
  EXPECT_FALSE(common::exists(tmp / "n"));
}

TEST_F(SecretsTest, DamagedStoresAreReportedAndLeftAlone) {
  ASSERT_EQ(provision().code, 0);
  ASSERT_TRUE(setSecret("srv", "A", "1"));
  std::string data = common::readFile(storeFile("srv")).value();
  data[20] ^= 0x01;
  ASSERT_TRUE(common::writeFileMode(storeFile("srv"), data, 0600));

  auto st = setSecret("srv", "B", "2");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "decrypt secrets: cipher: message authentication failed");
  EXPECT_EQ(common::readFile(storeFile("srv")).value(), data);
  EXPECT_FALSE(listSecretNames("srv"));
  Run r = secret({"list", "srv"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "secret list: decrypt secrets: cipher: message authentication failed\n");

  ASSERT_TRUE(common::writeFileMode(storeFile("srv"), "short", 0600));
  EXPECT_EQ(getSecret("srv", "A").error().message(), "decrypt secrets: ciphertext too short");

  // Valid encryption of a value that is not a string table.
  auto sealed = gcmEncrypt(loadMasterKey().value(), R"({"A":1})");
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(common::writeFileMode(storeFile("srv"), std::string(common::asView(*sealed)), 0600));
  EXPECT_EQ(getSecret("srv", "A").error().message(),
            "json: cannot unmarshal number into Go value of type string");
}

TEST_F(SecretsTest, RandomSourceFailureIsReportedAndChangesNothing) {
  testing::ScopedEnv key{"KESSIMBAR_MASTER_KEY", std::string(64, 'b')};
  ASSERT_TRUE(setSecret("srv", "A", "kept"));
  const std::string before = common::readFile(storeFile("srv")).value();
  {
    testing::FailingRandomSource broken;
    auto st = setSecret("srv", "A", "lost");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with("rand: ")) << st.error().message();
    testing::ScopedEnv noKey{"KESSIMBAR_MASTER_KEY", std::nullopt};
    Run r = provision();
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.starts_with("provision-secret-key: rand: ")) << r.err;
    EXPECT_FALSE(common::lexists(keyFile()));
  }
  EXPECT_EQ(common::readFile(storeFile("srv")).value(), before);
  EXPECT_EQ(getSecret("srv", "A").value(), "kept");
}

TEST_F(SecretsTest, EnvironmentMasterKey) {
  const std::string hex32(64, 'a');
  {
    testing::ScopedEnv key{"KESSIMBAR_MASTER_KEY", "  " + hex32 + "\n"};
    ASSERT_TRUE(setSecret("srv", "A", "env"));  // no key file needed
    EXPECT_FALSE(common::exists(keyFile()));
    EXPECT_EQ(getSecret("srv", "A").value(), "env");
  }
  // The machine-bound key cannot read what the environment key wrote.
  ASSERT_EQ(provision().code, 0);
  EXPECT_EQ(getSecret("srv", "A").error().message(),
            "decrypt secrets: cipher: message authentication failed");

  struct Case {
    std::string value;
    std::string error;
  } cases[] = {
      {"abc", "encoding/hex: odd length hex string"},
      {"zz", "encoding/hex: invalid byte: U+007A 'z'"},
      {"ab\x01", "encoding/hex: invalid byte: U+0001"},
      {"0102030405", "crypto/aes: invalid key size 5"},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv key{"KESSIMBAR_MASTER_KEY", c.value};
    auto r = setSecret("other", "x", "v");
    ASSERT_FALSE(r) << c.value;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // A 16-byte key selects AES-128.
  testing::ScopedEnv key16{"KESSIMBAR_MASTER_KEY", std::string(32, '1')};
  ASSERT_TRUE(setSecret("aes128", "k", "v"));
  EXPECT_EQ(getSecret("aes128", "k").value(), "v");
}

TEST_F(SecretsTest, ServerSecretEnvFallsBackToLastGoodCopy) {
  ASSERT_EQ(provision().code, 0);
  ASSERT_TRUE(setSecret("srv", "TOKEN", "t1"));
  ASSERT_TRUE(setSecret("srv", "EMPTY", ""));
  auto env = serverSecretEnv("srv");
  std::sort(env.begin(), env.end());
  EXPECT_EQ(env, (std::vector<std::string>{"EMPTY=", "TOKEN=t1"}));

  ASSERT_EQ(::rename(keyFile().c_str(), (keyFile() + ".away").c_str()), 0);
  env = serverSecretEnv("srv");
  std::sort(env.begin(), env.end());
  EXPECT_EQ(env, (std::vector<std::string>{"EMPTY=", "TOKEN=t1"}));
  EXPECT_TRUE(serverSecretEnv("unknown").empty());

  // A change in between drops the copy.
  ASSERT_EQ(::rename((keyFile() + ".away").c_str(), keyFile().c_str()), 0);
  ASSERT_TRUE(setSecret("srv", "TOKEN", "t2"));
  ASSERT_EQ(::unlink(keyFile().c_str()), 0);
  EXPECT_TRUE(serverSecretEnv("srv").empty());
}

TEST_F(SecretsTest, ConcurrentWritersInTwoProcessesLoseNothing) {
  testing::ScopedEnv key{"KESSIMBAR_MASTER_KEY", std::string(64, '7')};
  constexpr int kPerProcess = 25;
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      bool ok = true;
      for (int i = 0; i < kPerProcess; ++i) {
        ok = setSecret("shared", "P" + std::to_string(p) + "_" + std::to_string(i), "v")
                 .has_value() &&
             ok;
      }
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto names = listSecretNames("shared");
  ASSERT_TRUE(names);
  EXPECT_EQ(names->size(), 2u * kPerProcess);
}

TEST(SecretNames, Reserved) {
  for (const char* name :
       {"PATH", " path ", "home", "Ld_Preload", "NODE_OPTIONS", "kessimbar_x", "LD_ANYTHING",
        "dyld_foo", "DYLD_INSERT_LIBRARIES", "TMPDIR", "logname"}) {
    EXPECT_TRUE(isReservedSecretName(name)) << name;
  }
  for (const char* name : {"PATHS", "NODE_ENV", "API_KEY", "", "XKESSIMBAR_"}) {
    EXPECT_FALSE(isReservedSecretName(name)) << name;
  }
}

TEST(SecretStore, ServerInstanceExists) {
  testing::TempDir tmp;
  testing::ScopedEnv root{"KESSIMBAR_INSTANCES_ROOT", tmp.path()};
  ASSERT_TRUE(common::mkdirAll(tmp / "a/server", 0755));
  ASSERT_TRUE(common::mkdirAll(tmp / "b", 0755));
  ASSERT_TRUE(common::writeFileMode(tmp / "b/server", "file", 0644));
  EXPECT_TRUE(serverInstanceExists("a"));
  EXPECT_FALSE(serverInstanceExists("b"));
  EXPECT_FALSE(serverInstanceExists("c"));
  EXPECT_FALSE(serverInstanceExists(".."));
  EXPECT_EQ(kSecretStoreBackend, "machine-bound key file (sealed to /etc/machine-id)");
}

}  // namespace
}  // namespace kessimbar::manager
