#include "manager/vault/vault.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include "common/paths.hpp"

namespace kessimbar::manager::vault {

using common::Error;
using common::Result;
using common::Status;

namespace {

// One mutex per target path, kept while any writer of that path holds it.
class PathLocks {
 public:
  std::shared_ptr<std::mutex> acquire(const std::string& path) {
    std::lock_guard<std::mutex> g(mu_);
    auto& weak = locks_[path];
    auto m = weak.lock();
    if (!m) {
      m = std::make_shared<std::mutex>();
      weak = m;
    }
    // Forget entries whose writers are all gone, so the table does not grow without bound.
    for (auto it = locks_.begin(); it != locks_.end();) {
      it = it->second.expired() ? locks_.erase(it) : std::next(it);
    }
    return m;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::weak_ptr<std::mutex>> locks_;
};

PathLocks& pathLocks() {
  static PathLocks* locks = new PathLocks();  // never destroyed: writers may run at exit
  return *locks;
}

Status writeWhole(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::fail(Error::fromErrno("write " + path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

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
  auto lock = pathLocks().acquire(path);
  std::lock_guard<std::mutex> g(*lock);

  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return common::fail(Error::fromErrno("open " + tmp, errno));
  Status st;
  if (::fchmod(fd, mode) != 0) st = common::fail(Error::fromErrno("chmod " + tmp, errno));
  if (st) st = writeWhole(fd, data, tmp);
  if (st && ::fsync(fd) != 0) st = common::fail(Error::fromErrno("sync " + tmp, errno));
  if (::close(fd) != 0 && st) st = common::fail(Error::fromErrno("close " + tmp, errno));
  if (!st) return st;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return common::fail(Error::fromErrno("rename " + tmp + " " + path, errno));
  }
  return {};
}

Status WriteVault(const std::string& vaultDir, const Bytes& salt, const Key& key,
                  const VaultMetadata& meta) {
  if (auto st = common::mkdirAll(vaultDir, 0700); !st) {
    return common::failWrap("mkdir vault", st.error());
  }
  if (salt.size() != kSaltLen) {
    return common::failf("WriteVault: bad salt length {} (want {})", salt.size(), kSaltLen);
  }
  std::string json;
  try {
    json = common::json::compact(toJSON(meta));
  } catch (const std::exception& e) {
    return common::failWrap("marshal meta", Error(e.what()));
  }
  auto sealed = Seal(key, json);
  common::wipe(json);
  if (!sealed) return common::failWrap("seal meta", sealed.error());
  if (auto st = writeAtomic(common::pathJoin({vaultDir, kVaultSaltFile}), common::asView(salt),
                            0600);
      !st) {
    return st;
  }
  return writeAtomic(common::pathJoin({vaultDir, kVaultMetaFile}), common::asView(*sealed),
                     0600);
}

Result<Bytes> ReadVaultSalt(const std::string& vaultDir) {
  auto data = common::readFile(common::pathJoin({vaultDir, kVaultSaltFile}));
  if (!data) return common::fail(data.error());
  if (data->size() != kSaltLen) {
    return common::failf("vault.salt has unexpected length {} (want {})", data->size(),
                         kSaltLen);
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
  if (!plain) return common::fail("unlock failed");
  auto doc = common::json::parse(common::asView(*plain));
  common::wipe(*plain);
  if (!doc || !(doc->is_object() || doc->is_null())) return common::fail("unlock failed");
  VaultMetadata meta;
  if (doc->is_object()) {
    common::json::ObjectReader r(*doc, "VaultMetadata");
    r.get("serverId", meta.ServerID);
    r.get("name", meta.Name);
    r.get("port", meta.Port);
    r.get("createdAt", meta.CreatedAt);
    if (!r.status()) return common::fail("unlock failed");
  }
  return meta;
}

bool IsVaultDir(const std::string& path) {
  struct stat st{};
  return ::stat(common::pathJoin({path, kVaultSaltFile}).c_str(), &st) == 0 &&
         ::stat(common::pathJoin({path, kVaultMetaFile}).c_str(), &st) == 0;
}

}  // namespace kessimbar::manager::vault
