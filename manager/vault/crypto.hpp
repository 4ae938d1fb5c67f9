// Vault cryptography: password to key, hex to key, sealing and opening, random bytes, and the
// start-up self-test of these primitives.
//
// A vault key is 32 bytes, derived from a password and a 16-byte salt with Argon2id (RFC 9106,
// version 0x13): 3 passes over 262144 KiB with 4 lanes (and 4 threads), 32-byte output, no
// secret and no associated data. Those numbers are `KDFParams`, which clients are told so
// they can derive the same key themselves.
//
// A sealed box is nonce (12 random bytes) || ChaCha20-Poly1305 ciphertext || tag (16 bytes),
// without associated data: always 28 bytes longer than its plaintext. `Open` refuses boxes
// shorter than 28 bytes with "ciphertext too short" and returns the authentication error
// "chacha20poly1305: message authentication failed" for a wrong key or altered bytes, never
// any partial plaintext.
//
// `DeriveKey` fails only when Argon2 itself fails (for example when its 256 MiB cannot be
// allocated); such a failure is reported, never turned into a key. `randomBytes` fails with
// "rand: <source error>". Every function is free of shared state and may run on several
// threads at once.
//
// `cryptoSelfTest` runs once per process before any command or the daemon: it derives two
// keys from fixed passwords and one random salt (concurrently, as they are independent), seals
// and opens a known text under the first and checks that the second cannot open it. Its error
// is the one line the process prints before it exits with status 2.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/crypto.hpp"
#include "common/error.hpp"
#include "common/json.hpp"

namespace kessimbar::manager::vault {

using common::Bytes;
using Key = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kKeyLen = 32;
inline constexpr std::size_t kSaltLen = 16;
inline constexpr std::size_t kNonceLen = 12;
inline constexpr std::size_t kTagLen = 16;
inline constexpr std::size_t kSealOverhead = kNonceLen + kTagLen;

// The key-derivation parameters published to clients.
struct KDFParams {
  std::string Alg = "argon2id";
  int Version = 1;
  std::uint32_t MemoryKiB = 262144;
  std::uint32_t Iterations = 3;
  std::uint8_t Parallelism = 4;
  std::uint32_t KeyLen = 32;
};
// {"alg":..,"version":..,"memoryKiB":..,"iterations":..,"parallelism":..,"keyLen":..} in this
// order.
common::json::Value toJSON(const KDFParams& p);

// The 32-byte vault key of password and salt. The derivation's own output buffer is wiped once
// the key is copied out of it. Errors read "argon2id: <library message>".
common::Result<Key> DeriveKey(std::string_view password, const Bytes& salt);

// Exactly 64 hexadecimal characters (either case, nothing else) give the key; anything else
// gives nullopt.
std::optional<Key> KeyFromHex(std::string_view text);

// The key as 64 lower-case hexadecimal characters.
std::string keyHex(const Key& key);

// Seals plaintext under key with a fresh random nonce. The only error is the random source's.
common::Result<Bytes> Seal(const Key& key, std::string_view plaintext);
// Opens a sealed box; see the contract above for the errors.
common::Result<Bytes> Open(const Key& key, std::string_view sealed);

// n bytes from the system's cryptographic random source; "rand: ..." when it fails.
using common::randomBytes;

// The error texts callers compare against.
inline constexpr std::string_view kCiphertextTooShort = "ciphertext too short";
inline constexpr std::string_view kAuthFailed = "chacha20poly1305: message authentication failed";

namespace detail {

// Argon2id with every input of RFC 9106 (secret key and associated data included) and
// threads = lanes. DeriveKey is this with the vault parameters and no secret or data.
struct Argon2Params {
  std::uint32_t memoryKiB = 0;
  std::uint32_t iterations = 0;
  std::uint32_t lanes = 0;
  std::uint32_t tagLen = 0;
};
common::Result<Bytes> argon2id(const Argon2Params& params, std::string_view password,
                               std::string_view salt, std::string_view secret, std::string_view ad);

// ChaCha20-Poly1305 (RFC 8439) with associated data: ciphertext || tag, and its inverse.
Bytes chachaSeal(const Key& key, std::string_view nonce, std::string_view plaintext,
                 std::string_view ad);
common::Result<Bytes> chachaOpen(const Key& key, std::string_view nonce,
                                 std::string_view ciphertextAndTag, std::string_view ad);

}  // namespace detail

// The primitives the self-test uses. Production code uses the defaults; tests replace single
// members to reach each failure path.
struct SelfTestPrimitives {
  std::function<common::Result<Bytes>(std::size_t)> random = randomBytes;
  std::function<common::Result<Key>(std::string_view, const Bytes&)> derive = DeriveKey;
  std::function<common::Result<Bytes>(const Key&, std::string_view)> seal = Seal;
  std::function<common::Result<Bytes>(const Key&, std::string_view)> open = Open;
};

// The start-up self-test. Its errors are complete messages ("crypto self-test: salt: ...",
// "crypto self-test: derive: ...", "crypto self-test: seal: ...", "crypto self-test: open:
// ...", "crypto self-test: round-trip mismatch", "crypto self-test: open with wrong key
// unexpectedly succeeded").
common::Status cryptoSelfTest(const SelfTestPrimitives& primitives = {});

// Derives the keys of two passwords with the same salt at the same time (two threads; in turn
// when a thread cannot be started). The first error, in argument order, wins.
common::Result<std::pair<Key, Key>> deriveKeyPair(
    const std::function<common::Result<Key>(std::string_view, const Bytes&)>& derive,
    std::string_view passwordA, std::string_view passwordB, const Bytes& salt);

}  // namespace kessimbar::manager::vault
