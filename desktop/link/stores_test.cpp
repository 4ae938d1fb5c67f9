// The desktop stores: the strict readers, the set-aside rule and the session values.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "desktop/link/log_facade.hpp"
#include "desktop/link/store_paths.hpp"
#include "desktop/link/stores.hpp"
#include "platform/credential_store.hpp"
#include "tests/support/test_env.hpp"

namespace kessimbar::desktop::link {
namespace KESSIMBAR_TEST_FILE_NS {

namespace fs = std::filesystem;

class RecordLog {
 public:
  RecordLog() {
    set_log_sink([this](const LogRecord& r) {
      std::lock_guard l(mu_);
      records_.push_back(r);
    });
  }
  ~RecordLog() { set_log_sink({}); }
  std::vector<LogRecord> records() {
    std::lock_guard l(mu_);
    return records_;
  }

 private:
  std::mutex mu_;
  std::vector<LogRecord> records_;
};

void writeFile(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

constexpr const char* kServer =
    R"({"server_id":"s","fingerprint":"f","last_address":"127.0.0.1:41250"})";

TEST(Stores, TrustStoreTable) {
  struct Case {
    std::string text;
    bool loads;  // parses; otherwise set aside
    std::size_t servers = 0;
    const char* errorPart = "";
  };
  const std::string s = kServer;
  const Case cases[] = {
      {R"({"servers":{}})", true, 0},
      {"{}", false, 0, "missing field `servers`"},
      {"", false, 0, "EOF while parsing a value"},
      {" \n\r\t", false, 0, "EOF while parsing a value"},
      {"\xef\xbb\xbf{\"servers\":{}}", false, 0, "expected value"},
      {R"({"servers":{"a":)" + s + "}}", true, 1},
      {R"({"servers":{"a":)" + s + R"(,"a":)" + s + "}}", true, 1},
      {R"({"servers":{"a":)" + s + R"(,"b":)" + s + R"(},"extra":[1,{"x":null}]})", true, 2},
      {R"({"servers":{"a":{"server_id":"s","fingerprint":"f"}}})", false, 0,
       "missing field `last_address`"},
      {R"({"servers":{"a":{"server_id":"s","fingerprint":"f","fingerprint":"g","last_address":"x"}}})",
       false, 0, "duplicate field `fingerprint`"},
      {R"({"servers":{"a":{"server_id":"s","fingerprint":"f","last_address":"x","private":null}}})",
       false, 0, "expected a boolean"},
      {R"({"servers":{"a":["s",null,null,"f","x"]}})", true, 1},
      {R"({"servers":{"a":["s",null,null,"f"]}})", false, 0,
       "invalid length 4, expected struct TrustedServer with 7 elements"},
      {R"([{"a":["s","n","l","f","x","u",true]}])", true, 1},
      {"[]", false, 0, "invalid length 0, expected struct TrustStore with 1 element"},
      {R"({"servers":{}} {"servers":{}})", false, 0, "trailing characters"},
      {"{\"servers\":{}}\n  \n", true, 0},
      {R"({"servers":[]})", false, 0, "expected a map"},
      {"7", false, 0, "expected struct TrustStore"},
  };
  for (const auto& c : cases) {
    auto store = parse_trust_store(c.text);
    ASSERT_EQ(store.has_value(), c.loads) << c.text;
    if (c.loads) {
      EXPECT_EQ(store->servers.size(), c.servers) << c.text;
    } else {
      EXPECT_NE(store.error().message().find(c.errorPart), std::string::npos)
          << c.text << ": " << store.error().message();
    }
  }
}

TEST(Stores, TrustedServerFieldsAndDefaults) {
  auto store = parse_trust_store(std::string(R"({"servers":{"k":)") + kServer + "}}");
  ASSERT_TRUE(store);
  const TrustedServer& s = store->servers.at("k");
  EXPECT_EQ(s, (TrustedServer{"s", std::nullopt, std::nullopt, "f", "127.0.0.1:41250", std::nullopt,
                              false}));
  auto full = parse_trust_store(R"({"servers":{"k":["i","n","l","f","a","https://u",true]}})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->servers.at("k"), (TrustedServer{"i", "n", "l", "f", "a", "https://u", true}));
}

TEST(Stores, ManagerCacheTable) {
  struct Case {
    std::string text;
    bool loads;
    const char* errorPart = "";
  };
  const Case cases[] = {
      {R"({"managers":{"m":{"address":"a","hostname":"h","lastSeenMs":-1}}})", true},
      {R"({"managers":{"m":{"address":"a","hostname":"h","lastSeenMs":5.0}}})", false,
       "floating point `5.0`"},
      {R"({"managers":{"m":{"address":"a","hostname":"h","lastSeenMs":1e3}}})", false, "i64"},
      {R"({"managers":{"m":{"address":"a","hostname":"h","lastSeenMs":9223372036854775808}}})",
       false, "i64"},
      {R"({"managers":{"m":{"address":"a","hostname":"h","lastSeenMs":9223372036854775807}}})",
       true},
      {R"({"managers":{"m":["a","h",1,null]}})", true},
      {R"({"managers":{"m":["a","h",1]}})", false,
       "invalid length 3, expected struct KnownManager with 5 elements"},
      {"[]", false, "invalid length 0, expected struct ManagerCache with 1 element"},
      {"{}", false, "missing field `managers`"},
  };
  for (const auto& c : cases) {
    auto cache = parse_manager_cache(c.text);
    ASSERT_EQ(cache.has_value(), c.loads) << c.text;
    if (!c.loads) {
      EXPECT_NE(cache.error().message().find(c.errorPart), std::string::npos)
          << c.text << ": " << cache.error().message();
    }
  }
  auto cache = parse_manager_cache(R"({"managers":{"m":["a","h",-1,7,"fp"]}})");
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->managers.at("m"), (KnownManager{"a", "h", -1, 7, "fp"}));
}

TEST(Stores, LoadSetsAsideWhatDoesNotParse) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/trusted_servers.json";
  const std::string aside = dir.path() + "/trusted_servers.json.corrupt";
  EXPECT_EQ(set_aside_path(path), aside);
  EXPECT_EQ(set_aside_path("/x/known_managers.json"), "/x/known_managers.json.corrupt");

  {  // missing: empty, nothing logged, nothing created
    RecordLog log;
    EXPECT_TRUE(load_trust_store(path).servers.empty());
    EXPECT_TRUE(log.records().empty());
    EXPECT_FALSE(fs::exists(path));
  }
  {  // not UTF-8: empty, silent, left alone
    RecordLog log;
    writeFile(path, "{\"servers\":{\"\xff\":{}}}");
    EXPECT_TRUE(load_trust_store(path).servers.empty());
    EXPECT_TRUE(log.records().empty());
    EXPECT_TRUE(fs::exists(path));
  }
  {  // unparsable: one record, then moved aside over an older set-aside file
    RecordLog log;
    writeFile(aside, "older");
    writeFile(path, "{}");
    EXPECT_TRUE(load_trust_store(path).servers.empty());
    auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, LogLevel::Error);
    EXPECT_EQ(records[0].target, "kessimbar_view::store_io");
    EXPECT_EQ(records[0].message, "store " + path +
                                      " is unreadable (missing field `servers` at line 1 column 2) "
                                      "\u2014 setting it aside as " +
                                      aside + " and starting fresh");
    EXPECT_FALSE(fs::exists(path));
    std::ifstream in(aside);
    std::string moved((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(moved, "{}");
  }
  {  // a rename that fails (the set-aside name is a folder with something in it): still logged,
     // and the file stays for the next start
    RecordLog log;
    fs::remove(aside);
    fs::create_directories(aside + "/inside");
    writeFile(path, "not json");
    EXPECT_TRUE(load_trust_store(path).servers.empty());
    EXPECT_EQ(log.records().size(), 1u);
    EXPECT_TRUE(fs::exists(path));
  }
}

TEST(Stores, SessionValuesUseTheCredentialStore) {
  auto memory = std::make_shared<platform::MemoryCredentialStore>();
  auto previous = platform::setCredentialStore(memory);
  memory->put("app.kessimbar.client", "127.0.0.1:41250", "gatekeeperSession=abc");
  memory->put("app.kessimbar.client", "empty", "");
  memory->put("other.service", "127.0.0.1:1", "x");
  EXPECT_EQ(load_session_secret("127.0.0.1:41250"), "gatekeeperSession=abc");
  EXPECT_EQ(load_session_secret("empty"), "");
  EXPECT_EQ(load_session_secret("127.0.0.1:1"), std::nullopt);
  EXPECT_EQ(load_session_secret(std::string(600, 'a')), std::nullopt);
  delete_session_secret("127.0.0.1:41250");
  delete_session_secret("127.0.0.1:41250");
  EXPECT_EQ(load_session_secret("127.0.0.1:41250"), std::nullopt);
  EXPECT_TRUE(memory->contains("other.service", "127.0.0.1:1"));
  platform::setCredentialStore(previous);
}

}  // namespace
}  // namespace kessimbar::desktop::link
