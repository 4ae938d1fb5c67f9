/*
 * Drives the AuthorizedKeys store through real files in temporary directories and compares its
 * in-memory answers with the bytes and modes left on disk. The cases cover loading, enrolling,
 * lookup, prefix resolution and revoking, then kill a writing process to see what a half-finished
 * save leaves behind. Several tests reload the path or read it raw, because the store's own
 * answers cannot show whether a save took place. Where times matter, a settable clock replaces the
 * real one.
 */
#include "manager/trust/authorized_keys.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/test_env.hpp"

namespace kessimbar::manager {
namespace KESSIMBAR_TEST_FILE_NS {

// Enroll checks only the length of a fingerprint, so one character repeated 64 times is accepted
// and stays easy to tell apart.
std::string fp(char c) { return std::string(64, c); }

// A failed read turns into a marker text, so an equality check reports a mismatch instead of
// dereferencing an error.
std::string read(const std::string& path) { return common::readFile(path).value_or("<missing>"); }

// The returned function captures this, so the clock must outlive the store and must not be moved.
// The tests declare it before the store, and an assignment to now takes effect at the store's next
// clock call.
struct FakeClock {
  std::int64_t now = 1000;
  MillisClock fn() {
    return [this] { return now; };
  }
};

// The four keys cover a null list, an absent list, an unrecognised kind and the manager kind. They
// are written in the order a, b, c, d with createdAt 5, 3, 4 and 7, so the sorted result is b, c,
// a, d.
TEST(AuthorizedKeysTest, LoadFillsMissingCapabilitiesAndRewrites) {
  testing::TempDir dir;
  const std::string path = dir / "authorized-keys.json";
  ASSERT_TRUE(common::writeFileAtomic(
      path,
      R"([
  {"fingerprint": ")" +
          fp('a') + R"(", "label": "phone", "kind": "client", "capabilities": null, "createdAt": 5},
  {"fingerprint": ")" +
          fp('b') + R"(", "label": "ostrel", "kind": "ostrel", "createdAt": 3},
  {"fingerprint": ")" +
          fp('c') + R"(", "label": "odd", "kind": "weird", "createdAt": 4, "lastSeenAt": 9},
  {"fingerprint": ")" +
          fp('d') + R"(", "label": "peer", "kind": "manager", "createdAt": 7},
  null
])",
      0644));
  auto store = AuthorizedKeys::loadFrom(path);
  ASSERT_TRUE(store) << store.error().message();
  auto keys = (*store)->List();
  ASSERT_EQ(keys.size(), 4u);
  EXPECT_EQ(keys[0].fingerprint, fp('b'));
  EXPECT_EQ(keys[0].capabilities, std::vector<std::string>{"observe"});
  // Index 1 is the key of kind "weird" (createdAt 4): loading keeps a kind that Enroll would
  // refuse and gives it the client defaults.
  EXPECT_EQ(keys[1].capabilities, (std::vector<std::string>{"observe", "manage", "secrets"}));
  EXPECT_EQ(keys[2].capabilities, (std::vector<std::string>{"observe", "manage", "secrets"}));
  EXPECT_EQ(keys[3].capabilities,
            (std::vector<std::string>{"observe", "manage", "secrets", "grant", "archive"}));
  // Rewritten in the store's own format and mode, sorted by createdAt.
  EXPECT_EQ(read(path),
            "[\n"
            "  {\n"
            "    \"fingerprint\": \"" +
                fp('b') +
                "\",\n"
                "    \"label\": \"ostrel\",\n"
                "    \"kind\": \"ostrel\",\n"
                "    \"capabilities\": [\n"
                "      \"observe\"\n"
                "    ],\n"
                "    \"createdAt\": 3\n"
                "  },\n"
                "  {\n"
                "    \"fingerprint\": \"" +
                fp('c') +
                "\",\n"
                "    \"label\": \"odd\",\n"
                "    \"kind\": \"weird\",\n"
                "    \"capabilities\": [\n"
                "      \"observe\",\n"
                "      \"manage\",\n"
                "      \"secrets\"\n"
                "    ],\n"
                "    \"createdAt\": 4,\n"
                "    \"lastSeenAt\": 9\n"
                "  },\n"
                "  {\n"
                "    \"fingerprint\": \"" +
                fp('a') +
                "\",\n"
                "    \"label\": \"phone\",\n"
                "    \"kind\": \"client\",\n"
                "    \"capabilities\": [\n"
                "      \"observe\",\n"
                "      \"manage\",\n"
                "      \"secrets\"\n"
                "    ],\n"
                "    \"createdAt\": 5\n"
                "  },\n"
                "  {\n"
                "    \"fingerprint\": \"" +
                fp('d') +
                "\",\n"
                "    \"label\": \"peer\",\n"
                "    \"kind\": \"manager\",\n"
                "    \"capabilities\": [\n"
                "      \"observe\",\n"
                "      \"manage\",\n"
                "      \"secrets\",\n"
                "      \"grant\",\n"
                "      \"archive\"\n"
                "    ],\n"
                "    \"createdAt\": 7\n"
                "  }\n"
                "]");
  // The file was created with 0644, so 0600 can only come from the rewrite.
  EXPECT_EQ(testing::fileMode(path), 0600u);
}

TEST(AuthorizedKeysTest, EmptyCapabilityListStaysAndFileIsNotRewritten) {
  testing::TempDir dir;
  const std::string path = dir / "authorized-keys.json";
  // Compact JSON and mode 0644 both differ from what a save produces, so any rewrite would show in
  // the text or in the mode.
  const std::string text = R"([{"fingerprint":")" + fp('a') +
                           R"(","label":"x","kind":"client","capabilities":[],"createdAt":1}])";
  ASSERT_TRUE(common::writeFileAtomic(path, text, 0644));
  auto store = AuthorizedKeys::loadFrom(path);
  ASSERT_TRUE(store);
  // This hit stamps lastSeenAt, so the unchanged bytes below also show that Has does not save.
  EXPECT_TRUE((*store)->Has(fp('a')));
  EXPECT_FALSE((*store)->HasCapability(fp('a'), "observe"));
  EXPECT_EQ(read(path), text);
  EXPECT_EQ(testing::fileMode(path), 0644u);
}

TEST(AuthorizedKeysTest, LoadEdgeForms) {
  testing::TempDir dir;
  const std::string path = dir / "sub/authorized-keys.json";
  // Missing file: empty store, nothing written.
  auto missing = AuthorizedKeys::loadFrom(path);
  ASSERT_TRUE(missing);
  EXPECT_TRUE((*missing)->List().empty());
  EXPECT_FALSE(common::exists(path));

  ASSERT_TRUE(common::mkdirAll(dir / "sub", 0700));
  // For accepted texts the error stays empty and the file must keep its exact bytes; for refused
  // ones it holds the part of the message that follows the path and a colon.
  struct Case {
    std::string text;
    bool ok;
    std::string error;
  } cases[] = {
      {"null", true, ""},
      {"[]", true, ""},
      {"[null, null]", true, ""},
      {"{}", false, "json: cannot unmarshal object into Go value of type []AuthorizedKey"},
      {"[1]", false, "json: cannot unmarshal number into Go value of type AuthorizedKey"},
      {R"([{"createdAt":"x"}])", false,
       "json: cannot unmarshal string into Go struct field AuthorizedKey.createdAt of type int64"},
      {"[", false, "unexpected end of JSON input"},
      {"[] x", false, "invalid character 'x' after top-level value"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(common::writeFileAtomic(path, c.text, 0600));
    auto store = AuthorizedKeys::loadFrom(path);
    EXPECT_EQ(store.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_TRUE((*store)->List().empty()) << c.text;
      // Skipping nulls does not count as a change: "[null, null]" stays as it is and is not
      // normalised to an empty array.
      EXPECT_EQ(read(path), c.text);
    } else {
      EXPECT_EQ(store.error().message(), path + ": " + c.error) << c.text;
    }
  }
  // A directory in place of the file is a read error, not an empty store.
  testing::TempDir other;
  ASSERT_TRUE(common::mkdirAll(other / "authorized-keys.json", 0700));
  EXPECT_FALSE(AuthorizedKeys::loadFrom(other / "authorized-keys.json"));
}

// Both entries share a fingerprint, and the later one replaces the earlier as a whole. The
// capability lists are not merged, so "observe" is gone and only "grant" remains.
TEST(AuthorizedKeysTest, LoadUsesInstancesRootAndLaterEntryWins) {
  testing::TempDir dir;
  // Both LoadAuthorizedKeys and the authorizedKeysPath call at the end resolve the root through
  // this variable, so the override has to last for the whole test.
  testing::ScopedEnv root("KESSIMBAR_INSTANCES_ROOT", dir.path());
  ASSERT_TRUE(common::writeFileAtomic(
      dir / "authorized-keys.json",
      R"([{"fingerprint":")" + fp('a') +
          R"(","label":"one","kind":"client","capabilities":["observe"]},)" +
          R"({"fingerprint":")" + fp('a') +
          R"(","label":"two","kind":"client","capabilities":["grant"]}])",
      0600));
  auto store = LoadAuthorizedKeys();
  ASSERT_TRUE(store);
  auto keys = (*store)->List();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].label, "two");
  EXPECT_TRUE((*store)->HasCapability(fp('a'), "grant"));
  EXPECT_FALSE((*store)->HasCapability(fp('a'), "observe"));
  EXPECT_EQ(*authorizedKeysPath(), dir / "authorized-keys.json");
}

TEST(AuthorizedKeysTest, EnrollValidatesAndRepairs) {
  testing::TempDir dir;
  FakeClock clock;
  const std::string path = dir / "fresh/authorized-keys.json";
  AuthorizedKeys store(path, clock.fn());

  auto st = store.Enroll(fp('a'), "", "Client");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unknown client kind \"Client\" (client|ostrel|manager)");
  // The kind is judged before the fingerprint.
  EXPECT_EQ(store.Enroll("short", "", "weird").error().message(),
            "unknown client kind \"weird\" (client|ostrel|manager)");
  // An empty kind passes the kind check, which lets the 63-character fingerprint reach the length
  // check.
  EXPECT_EQ(store.Enroll(std::string(63, 'a'), "", "").error().message(),
            "fingerprint must be the 64-hex SHA-256 of the presented cert");
  EXPECT_FALSE(common::exists(path));

  // The blank label is trimmed to nothing and falls back to the kind, which itself defaults to
  // "client" when empty.
  ASSERT_TRUE(store.Enroll(fp('a'), "  ", ""));
  auto keys = store.List();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].label, "client");
  EXPECT_EQ(keys[0].kind, "client");
  EXPECT_EQ(keys[0].createdAt, 1000);
  EXPECT_EQ(keys[0].capabilities, (std::vector<std::string>{"observe", "manage", "secrets"}));
  EXPECT_EQ(testing::fileMode(path), 0600u);
  EXPECT_EQ(testing::fileMode(dir / "fresh"), 0700u);

  // Each step has its own time: enrolled at 1000, seen at 2000, enrolled again at 3000.
  // Re-enrolling keeps the first two values, so 3000 must appear in neither field.
  clock.now = 2000;
  ASSERT_TRUE(store.Has(fp('a')));
  clock.now = 3000;
  ASSERT_TRUE(store.Enroll(fp('a'), "  Lab tool ", "ostrel"));
  keys = store.List();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].label, "Lab tool");
  EXPECT_EQ(keys[0].kind, "ostrel");
  EXPECT_EQ(keys[0].createdAt, 1000);
  EXPECT_EQ(keys[0].lastSeenAt, 2000);
  EXPECT_EQ(keys[0].capabilities, std::vector<std::string>{"observe"});
  EXPECT_FALSE(store.HasCapability(fp('a'), "manage"));

  // The comparison covers every field, so it also proves that the second Enroll wrote the
  // lastSeenAt of 2000 that Has had stamped in memory.
  auto reloaded = AuthorizedKeys::loadFrom(path);
  ASSERT_TRUE(reloaded);
  EXPECT_EQ((*reloaded)->List(), keys);
}

TEST(AuthorizedKeysTest, LastSeenIsMemoryOnlyUntilNextSave) {
  testing::TempDir dir;
  FakeClock clock;
  const std::string path = dir / "authorized-keys.json";
  AuthorizedKeys store(path, clock.fn());
  ASSERT_TRUE(store.Enroll(fp('a'), "a", ""));
  EXPECT_FALSE(store.Has(""));
  EXPECT_FALSE(store.Has(fp('b')));
  clock.now = 4242;
  ASSERT_TRUE(store.Has(fp('a')));
  EXPECT_EQ(store.List()[0].lastSeenAt, 4242);
  EXPECT_EQ(read(path).find("lastSeenAt"), std::string::npos);
  // The next save of any key carries it.
  ASSERT_TRUE(store.Enroll(fp('b'), "b", ""));
  // Key b has never been looked up successfully, so the stamp found here belongs to key a: saving
  // one key writes the whole table.
  EXPECT_NE(read(path).find("\"lastSeenAt\": 4242"), std::string::npos);
}

TEST(AuthorizedKeysTest, ResolveNeedsTwelveCharactersAndUniqueness) {
  testing::TempDir dir;
  AuthorizedKeys store(dir / "authorized-keys.json");
  // Twelve shared characters plus 52 make 64. The first two keys differ only from the 13th
  // character on, which makes their common prefix exactly the minimum length yet ambiguous.
  const std::string a = "0123456789ab" + std::string(52, 'c');
  const std::string b = "0123456789ab" + std::string(52, 'd');
  const std::string c = "fedcba987654" + std::string(52, 'e');
  for (const auto& f : {a, b, c}) ASSERT_TRUE(store.Enroll(f, "", ""));

  EXPECT_FALSE(store.Resolve("fedcba98765"));  // 11 characters, unique, still refused
  EXPECT_EQ(store.Resolve("FEDCBA987654"), c);
  EXPECT_FALSE(store.Resolve("0123456789ab"));  // ambiguous
  // The 13th character settles it: "d" matches only the second key.
  EXPECT_EQ(store.Resolve("0123456789abd"), b);
  EXPECT_EQ(store.Resolve(a), a);
  EXPECT_FALSE(store.Resolve("999999999999"));
  // At 65 characters the prefix is longer than any stored fingerprint, so nothing can begin with
  // it.
  EXPECT_FALSE(store.Resolve(a + "0"));
}

TEST(AuthorizedKeysTest, RevokeReportsSaveFailure) {
  testing::TempDir dir;
  const std::string folder = dir / "root";
  AuthorizedKeys store(folder + "/authorized-keys.json");
  ASSERT_TRUE(store.Enroll(fp('a'), "", ""));
  ASSERT_TRUE(store.Enroll(fp('b'), "", ""));

  // The result has two layers: the outer one tells whether the rewrite succeeded, the inner bool
  // whether the key was there. Revoking the same key again is therefore a success holding false.
  auto gone = store.Revoke(fp('a'));
  ASSERT_TRUE(gone);
  EXPECT_TRUE(*gone);
  EXPECT_EQ(read(folder + "/authorized-keys.json").find(fp('a')), std::string::npos);
  auto again = store.Revoke(fp('a'));
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);

  // Put a file where the folder was: the rewrite cannot succeed.
  std::filesystem::remove_all(folder);
  // A regular file at the folder's path blocks the save whatever the user's privileges, whereas
  // permission bits would not stop root.
  ASSERT_TRUE(common::writeFileAtomic(folder, "x", 0600));
  auto failed = store.Revoke(fp('b'));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("not a directory"), std::string::npos)
      << failed.error().message();
  EXPECT_FALSE(store.Has(fp('b')));  // removed in memory all the same
}

// A process killed in the middle of a save never leaves a file that fails to load.
TEST(AuthorizedKeysTest, KilledWriterNeverLeavesABrokenFile) {
  testing::TempDir dir;
  const std::string path = dir / "authorized-keys.json";
  // The delay before the kill grows by 1.5 ms a round, from 2 ms to 12.5 ms, so the signal lands
  // at different points of the save loop.
  for (int round = 0; round < 8; ++round) {
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    // The child never leaves this block except through _exit or the signal. Returning normally
    // would run the TempDir destructor and delete the directory the parent is still using.
    if (child == 0) {
      AuthorizedKeys store(path);
      for (unsigned i = 0;; ++i) {
        // Round and counter together give a fresh 64-character hex key each time, so every Enroll
        // adds an entry and the file keeps growing.
        const std::string key = common::sha256Hex(std::to_string(round) + ":" + std::to_string(i));
        if (!store.Enroll(key, std::string(200 + i % 500, 'l'), "")) ::_exit(3);
      }
    }
    // Let the writer get going (the file appears after its first save), then kill it at some
    // point inside its loop.
    int status = 0;
    pid_t ended = 0;
    const bool saved = testing::eventually(
        [&] {
          // With WNOHANG, waitpid returns 0 while the child runs and its pid once it has ended, so
          // an early exit stops the polling at once.
          ended = ::waitpid(child, &status, WNOHANG);
          return ended != 0 || common::exists(path);
        },
        std::chrono::seconds(60), std::chrono::milliseconds(1));
    // This check must precede any kill: a child that has ended was already reaped above, and its
    // pid may belong to another process by then.
    ASSERT_EQ(ended, 0) << "writer ended early: " << status;
    // On a timeout the child is still looping, so it is killed and reaped before the failing
    // assertion leaves the test.
    if (!saved) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
    }
    ASSERT_TRUE(saved) << "the writer saved nothing";
    ::usleep(static_cast<useconds_t>(2000 + round * 1500));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Death by signal confirms that the writer was still in its loop; a failed save would have
    // shown up as exit code 3.
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer stopped by itself: " << status;

    auto store = AuthorizedKeys::loadFrom(path);
    ASSERT_TRUE(store) << store.error().message();
    // The file existed before the kill, so at least the first save was complete, and an
    // interrupted later one must leave an earlier full version in place.
    EXPECT_FALSE((*store)->List().empty());
    EXPECT_EQ(testing::fileMode(path), 0600u);
    // The next round takes the file's appearance as proof of its own writer's first save, so the
    // old one has to go.
    std::filesystem::remove(path);
  }
}

}  // namespace
}  // namespace kessimbar::manager
