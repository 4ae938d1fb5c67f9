/*
 * Stores a vault as two files and reads them back. WriteVault turns the metadata into compact
 * JSON, seals it under the key and puts salt and box in place through writeAtomic. Reading is
 * split: the salt and the sealed bytes can be fetched without a key, and TryUnlock then needs the
 * key but no file access. Errors travel as Status or Result values.
 */
#include "manager/vault/vault.hpp"

#include <sys/stat.h>

#include <chrono>

#include "common/files.hpp"
#include "common/paths.hpp"

namespace kessimbar::manager::vault {

using common::Error;
using common::Result;
using common::Status;

common::json::Value toJSON(const VaultMetadata& m) {
  common::json::Value v = common::json::Value::object();
  v["serverId"] = m.ServerID;
  if (!m.Name.empty()) v["name"] = m.Name;
  v["port"] = m.Port;
  v["createdAt"] = m.CreatedAt;
  return v;
}

std::int64_t nowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

Status writeAtomic(const std::string& path, std::string_view data, mode_t mode) {
  auto staged = common::StagedFile::create(path, mode);
  if (!staged) return common::fail(staged.error());
  // An early return here leaves the old file at the path as it was, since only commitReplace
  // touches it.
  if (auto st = staged->write(data); !st) return st;
  return staged->commitReplace();
}

Status WriteVault(const std::string& vaultDir, const Bytes& salt, const Key& key,
                  const VaultMetadata& meta) {
  if (auto st = common::mkdirAll(vaultDir, 0700); !st) {
    return common::failWrap("mkdir vault", st.error());
  }
  // Checked after the mkdir, so a salt of the wrong length still leaves the new directory behind,
  // but no file in it.
  if (salt.size() != kSaltLen) {
    return common::failf("WriteVault: bad salt length {} (want {})", salt.size(), kSaltLen);
  }
  std::string json;
  // Serialising may throw; the exception is turned into a Status here so that callers see one kind
  // of failure.
  try {
    json = common::json::compact(toJSON(meta));
  } catch (const std::exception& e) {
    return common::failWrap("marshal meta", Error(e.what()));
  }
  auto sealed = Seal(key, json);
  // Wiped before the result is looked at, so the plain JSON is cleared whether or not sealing
  // worked.
  common::wipe(json);
  if (!sealed) return common::failWrap("seal meta", sealed.error());
  // The salt goes first. If the second write fails in a new directory, only vault.salt exists and
  // IsVaultDir does not accept it.
  if (auto st =
          writeAtomic(common::pathJoin({vaultDir, kVaultSaltFile}), common::asView(salt), 0600);
      !st) {
    return st;
  }
  return writeAtomic(common::pathJoin({vaultDir, kVaultMetaFile}), common::asView(*sealed), 0600);
}

Result<Bytes> ReadVaultSalt(const std::string& vaultDir) {
  auto data = common::readFile(common::pathJoin({vaultDir, kVaultSaltFile}));
  if (!data) return common::fail(data.error());
  if (data->size() != kSaltLen) {
    return common::failf("vault.salt has unexpected length {} (want {})", data->size(), kSaltLen);
  }
  return Bytes(data->begin(), data->end());
}

Result<Bytes> ReadVaultSealed(const std::string& vaultDir) {
  auto data = common::readFile(common::pathJoin({vaultDir, kVaultMetaFile}));
  if (!data) return common::fail(data.error());
  return Bytes(data->begin(), data->end());
}

Result<VaultMetadata> TryUnlock(std::string_view sealed, const Key& key) {
  auto plain = Open(key, sealed);
  // A wrong key and a damaged box end in the same text, so the caller cannot tell them apart.
  if (!plain) return common::fail("unlock failed");
  auto doc = common::json::parse(common::asView(*plain));
  common::wipe(*plain);
  // A JSON null is accepted and yields default metadata; arrays, numbers and strings are refused.
  if (!doc || !(doc->is_object() || doc->is_null())) return common::fail("unlock failed");
  VaultMetadata meta;
  if (doc->is_object()) {
    common::json::ObjectReader r(*doc, "VaultMetadata");
    r.get("serverId", meta.ServerID);
    r.get("name", meta.Name);
    r.get("port", meta.Port);
    r.get("createdAt", meta.CreatedAt);
    // The reader remembers a failed get, so one check after the four fields is enough. A port
    // given as text ends here.
    if (!r.status()) return common::fail("unlock failed");
  }
  return meta;
}

bool IsVaultDir(const std::string& path) {
  struct stat st {};
  return ::stat(common::pathJoin({path, kVaultSaltFile}).c_str(), &st) == 0 &&
         ::stat(common::pathJoin({path, kVaultMetaFile}).c_str(), &st) == 0;
}

}  // namespace kessimbar::manager::vault
