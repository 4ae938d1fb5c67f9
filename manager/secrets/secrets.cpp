#include "manager/secrets/secrets.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "common/ascii.hpp"
#include "common/files.hpp"
#include "common/gotext.hpp"
#include "common/ids.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"
#include "manager/roots/bundle.hpp"

namespace kessimbar::manager {

namespace json = common::json;

namespace {

constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;

std::mutex secretCacheMu;
std::unordered_map<std::string, std::vector<std::string>> secretCache;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

common::Result<const EVP_CIPHER*> cipherFor(const common::Bytes& key) {
  switch (key.size()) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
    default:
      return common::failf("crypto/aes: invalid key size {}", key.size());
  }
}

common::Result<SecretMap> decodeSecretMap(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return common::fail(doc.error());
  SecretMap out;
  if (doc->is_null()) return out;
  if (!doc->is_object()) {
    return common::fail(json::unmarshalTypeError(*doc, "map[string]string"));
  }
  std::optional<common::Error> firstErr;
  for (const auto& [name, value] : doc->items()) {
    if (value.is_string()) {
      out[name] = value.get<std::string>();
    } else if (value.is_null()) {
      out[name] = "";
    } else if (!firstErr) {
      firstErr = json::unmarshalTypeError(value, "string");
    }
  }
  if (firstErr) return common::fail(*firstErr);
  return out;
}

std::string encodeSecretMap(const SecretMap& secrets) {
  json::Value v = json::Value::object();
  for (const auto& [name, value] : secrets) v[name] = value;
  return json::compact(v);
}

common::Result<SecretMap> loadWithKey(const common::Bytes& key, const std::string& path) {
  common::removeStaleStagedFiles(path);
  auto data = common::readFile(path);
  if (!data) {
    if (data.error().isNotExist()) return SecretMap{};
    return common::fail(data.error());
  }
  auto plain = gcmDecrypt(key, *data);
  if (!plain) return common::failWrap("decrypt secrets", plain.error());
  auto map = decodeSecretMap(*plain);
  common::wipe(*plain);
  return map;
}

common::Status saveWithKey(const common::Bytes& key, const std::string& path,
                           const SecretMap& secrets) {
  std::string plain = encodeSecretMap(secrets);
  auto sealed = gcmEncrypt(key, plain);
  common::wipe(plain);
  if (!sealed) return common::fail(sealed.error());
  if (auto st = common::mkdirAll(common::pathDir(path), 0755); !st) return st;
  return common::writeFileAtomic(path, common::asView(*sealed), 0600);
}

// Load, change, save under the store's lock.
template <class Change>
common::Status modifyStore(std::string_view store, Change&& change) {
  auto key = masterKey();
  if (!key) return common::fail(key.error());
  auto path = secretFilePath(store);
  if (!path) return common::fail(path.error());
  const std::string dir = common::pathDir(*path);
  if (auto st = common::mkdirAll(dir, 0755); !st) return st;
  // An exclusive cross-process lock of the store, dropped when `lock` goes.
  auto lock = common::lockFile(common::pathJoin({dir, ".secrets.lock"}));
  if (!lock) return common::fail(lock.error());
  auto map = loadWithKey(*key, *path);
  if (!map) return common::fail(map.error());
  change(*map);
  auto st = saveWithKey(*key, *path, *map);
  common::wipe(*key);
  return st;
}

}  // namespace

common::Result<common::Bytes> gcmEncrypt(const common::Bytes& key, std::string_view plaintext) {
  auto cipher = cipherFor(key);
  if (!cipher) return common::fail(cipher.error());
  common::Bytes out(kNonceLen + plaintext.size() + kTagLen);
  auto nonce = common::randomBytes(kNonceLen);
  if (!nonce) return common::fail(nonce.error());
  std::copy(nonce->begin(), nonce->end(), out.begin());
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = ctx &&
            EVP_EncryptInit_ex(ctx.get(), *cipher, nullptr, key.data(), nonce->data()) == 1 &&
            EVP_EncryptUpdate(ctx.get(), out.data() + kNonceLen, &len,
                              reinterpret_cast<const unsigned char*>(plaintext.data()),
                              static_cast<int>(plaintext.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceLen + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen),
                                out.data() + kNonceLen + plaintext.size()) == 1;
  if (!ok) return common::fail("cipher: encryption failed");
  return out;
}

common::Result<std::string> gcmDecrypt(const common::Bytes& key, std::string_view data) {
  auto cipher = cipherFor(key);
  if (!cipher) return common::fail(cipher.error());
  if (data.size() < kNonceLen) return common::fail("ciphertext too short");
  const auto* b = reinterpret_cast<const unsigned char*>(data.data());
  if (data.size() < kNonceLen + kTagLen)
    return common::fail("cipher: message authentication failed");
  const std::size_t ctLen = data.size() - kNonceLen - kTagLen;
  std::string out(ctLen, '\0');
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), *cipher, nullptr, key.data(), b) == 1 &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                        b + kNonceLen, static_cast<int>(ctLen)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen),
                          const_cast<unsigned char*>(b + kNonceLen + ctLen)) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &len) == 1;
  if (!ok) {
    common::wipe(out);
    return common::fail("cipher: message authentication failed");
  }
  return out;
}

common::Result<std::string> secretFilePath(std::string_view store) {
  auto root = resolveInstancesRoot();
  if (!root) return common::fail(root.error());
  if (auto st = common::checkPathID(store, "store"); !st) return common::fail(st.error());
  return common::pathJoin({*root, store, "secrets.enc"});
}

common::Result<SecretMap> loadSecretMap(std::string_view store) {
  auto key = masterKey();
  if (!key) return common::fail(key.error());
  auto path = secretFilePath(store);
  if (!path) return common::fail(path.error());
  auto map = loadWithKey(*key, *path);
  common::wipe(*key);
  return map;
}

common::Status saveSecretMap(std::string_view store, const SecretMap& secrets) {
  return modifyStore(store, [&](SecretMap& map) { map = secrets; });
}

common::Status setSecret(std::string_view store, std::string_view name, std::string_view value) {
  auto st =
      modifyStore(store, [&](SecretMap& map) { map[std::string(name)] = std::string(value); });
  if (!st) return st;
  invalidateSecretCache(store);
  return {};
}

common::Result<std::string> getSecret(std::string_view store, std::string_view name) {
  auto map = loadSecretMap(store);
  if (!map) return common::fail(map.error());
  auto it = map->find(std::string(name));
  if (it == map->end()) return common::failf("no secret {} for {}", common::goQuote(name), store);
  return it->second;
}

common::Status deleteSecret(std::string_view store, std::string_view name) {
  auto st = modifyStore(store, [&](SecretMap& map) { map.erase(std::string(name)); });
  if (!st) return st;
  invalidateSecretCache(store);
  return {};
}

std::optional<std::vector<std::string>> listSecretNames(std::string_view store) {
  auto map = loadSecretMap(store);
  if (!map) return std::nullopt;
  std::vector<std::string> names;
  names.reserve(map->size());
  for (const auto& entry : *map) names.push_back(entry.first);
  return names;
}

std::vector<std::string> serverSecretEnv(std::string_view serverId) {
  auto map = loadSecretMap(serverId);
  std::lock_guard lock(secretCacheMu);
  if (!map) {
    auto it = secretCache.find(std::string(serverId));
    return it == secretCache.end() ? std::vector<std::string>{} : it->second;
  }
  std::vector<std::string> env;
  env.reserve(map->size());
  for (const auto& [name, value] : *map) env.push_back(name + "=" + value);
  secretCache[std::string(serverId)] = env;
  return env;
}

void invalidateSecretCache(std::string_view store) {
  std::lock_guard lock(secretCacheMu);
  secretCache.erase(std::string(store));
}

bool isReservedSecretName(std::string_view name) {
  const std::string upper = common::asciiUpper(common::trimSpace(name));
  static constexpr std::string_view kReserved[] = {"PWD",
                                                   "HOME",
                                                   "PATH",
                                                   "USER",
                                                   "SHELL",
                                                   "TMPDIR",
                                                   "LOGNAME",
                                                   "LD_PRELOAD",
                                                   "NODE_OPTIONS",
                                                   "LD_LIBRARY_PATH",
                                                   "DYLD_LIBRARY_PATH",
                                                   "DYLD_INSERT_LIBRARIES"};
  for (std::string_view r : kReserved) {
    if (upper == r) return true;
  }
  return upper.starts_with("KESSIMBAR_") || upper.starts_with("LD_") || upper.starts_with("DYLD_");
}

bool serverInstanceExists(std::string_view serverId) {
  if (!common::validPathID(serverId)) return false;
  auto root = resolveInstancesRoot();
  if (!root) return false;
  return common::isDir(common::pathJoin({*root, serverId, "server"}));
}

}  // namespace kessimbar::manager
