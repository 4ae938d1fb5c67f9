#include "manager/vault/crypto.hpp"

#include <argon2.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>

#include "common/openssl_error.hpp"

namespace kessimbar::manager::vault {

using common::Error;
using common::Result;
using common::Status;

namespace {

// The fixed inputs of the self-test: an 18- and a 15-character password and a 43-byte text.
constexpr std::string_view kSelfTestPassword = "kessimbar-selftest";
constexpr std::string_view kSelfTestWrongPassword = "wrong-password!";
constexpr std::string_view kSelfTestPlaintext = "the quick brown fox jumps over the lazy dog";
static_assert(kSelfTestPassword.size() == 18);
static_assert(kSelfTestWrongPassword.size() == 15);
static_assert(kSelfTestPlaintext.size() == 43);

const KDFParams kParams{};

// OpenSSL takes int lengths: longer texts go through in pieces.
constexpr std::size_t kChunk = std::size_t{1} << 30;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

const unsigned char* u8(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// OpenSSL failing on a fixed, valid algorithm and key size means the library is broken or out
// of memory; nothing sensible can continue.
[[noreturn]] void cipherBroken(const char* what) {
  std::fprintf(stderr, "fatal: chacha20-poly1305 %s: %s\n", what,
               common::opensslError("unknown error").c_str());
  std::abort();
}

}  // namespace

common::json::Value toJSON(const KDFParams& p) {
  common::json::Value v = common::json::Value::object();
  v["alg"] = p.Alg;
  v["version"] = p.Version;
  v["memoryKiB"] = p.MemoryKiB;
  v["iterations"] = p.Iterations;
  v["parallelism"] = p.Parallelism;
  v["keyLen"] = p.KeyLen;
  return v;
}

namespace detail {

Result<Bytes> argon2id(const Argon2Params& params, std::string_view password, std::string_view salt,
                       std::string_view secret, std::string_view ad) {
  Bytes out(params.tagLen);
  // argon2_ctx takes non-const pointers but only reads the inputs.
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = params.tagLen;
  ctx.pwd = const_cast<std::uint8_t*>(u8(password));
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = const_cast<std::uint8_t*>(u8(salt));
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.secret = secret.empty() ? nullptr : const_cast<std::uint8_t*>(u8(secret));
  ctx.secretlen = static_cast<std::uint32_t>(secret.size());
  ctx.ad = ad.empty() ? nullptr : const_cast<std::uint8_t*>(u8(ad));
  ctx.adlen = static_cast<std::uint32_t>(ad.size());
  ctx.t_cost = params.iterations;
  ctx.m_cost = params.memoryKiB;
  ctx.lanes = params.lanes;
  ctx.threads = params.lanes;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc != ARGON2_OK) {
    common::wipe(out);
    return common::failf("argon2id: {}", argon2_error_message(rc));
  }
  return out;
}

Bytes chachaSeal(const Key& key, std::string_view nonce, std::string_view plaintext,
                 std::string_view ad) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) cipherBroken("context");
  int len = 0;
  Bytes out(plaintext.size() + kTagLen);
  if (EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), u8(nonce)) != 1) {
    cipherBroken("init");
  }
  if (!ad.empty() &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, u8(ad), static_cast<int>(ad.size())) != 1) {
    cipherBroken("aad");
  }
  std::size_t written = 0;
  for (std::size_t off = 0; off < plaintext.size(); off += kChunk) {
    const std::size_t n = std::min(kChunk, plaintext.size() - off);
    if (EVP_EncryptUpdate(ctx.get(), out.data() + written, &len, u8(plaintext) + off,
                          static_cast<int>(n)) != 1) {
      cipherBroken("encrypt");
    }
    written += static_cast<std::size_t>(len);
  }
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &len) != 1) cipherBroken("final");
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagLen),
                          out.data() + plaintext.size()) != 1) {
    cipherBroken("tag");
  }
  return out;
}

Result<Bytes> chachaOpen(const Key& key, std::string_view nonce, std::string_view ciphertextAndTag,
                         std::string_view ad) {
  if (ciphertextAndTag.size() < kTagLen) return common::fail(std::string(kAuthFailed));
  const std::size_t textLen = ciphertextAndTag.size() - kTagLen;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) cipherBroken("context");
  int len = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), u8(nonce)) != 1) {
    cipherBroken("init");
  }
  std::array<unsigned char, kTagLen> tag{};
  std::copy_n(u8(ciphertextAndTag) + textLen, kTagLen, tag.begin());
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagLen),
                          tag.data()) != 1) {
    cipherBroken("tag");
  }
  if (!ad.empty() &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, u8(ad), static_cast<int>(ad.size())) != 1) {
    cipherBroken("aad");
  }
  Bytes out(textLen);
  std::size_t written = 0;
  bool ok = true;
  for (std::size_t off = 0; ok && off < textLen; off += kChunk) {
    const std::size_t n = std::min(kChunk, textLen - off);
    ok = EVP_DecryptUpdate(ctx.get(), out.data() + written, &len, u8(ciphertextAndTag) + off,
                           static_cast<int>(n)) == 1;
    written += static_cast<std::size_t>(len);
  }
  // The final step checks the tag; until it passes, `out` holds unauthenticated bytes.
  ok = ok && EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &len) == 1;
  if (!ok) {
    common::wipe(out);
    ERR_clear_error();
    return common::fail(std::string(kAuthFailed));
  }
  return out;
}

}  // namespace detail

Result<Key> DeriveKey(std::string_view password, const Bytes& salt) {
  std::array<std::uint8_t, kKeyLen> out{};
  int rc =
      argon2id_hash_raw(kParams.Iterations, kParams.MemoryKiB, kParams.Parallelism, password.data(),
                        password.size(), salt.data(), salt.size(), out.data(), out.size());
  if (rc != ARGON2_OK) {
    common::wipe(out.data(), out.size());
    return common::failf("argon2id: {}", argon2_error_message(rc));
  }
  Key key = out;
  common::wipe(out.data(), out.size());
  return key;
}

std::optional<Key> KeyFromHex(std::string_view text) {
  if (text.size() != 2 * kKeyLen) return std::nullopt;
  Key key{};
  for (std::size_t i = 0; i < kKeyLen; ++i) {
    int hi = common::hexDigitValue(text[2 * i]);
    int lo = common::hexDigitValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      common::wipe(key.data(), key.size());
      return std::nullopt;
    }
    key[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return key;
}

std::string keyHex(const Key& key) {
  return common::hexEncode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

Result<Bytes> Seal(const Key& key, std::string_view plaintext) {
  auto nonce = randomBytes(kNonceLen);
  if (!nonce) return common::fail(nonce.error());
  Bytes body = detail::chachaSeal(key, common::asView(*nonce), plaintext, {});
  Bytes out;
  out.reserve(kNonceLen + body.size());
  out.insert(out.end(), nonce->begin(), nonce->end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Result<Bytes> Open(const Key& key, std::string_view sealed) {
  if (sealed.size() < kSealOverhead) return common::fail(std::string(kCiphertextTooShort));
  return detail::chachaOpen(key, sealed.substr(0, kNonceLen), sealed.substr(kNonceLen), {});
}

Result<std::pair<Key, Key>> deriveKeyPair(
    const std::function<Result<Key>(std::string_view, const Bytes&)>& derive,
    std::string_view passwordA, std::string_view passwordB, const Bytes& salt) {
  std::optional<Result<Key>> b;
  std::optional<std::jthread> worker;  // joins when this function is left, however
  try {
    worker.emplace([&] {
      try {
        b.emplace(derive(passwordB, salt));
      } catch (const std::exception& e) {
        b.emplace(common::fail(e.what()));
      }
    });
  } catch (const std::system_error&) {
    // No thread available: derive the second key after the first.
  }
  Result<Key> a = derive(passwordA, salt);
  if (worker) {
    worker.reset();
  } else {
    b.emplace(derive(passwordB, salt));
  }
  if (!a) return common::fail(a.error());
  if (!*b) return common::fail(b->error());
  return std::pair<Key, Key>{*a, **b};
}

Status cryptoSelfTest(const SelfTestPrimitives& p) {
  auto salt = p.random(kSaltLen);
  if (!salt) return common::failWrap("crypto self-test: salt", salt.error());

  // Keys A (right password) and B (wrong password) do not depend on each other.
  auto keys = deriveKeyPair(p.derive, kSelfTestPassword, kSelfTestWrongPassword, *salt);
  if (!keys) return common::failWrap("crypto self-test: derive", keys.error());
  auto& [keyA, keyB] = *keys;
  struct Wiper {
    std::pair<Key, Key>& k;
    ~Wiper() {
      common::wipe(k.first.data(), k.first.size());
      common::wipe(k.second.data(), k.second.size());
    }
  } wiper{*keys};

  auto sealed = p.seal(keyA, kSelfTestPlaintext);
  if (!sealed) return common::failWrap("crypto self-test: seal", sealed.error());
  auto opened = p.open(keyA, common::asView(*sealed));
  if (!opened) return common::failWrap("crypto self-test: open", opened.error());
  if (common::asView(*opened) != kSelfTestPlaintext) {
    return common::fail("crypto self-test: round-trip mismatch");
  }
  if (p.open(keyB, common::asView(*sealed))) {
    return common::fail("crypto self-test: open with wrong key unexpectedly succeeded");
  }
  return {};
}

}  // namespace kessimbar::manager::vault
