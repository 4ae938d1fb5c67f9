// The credential store. The Secret Service cases run only on a private session bus
// (secret_service_session.sh, registered as their own CTest tests); the in-memory store, which
// the other programs' tests use, is covered where it is used.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "platform/credential_store.hpp"

namespace kessimbar::platform {
namespace KESSIMBAR_TEST_FILE_NS {

constexpr const char* kService = "app.kessimbar.client";

// An unset variable matches no mode, so a run without the session script skips the tests below.
bool sessionIs(const char* mode) {
  const char* v = std::getenv("KESSIMBAR_SECRET_SERVICE");
  return v != nullptr && std::string(v) == mode;
}

// Stores an item the way an outside writer does, under a schema of its own.
void storeOutside(const char* account, const char* secret) {
  // The store never asks for this schema name, so a successful read shows that the attributes
  // alone decide the match. The null name ends the attribute list.
  static const SecretSchema schema = {"org.example.OutsideWriter",
                                      SECRET_SCHEMA_NONE,
                                      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  GError* error = nullptr;
  const gboolean ok =
      secret_password_store_sync(&schema, SECRET_COLLECTION_DEFAULT, "test item", secret, nullptr,
                                 &error, "service", kService, "account", account, nullptr);
  // A failed assertion leaves only this helper; the calling test goes on and its later reads are
  // checked regardless.
  ASSERT_TRUE(ok) << (error != nullptr ? error->message : "");
}

// The DISABLED_ prefix keeps GoogleTest from running this suite unless disabled tests are asked
// for. The items are written through libsecret directly, because the store has no way to write
// one.
TEST(DISABLED_SecretService, ReadsAndDeletesOutsideWrittenItems) {
  if (!sessionIs("running")) GTEST_SKIP() << "needs secret_service_session.sh running";
  auto store = secretServiceStore();
  storeOutside("127.0.0.1:41250", "gatekeeperSession=abc");
  storeOutside("empty", "");
  EXPECT_EQ(store->read(kService, "127.0.0.1:41250"), "gatekeeperSession=abc");
  EXPECT_EQ(store->read(kService, "empty"), "") << "an empty secret is a value";
  EXPECT_EQ(store->read(kService, "unknown"), std::nullopt);
  EXPECT_EQ(store->read("other.service", "127.0.0.1:41250"), std::nullopt);
  // A 600-character account that matches nothing must read as none, like a short one.
  EXPECT_EQ(store->read(kService, std::string(600, 'a')), std::nullopt);
  store->remove(kService, "127.0.0.1:41250");
  // The second removal finds nothing to delete and must return quietly.
  store->remove(kService, "127.0.0.1:41250");
  EXPECT_EQ(store->read(kService, "127.0.0.1:41250"), std::nullopt);
  // Removal needs both attributes to match, so the other account under the same service must
  // survive.
  EXPECT_EQ(store->read(kService, "empty"), "");
}

// Both operations must come back empty-handed and quickly when no service owns the bus name.
TEST(DISABLED_SecretService, NoServiceOnTheBusReadsNoneAtOnce) {
  if (!sessionIs("absent")) GTEST_SKIP() << "needs secret_service_session.sh absent";
  auto store = secretServiceStore();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(store->read(kService, "127.0.0.1:41250"), std::nullopt);
  store->remove(kService, "127.0.0.1:41250");
  // The limit covers both calls together. The bus query may wait up to 5000 ms, so sitting out
  // even one such timeout would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
}  // namespace kessimbar::platform
