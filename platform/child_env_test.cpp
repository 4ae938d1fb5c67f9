/*
 * Checks the merge order of buildChildEnv, the names it leaves out, and how entries are split, by
 * comparing whole vectors and maps. Comparing the vectors exactly also fixes the ascending name
 * order, which comes from the map. The last test changes this process's real environment and
 * removes its variable again before the checks on the result.
 */
#include "platform/child_env.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <set>

namespace kessimbar::platform {
namespace KESSIMBAR_TEST_FILE_NS {

TEST(ChildEnv, DropsSecretsReplacesPathAndAppliesExtrasLast) {
  const EnvMap base = {
      {"HOME", "/home/u"},
      {"PATH", "/old/bin"},
      {"KESSIMBAR_MASTER_KEY", "k1"},
      {"KESSIMBAR_SECRET_VALUE", "s1"},
      {"CLOUDFLARE_API_TOKEN", "t1"},
      {"LANG", "C"},
  };
  // Covers three effects of an extra: LANG replaces a base value, the master key returns after
  // being dropped, and PORT is new.
  const EnvMap extra = {
      {"LANG", "en_US.UTF-8"}, {"KESSIMBAR_MASTER_KEY", "vault-key"}, {"PORT", "9001"}};
  const auto env = buildChildEnv(base, "/rt/node:/usr/bin", extra);
  EXPECT_EQ(env, (std::vector<std::string>{
                     "HOME=/home/u",
                     "KESSIMBAR_MASTER_KEY=vault-key",  // re-added on purpose through extra
                     "LANG=en_US.UTF-8",
                     "PATH=/rt/node:/usr/bin",
                     "PORT=9001",
                 }));
}

TEST(ChildEnv, WithoutExtrasNoSecretSurvivesAndPathIsAlwaysSet) {
  const EnvMap base = {{"KESSIMBAR_MASTER_KEY", "k"},
                       {"KESSIMBAR_SECRET_VALUE", "s"},
                       {"CLOUDFLARE_API_TOKEN", "t"}};
  EXPECT_EQ(buildChildEnv(base, "/usr/bin"), (std::vector<std::string>{"PATH=/usr/bin"}));
  // An extra PATH replaces the search path too: extras come last.
  EXPECT_EQ(buildChildEnv({}, "/usr/bin", {{"PATH", "/x"}}), (std::vector<std::string>{"PATH=/x"}));
}

TEST(ChildEnv, EachNameOnceAndUnrepresentableNamesLeftOut) {
  // The explicit length 3 keeps the NUL byte inside the name; built from the bare literal, the
  // string would stop at "N".
  const EnvMap base = {{"", "empty"}, {"A=B", "c"}, {std::string("N\0L", 3), "v"}, {"OK", "a=b"}};
  const auto env = buildChildEnv(base, "/bin", {{"OK", "x=y"}});
  EXPECT_EQ(env, (std::vector<std::string>{"OK=x=y", "PATH=/bin"}));
  std::set<std::string> names;
  // insert reports false for a name already seen, so a repeat fails and prints the entry.
  for (const auto& e : env) EXPECT_TRUE(names.insert(e.substr(0, e.find('='))).second) << e;
}

TEST(ChildEnv, ParseEntriesLastWinsAndSkipsMalformed) {
  // "NOEQUALS" has no "=" and "=novalue" has it at position 0, so both are skipped; "C=" is kept
  // with an empty value.
  const auto env = parseEnvEntries({"A=1", "B=x=y", "A=2", "NOEQUALS", "=novalue", "C="});
  EXPECT_EQ(env, (EnvMap{{"A", "2"}, {"B", "x=y"}, {"C", ""}}));
}

TEST(ChildEnv, CurrentEnvironmentReadsOurEnvironment) {
  ASSERT_EQ(::setenv("KESSIMBAR_CHILD_ENV_TEST", "v=1", 1), 0);
  const auto env = currentEnvironment();
  ::unsetenv("KESSIMBAR_CHILD_ENV_TEST");
  ASSERT_TRUE(env.contains("KESSIMBAR_CHILD_ENV_TEST"));
  EXPECT_EQ(env.at("KESSIMBAR_CHILD_ENV_TEST"), "v=1");
}

}  // namespace
}  // namespace kessimbar::platform
