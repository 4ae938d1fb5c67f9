#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/gotext.hpp"
#include "common/paths.hpp"
#include "manager/secrets/secrets.hpp"
#include "platform/folders.hpp"
#include "platform/machine_key.hpp"

namespace kessimbar::manager {

namespace {

constexpr std::string_view kNotProvisioned =
    "master key not provisioned (run as Administrator: kessimbar-manager provision-secret-key)";

// Go's hex.DecodeString, with its error texts.
common::Result<common::Bytes> decodeHex(std::string_view s) {
  common::Bytes out;
  out.reserve(s.size() / 2);
  auto invalid = [](unsigned char c) {
    std::string text =
        fmt::format("encoding/hex: invalid byte: U+{:04X}", static_cast<unsigned>(c));
    if (common::isPrint(c)) {
      text += " '";
      common::appendRune(text, c);
      text += "'";
    }
    return common::fail(text);
  };
  std::size_t i = 0;
  for (; i + 1 < s.size(); i += 2) {
    int hi = common::hexDigitValue(s[i]);
    if (hi < 0) return invalid(static_cast<unsigned char>(s[i]));
    int lo = common::hexDigitValue(s[i + 1]);
    if (lo < 0) return invalid(static_cast<unsigned char>(s[i + 1]));
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  if (s.size() % 2 == 1) {
    if (common::hexDigitValue(s[i]) < 0) return invalid(static_cast<unsigned char>(s[i]));
    return common::fail("encoding/hex: odd length hex string");
  }
  return out;
}

void syncDirOf(const std::string& path) {
  int dfd = ::open(common::pathDir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  (void)::fsync(dfd);
  ::close(dfd);
}

// Creates `path` with `data` and `mode` only when nothing exists there: the bytes go to a
// temporary file first, which is then hard-linked to the final name (link never replaces).
// false when `path` already existed.
common::Result<bool> createNoClobber(const std::string& path, std::string_view data, mode_t mode) {
  const std::string tmp =
      common::pathJoin({common::pathDir(path), "." + common::pathBase(path) + ".tmp-" +
                                                   common::hexEncode(common::randomBytes(8))});
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return common::fail(common::Error::fromErrno("write " + path, errno));
  int err = 0;
  if (::fchmod(fd, mode) != 0) err = errno;
  for (std::string_view rest = data; err == 0 && !rest.empty();) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno != EINTR) err = errno;
      continue;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  if (err == 0 && ::link(tmp.c_str(), path.c_str()) != 0) err = errno;
  ::unlink(tmp.c_str());
  if (err == EEXIST) return false;
  if (err != 0) return common::fail(common::Error::fromErrno("write " + path, err));
  syncDirOf(path);
  return true;
}

bool pathPresent(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

common::Result<std::string> masterKeyFilePath() {
  const std::string base = platform::programDataDir();
  if (base.empty()) return common::fail("ProgramData not set");
  return common::pathJoin({base, "Kessimbar", "master.key.dpapi"});
}

common::Result<common::Bytes> loadMasterKey() {
  auto path = masterKeyFilePath();
  if (!path) return common::fail(path.error());
  auto blob = common::readFile(*path);
  if (!blob) return common::fail(std::string(kNotProvisioned));
  auto key = platform::unprotectForMachine(*blob);
  if (!key) return common::failWrap("DPAPI call failed", key.error());
  return key;
}

common::Result<common::Bytes> masterKey() {
  const std::string env = platform::getEnv("KESSIMBAR_MASTER_KEY");
  if (!env.empty()) return decodeHex(common::trimSpace(env));
  return loadMasterKey();
}

common::Result<std::string> provisionMasterKey() {
  auto path = masterKeyFilePath();
  if (!path) return common::fail(path.error());
  if (pathPresent(*path)) return std::string("master key already present");

  common::Bytes key = common::randomBytes(32);
  auto blob = platform::protectForMachine(common::asView(key));
  common::wipe(key);
  if (!blob)
    return common::failWrap("DPAPI protect",
                            common::Error::wrap("DPAPI call failed", blob.error()));
  if (auto st = common::mkdirAll(common::pathDir(*path), 0755); !st)
    return common::fail(st.error());
  auto created = createNoClobber(*path, common::asView(*blob), 0600);
  if (!created) return common::fail(created.error());
  if (!*created) return std::string("master key already present");
  return "master key provisioned (DPAPI machine scope) at " + *path;
}

common::Result<std::string> deleteMasterKey() {
  auto path = masterKeyFilePath();
  if (!path) return common::fail(path.error());
  if (!pathPresent(*path)) return std::string("no master key present");
  if (::unlink(path->c_str()) != 0) {
    if (errno == ENOENT) return std::string("no master key present");
    return common::fail(common::Error::fromErrno("remove " + *path, errno));
  }
  return std::string("master key blob deleted");
}

}  // namespace kessimbar::manager
