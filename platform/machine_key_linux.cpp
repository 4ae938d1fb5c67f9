/*
 * Seals and opens small blobs with a key that is derived anew on each call and not stored. Both
 * directions read the machine id, run deriveKey with the blob's salt and then make one pass of
 * AES-256-GCM, so the header offsets and the associated data must match between them. The
 * overloads without a path take it from machineIdPath. The override behind that is the shared
 * state here, guarded by a mutex.
 */
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>
#include <mutex>

#include "common/files.hpp"
#include "common/gotext.hpp"
#include "platform/machine_key.hpp"

namespace kessimbar::platform {

namespace {

constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kSaltLen = 16;
constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;
// 1 + 16 + 12 = 29, the offset of the first ciphertext byte.
constexpr std::size_t kHeaderLen = 1 + kSaltLen + kNonceLen;
// Goes into the key as HKDF's info input; changing it would leave existing blobs impossible to
// open.
constexpr std::string_view kLabel = "kessimbar machine-bound key v1";

std::mutex pathMu;
std::string pathOverride;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Trimming makes a trailing newline irrelevant to the key. An empty id is refused, since the key
// would then depend on nothing specific to the machine.
common::Result<std::string> readMachineId(const std::string& idPath) {
  auto text = common::readFile(idPath);
  if (!text) return common::fail(text.error());
  std::string id = common::trimSpace(*text);
  if (id.empty()) return common::failf("machine id {} is empty", idPath);
  return id;
}

// Reads exactly kSaltLen bytes at salt, so the caller guarantees that many. The same id and salt
// give the same key, which is how opening recovers the key used for sealing.
common::Result<common::Bytes> deriveKey(std::string_view machineId, const std::uint8_t* salt) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return common::fail("HKDF unavailable");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context keeps its own reference to the algorithm, so this one can be dropped before the
  // context is used.
  EVP_KDF_free(kdf);
  if (ctx == nullptr) return common::fail("HKDF unavailable");
  // A writable array because the parameter constructor takes a non-const char pointer; the length
  // 0 passed with it tells OpenSSL to measure the string.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(machineId.data()),
                                        machineId.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt),
                                        kSaltLen),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(kLabel.data()),
                                        kLabel.size()),
      OSSL_PARAM_construct_end(),
  };
  common::Bytes key(32);
  int ok = EVP_KDF_derive(ctx, key.data(), key.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) return common::fail("HKDF derivation failed");
  return key;
}

}  // namespace

void setMachineIdPath(std::string path) {
  std::lock_guard lock(pathMu);
  pathOverride = std::move(path);
}

std::string machineIdPath() {
  std::lock_guard lock(pathMu);
  return pathOverride.empty() ? std::string(kDefaultMachineIdPath) : pathOverride;
}

common::Result<common::Bytes> protectForMachine(std::string_view data) {
  return protectForMachine(data, machineIdPath());
}

common::Result<common::Bytes> unprotectForMachine(std::string_view blob) {
  return unprotectForMachine(blob, machineIdPath());
}

common::Result<common::Bytes> protectForMachine(std::string_view data, const std::string& idPath) {
  auto id = readMachineId(idPath);
  if (!id) return common::fail(id.error());

  // GCM ciphertext is as long as its input, so the full size is known up front: 32 bytes of data
  // give 29 + 32 + 16 = 77.
  common::Bytes out(kHeaderLen + data.size() + kTagLen);
  out[0] = kVersion;
  auto salt = common::randomBytes(kSaltLen);
  if (!salt) return common::fail(salt.error());
  auto nonce = common::randomBytes(kNonceLen);
  if (!nonce) return common::fail(nonce.error());
  std::copy(salt->begin(), salt->end(), out.begin() + 1);
  std::copy(nonce->begin(), nonce->end(), out.begin() + 1 + kSaltLen);

  auto key = deriveKey(*id, salt->data());
  if (!key) return common::fail(key.error());
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The order matters: a null output pointer feeds the version byte in as associated data, which
  // has to precede the data, and the tag can be fetched only after the final step. For 32 bytes of
  // data the tag lands at offset 29 + 32 = 61.
  bool ok =
      ctx &&
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), nonce->data()) == 1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, out.data(), 1) == 1 &&
      EVP_EncryptUpdate(ctx.get(), out.data() + kHeaderLen, &len,
                        reinterpret_cast<const unsigned char*>(data.data()),
                        static_cast<int>(data.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), out.data() + kHeaderLen + len, &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen),
                          out.data() + kHeaderLen + data.size()) == 1;
  // Runs before the result is checked, so the key is erased on failure too.
  common::wipe(*key);
  if (!ok) return common::fail("AES-GCM seal failed");
  return out;
}

common::Result<common::Bytes> unprotectForMachine(std::string_view blob,
                                                  const std::string& idPath) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(blob.data());
  // The size test comes first so that b[0] is not read from an empty blob. The smallest accepted
  // blob is 29 + 16 = 45 bytes, which is sealed empty data.
  if (blob.size() < kHeaderLen + kTagLen || b[0] != kVersion) {
    return common::fail(std::string(kMachineKeyInvalidData));
  }
  auto id = readMachineId(idPath);
  if (!id) return common::fail(id.error());
  auto key = deriveKey(*id, b + 1);
  if (!key) return common::fail(key.error());

  const std::size_t ctLen = blob.size() - kHeaderLen - kTagLen;
  common::Bytes out(ctLen);
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // Mirrors the sealing steps. The expected tag must be set before the final call, because that
  // call compares it; until it succeeds, out holds unverified plaintext.
  bool ok = ctx &&
            EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(),
                               b + 1 + kSaltLen) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, b, 1) == 1 &&
            EVP_DecryptUpdate(ctx.get(), out.data(), &len, b + kHeaderLen,
                              static_cast<int>(ctLen)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen),
                                const_cast<std::uint8_t*>(b + kHeaderLen + ctLen)) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &len) == 1;
  common::wipe(*key);
  // A different machine id, or a changed salt, nonce, ciphertext or tag, all surface as the same
  // failed tag check, hence one message. The unverified plaintext is wiped before returning.
  if (!ok) {
    common::wipe(out);
    return common::fail(std::string(kMachineKeyWrongMachine));
  }
  return out;
}

}  // namespace kessimbar::platform
