/*
 * Checks where cfAPIToken looks first, what it trims, and that three different ways of having no
 * token end in one error text. The fixture redirects the folders to a temporary directory and
 * unsets the token variable, so the tests do not depend on the user's own settings.
 */
#include "manager/tunnels/cf_token.hpp"

#include <gtest/gtest.h>

#include "manager/secrets/secrets.hpp"
#include "tests/support/test_env.hpp"

namespace kessimbar::manager {
namespace KESSIMBAR_TEST_FILE_NS {

using testing::ScopedEnv;
using testing::TempDir;

constexpr const char* kNoToken =
    "no Cloudflare API token — run `kessimbar-manager tunnel set-token` (or set "
    "CLOUDFLARE_API_TOKEN)";

class CFTokenTest : public ::testing::Test {
 protected:
  // Stays first because the guards below build their values from its path.
  TempDir tmp;
  ScopedEnv home{"HOME", tmp.path()};
  ScopedEnv instances{"KESSIMBAR_INSTANCES_ROOT", tmp / "instances"};
  ScopedEnv programData{"ProgramData", tmp / "programdata"};
  ScopedEnv masterKey{"KESSIMBAR_MASTER_KEY", std::string(64, '7')};
  ScopedEnv token{"CLOUDFLARE_API_TOKEN", std::nullopt};
};

TEST_F(CFTokenTest, EnvironmentFirstTrimmedThenTheStoredSecretAsStored) {
  // The surrounding spaces show that a stored token, unlike one from the environment, is returned
  // untrimmed.
  ASSERT_TRUE(setSecret(kManagerSecretStore, kCFAPITokenName, " stored ").has_value());
  {
    ScopedEnv env("CLOUDFLARE_API_TOKEN", "\t env-token \n");
    EXPECT_EQ(cfAPIToken().value(), "env-token");
  }
  {
    ScopedEnv blank("CLOUDFLARE_API_TOKEN", "   ");
    EXPECT_EQ(cfAPIToken().value(), " stored ");
  }
  // Both inner guards have ended, so the variable is unset again, not merely blank.
  EXPECT_EQ(cfAPIToken().value(), " stored ");
}

TEST_F(CFTokenTest, NoTokenAnywhereIsOneError) {
  // No store at all.
  EXPECT_EQ(cfAPIToken().error().message(), kNoToken);
  // A store without the name.
  ASSERT_TRUE(setSecret(kManagerSecretStore, "OTHER", "x").has_value());
  EXPECT_EQ(cfAPIToken().error().message(), kNoToken);
  // A store that cannot be opened without the master key.
  ScopedEnv noKey("KESSIMBAR_MASTER_KEY", std::nullopt);
  EXPECT_EQ(cfAPIToken().error().message(), kNoToken);
}

}  // namespace
}  // namespace kessimbar::manager
