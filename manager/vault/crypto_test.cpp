/*
 * Tests the vault cryptography from the bottom up. Published vectors pin the raw Argon2id and
 * ChaCha20-Poly1305 functions, and the vault-level calls are then checked against those functions
 * or by round trips. Last, the start-up self-test runs with one primitive or a few swapped out, so
 * that each of its error texts is reached. Salts and nonces drawn at random are checked by size,
 * equality or inequality, not against fixed values. The tests share helper functions but no state,
 * so their order does not matter.
 */
#include "manager/vault/crypto.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>

namespace kessimbar::manager::vault {
namespace KESSIMBAR_TEST_FILE_NS {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Bad hex is recorded as a failure and gives an empty string, so the optional is not dereferenced
// while empty. EXPECT is needed here because the fatal ASSERT macros do not compile in a function
// that returns a value.
std::string unhex(std::string_view h) {
  auto b = common::hexDecode(h);
  EXPECT_TRUE(b.has_value()) << h;
  return b ? std::string(common::asView(*b)) : std::string();
}

// Two different fill values give keys that differ in all 32 bytes.
Key testKey(std::uint8_t fill) {
  Key k;
  k.fill(fill);
  return k;
}

// Covers the secret and associated data inputs too, which DeriveKey leaves empty and so could not
// check.
TEST(VaultCryptoTest, Argon2idMatchesRfc9106Vector) {
  // The values are positional: 32 KiB, 3 passes, 4 lanes, 32-byte tag. 32 KiB is the smallest
  // memory Argon2 accepts for 4 lanes, at 8 KiB each.
  detail::Argon2Params p{32, 3, 4, 32};
  auto tag = detail::argon2id(p, std::string(32, '\x01'), std::string(16, '\x02'),
                              std::string(8, '\x03'), std::string(12, '\x04'));
  ASSERT_TRUE(tag.has_value()) << tag.error().message();
  EXPECT_EQ(common::hexEncode(*tag),
            "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

TEST(VaultCryptoTest, Argon2FailureIsAnErrorNotAKey) {
  // Fewer than 8 KiB per lane is refused by the library: the failure must surface.
  detail::Argon2Params p{1, 3, 4, 32};
  // Four lanes need at least 4 x 8 = 32 KiB, so 1 KiB is refused. The salt and tag lengths are
  // valid, which leaves the memory as the reason.
  auto tag = detail::argon2id(p, "pw", std::string(16, 's'), "", "");
  ASSERT_FALSE(tag.has_value());
  // The rest of the message is the library's own wording, so the prefix alone is compared.
  EXPECT_THAT(tag.error().message(), StartsWith("argon2id: "));
}

// The reference key is built from the KDFParams defaults, so the test fails if DeriveKey and the
// numbers told to clients drift apart.
TEST(VaultCryptoTest, DeriveKeyIsArgon2idWithVaultParameters) {
  const Bytes salt(16, 0x5a);
  auto a = DeriveKey("correct horse", salt);
  ASSERT_TRUE(a.has_value()) << a.error().message();
  // Same inputs through the general function with the published parameters.
  KDFParams kdf;
  detail::Argon2Params p{kdf.MemoryKiB, kdf.Iterations, kdf.Parallelism, kdf.KeyLen};
  auto ref = detail::argon2id(p, "correct horse", common::asView(salt), "", "");
  ASSERT_TRUE(ref.has_value());
  // The key is an array and the reference a vector, so the key is copied into Bytes to make the
  // two comparable.
  EXPECT_EQ(Bytes(a->begin(), a->end()), *ref);

  auto otherSalt = DeriveKey("correct horse", Bytes(16, 0x5b));
  ASSERT_TRUE(otherSalt.has_value());
  EXPECT_NE(*a, *otherSalt);
}

// Comparing the compact text pins the member order as well as the values. It also shows that the
// one-byte Parallelism is written as the number 4, not as a character.
TEST(VaultCryptoTest, KDFParamsJSON) {
  EXPECT_EQ(common::json::compact(toJSON(KDFParams{})),
            R"({"alg":"argon2id","version":1,"memoryKiB":262144,"iterations":3,)"
            R"("parallelism":4,"keyLen":32})");
}

TEST(VaultCryptoTest, ChaCha20Poly1305MatchesRfc8439Vector) {
  Key key;
  // The key bytes run from 0x80 to 0x9f.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x80 + i);
  const std::string nonce = unhex("070000004041424344454647");
  const std::string ad = unhex("50515253c0c1c2c3c4c5c6c7");
  const std::string plain =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  // The last literal is the 16-byte tag; the ones before it are the ciphertext, which is as long
  // as the plaintext.
  const std::string want =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb"
      "69da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad6"
      "75945585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691";
  Bytes sealed = detail::chachaSeal(key, nonce, plain, ad);
  EXPECT_EQ(common::hexEncode(sealed), want);

  auto opened = detail::chachaOpen(key, nonce, common::asView(sealed), ad);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(common::asView(*opened), plain);
  // The associated data is bound.
  EXPECT_FALSE(detail::chachaOpen(key, nonce, common::asView(sealed), "other").has_value());
}

TEST(VaultCryptoTest, KeyFromHex) {
  const std::string lower(64, 'a');
  // 22 characters plus 42 zeros make 64, with both letter cases present.
  const std::string mixed = "0123456789abcdefABCDEF" + std::string(42, '0');
  // Some refused texts have the wrong length, while others are exactly 64 characters with one or
  // more bad ones, such as a space plus 63 digits or "0x" plus 62. The latter show that length
  // alone is not enough.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {lower, true},
      {mixed, true},
      {std::string(62, 'a'), false},
      {std::string(66, 'a'), false},
      {std::string(63, 'a'), false},
      {" " + std::string(64, 'a'), false},
      {std::string(64, 'a') + " ", false},
      {" " + std::string(63, 'a'), false},
      {"0x" + std::string(62, 'a'), false},
      {"0x" + std::string(64, 'a'), false},
      {std::string(63, 'a') + "g", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KeyFromHex(c.text).has_value(), c.ok) << '"' << c.text << '"';
  }
  auto lo = KeyFromHex("00ff" + std::string(60, 'c'));
  auto up = KeyFromHex("00FF" + std::string(60, 'C'));
  ASSERT_TRUE(lo && up);
  EXPECT_EQ(*lo, *up);
  // Characters 2 and 3, "ff", form byte 1.
  EXPECT_EQ((*lo)[1], 0xff);
  EXPECT_EQ(keyHex(*up), "00ff" + std::string(60, 'c'));
}

TEST(VaultCryptoTest, SealAndOpen) {
  const Key key = testKey(7);
  auto empty = Seal(key, "");
  ASSERT_TRUE(empty.has_value());
  // An empty plaintext leaves just the 12-byte nonce and the 16-byte tag.
  EXPECT_EQ(empty->size(), 28u);
  auto openedEmpty = Open(key, common::asView(*empty));
  ASSERT_TRUE(openedEmpty.has_value());
  EXPECT_TRUE(openedEmpty->empty());

  auto a = Seal(key, "same text");
  auto b = Seal(key, "same text");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 9u + 28u);
  EXPECT_NE(*a, *b);  // a fresh nonce every time
  EXPECT_EQ(common::asView(*Open(key, common::asView(*a))), "same text");
  EXPECT_EQ(common::asView(*Open(key, common::asView(*b))), "same text");

  auto wrongKey = Open(testKey(8), common::asView(*a));
  ASSERT_FALSE(wrongKey.has_value());
  EXPECT_EQ(wrongKey.error().message(), kAuthFailed);
}

TEST(VaultCryptoTest, OpenRefusesShortAndAlteredBoxes) {
  const Key key = testKey(1);
  // 27 bytes is one short of nonce plus tag, so the length check answers. The 28-byte box below is
  // the shortest that reaches authentication.
  auto shortBox = Open(key, std::string(27, '\0'));
  ASSERT_FALSE(shortBox.has_value());
  EXPECT_EQ(shortBox.error().message(), "ciphertext too short");

  auto zeros = Open(key, std::string(28, '\0'));
  ASSERT_FALSE(zeros.has_value());
  EXPECT_EQ(zeros.error().message(), kAuthFailed);

  auto sealed = Seal(key, "flip me");
  ASSERT_TRUE(sealed.has_value());
  // The box is 7 + 28 = 35 bytes, so 280 single-bit changes cover nonce, ciphertext and tag. Bit
  // 100, for example, is in byte 12, the first of the ciphertext, with mask 1 << 4 = 0x10.
  for (std::size_t bit = 0; bit < sealed->size() * 8; ++bit) {
    Bytes altered = *sealed;
    altered[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(Open(key, common::asView(altered)).has_value()) << "bit " << bit;
  }
}

TEST(VaultCryptoTest, RandomBytes) {
  auto a = randomBytes(32);
  auto b = randomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  // Two equal draws of 32 random bytes are too unlikely to make this test unstable.
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(randomBytes(0)->empty());
}

// Cheap stand-in derivation so the self-test's control flow is tested without 256 MiB.
common::Result<Key> fakeDerive(std::string_view password, const Bytes& salt) {
  // SHA-256 gives 32 bytes, which fill the key exactly. Password and salt both enter the hash, so
  // the self-test's two passwords still lead to different keys.
  Bytes h = common::sha256(std::string(password) + std::string(common::asView(salt)));
  Key k{};
  std::copy(h.begin(), h.end(), k.begin());
  return k;
}

// Runs two full Argon2id derivations, which need up to 512 MiB when they overlap.
TEST(VaultCryptoTest, SelfTestPassesWithRealPrimitives) {
  auto st = cryptoSelfTest();
  EXPECT_TRUE(st.has_value()) << st.error().message();
}

TEST(VaultCryptoTest, SelfTestReportsEachFailure) {
  // The generic lambda takes any arguments, so one helper serves random, seal and open. It cannot
  // serve derive, which returns a Key result. The text is captured by value because the lambda
  // outlives this call.
  auto failing = [](std::string text) {
    return [text](auto&&...) -> common::Result<Bytes> { return common::fail(text); };
  };
  struct Case {
    std::string name;
    SelfTestPrimitives p;
    std::string want;
  };
  std::vector<Case> cases;
  {
    SelfTestPrimitives p;
    p.derive = fakeDerive;
    p.random = failing("rand: entropy gone");
    cases.push_back({"salt", p, "crypto self-test: salt: rand: entropy gone"});
  }
  {
    SelfTestPrimitives p;
    p.derive = [](std::string_view, const Bytes&) -> common::Result<Key> {
      return common::fail("argon2id: Memory allocation error");
    };
    cases.push_back({"derive", p, "crypto self-test: derive: argon2id: Memory allocation error"});
  }
  {
    // Only the wrong-password derivation fails: still a derive failure.
    SelfTestPrimitives p;
    p.derive = [](std::string_view pw, const Bytes& salt) -> common::Result<Key> {
      // The self-test's fixed passwords are 15 and 18 characters long, so the length is enough to
      // pick one of them.
      if (pw.size() == 15) return common::fail("argon2id: Memory allocation error");
      return fakeDerive(pw, salt);
    };
    cases.push_back({"derive B", p, "crypto self-test: derive: argon2id: Memory allocation error"});
  }
  {
    SelfTestPrimitives p;
    p.derive = fakeDerive;
    p.seal = failing("rand: no nonce");
    cases.push_back({"seal", p, "crypto self-test: seal: rand: no nonce"});
  }
  {
    SelfTestPrimitives p;
    p.derive = fakeDerive;
    p.open = failing(std::string(kAuthFailed));
    cases.push_back({"open", p, "crypto self-test: open: " + std::string(kAuthFailed)});
  }
  {
    SelfTestPrimitives p;
    p.derive = fakeDerive;
    p.open = [](const Key&, std::string_view) -> common::Result<Bytes> {
      // Has the same length as the text the self-test seals and differs in the last word, so only
      // a comparison of the contents notices it.
      std::string_view t = "the quick brown fox jumps over the lazy cat";
      return Bytes(t.begin(), t.end());
    };
    cases.push_back({"mismatch", p, "crypto self-test: round-trip mismatch"});
  }
  {
    // An opener that ignores the key: the wrong key "works".
    SelfTestPrimitives p;
    p.derive = fakeDerive;
    p.open = [](const Key&, std::string_view sealed) -> common::Result<Bytes> {
      // Must equal the self-test's own text, or the run would stop at the round-trip check before
      // the wrong key is tried.
      std::string_view t = "the quick brown fox jumps over the lazy dog";
      if (sealed.size() != t.size() + kSealOverhead) return common::fail("bad size");
      return Bytes(t.begin(), t.end());
    };
    cases.push_back(
        {"wrong key", p, "crypto self-test: open with wrong key unexpectedly succeeded"});
  }
  {
    // Both keys equal: the wrong key really opens the box.
    SelfTestPrimitives p;
    // The password is ignored, so both keys are the hash of "same" and the salt, and the real Seal
    // and Open do the rest.
    p.derive = [](std::string_view, const Bytes& salt) { return fakeDerive("same", salt); };
    cases.push_back(
        {"same key", p, "crypto self-test: open with wrong key unexpectedly succeeded"});
  }
  for (const auto& c : cases) {
    auto st = cryptoSelfTest(c.p);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
  }

  // The control run: fakeDerive with the other primitives left real passes, so the failures above
  // come from the other replacements and not from the cheap derivation.
  SelfTestPrimitives ok;
  ok.derive = fakeDerive;
  EXPECT_TRUE(cryptoSelfTest(ok).has_value());
}

TEST(VaultCryptoTest, SelfTestDerivesBothKeysFromOneSalt) {
  std::atomic<int> calls{0};
  std::mutex mu;
  std::vector<std::pair<std::string, Bytes>> seen;
  SelfTestPrimitives p;
  p.derive = [&](std::string_view pw, const Bytes& salt) {
    ++calls;
    // The two derivations may run on different threads, and a vector does not allow concurrent
    // appends.
    std::lock_guard<std::mutex> g(mu);
    seen.emplace_back(std::string(pw), salt);
    return fakeDerive(pw, salt);
  };
  ASSERT_TRUE(cryptoSelfTest(p).has_value());
  // Must be fatal, as the lines below index two entries.
  ASSERT_EQ(calls.load(), 2);
  EXPECT_EQ(seen[0].second.size(), 16u);
  EXPECT_EQ(seen[0].second, seen[1].second);
  // Either derivation may be recorded first, so the lengths are compared as a set.
  std::set<std::size_t> lengths{seen[0].first.size(), seen[1].first.size()};
  EXPECT_EQ(lengths, (std::set<std::size_t>{15, 18}));
}

}  // namespace
}  // namespace kessimbar::manager::vault
