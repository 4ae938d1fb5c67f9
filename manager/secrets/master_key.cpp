#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/files.hpp"
#include "common/gotext.hpp"
#include "common/paths.hpp"
#include "manager/secrets/secrets.hpp"
#include "platform/folders.hpp"
#include "platform/machine_key.hpp"

namespace kessimbar::manager {

namespace {

constexpr std::string_view kNotProvisioned =
    "master key not provisioned (run as the daemon's user: kessimbar-manager "
    "provision-secret-key)";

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

// Creates `path` with `data` and `mode` only when nothing exists there: the bytes are staged in
// a temporary file and linked to the final name (a link never replaces). false when `path`
// already existed. Errors read "write <path>: ...".
common::Result<bool> createNoClobber(const std::string& path, std::string_view data, mode_t mode) {
  auto failed = [&](const common::Error& e) {
    return common::fail(common::Error::fromErrno("write " + path, e.sysErrno()));
  };
  auto staged = common::StagedFile::create(path, mode);
  if (!staged) return failed(staged.error());
  if (auto st = staged->write(data); !st) return failed(st.error());
  auto created = staged->commitNoClobber();
  if (!created) return failed(created.error());
  return *created;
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
  if (common::lexists(*path)) return std::string("master key already present");

  auto key = common::randomBytes(32);
  if (!key) return common::fail(key.error());
  auto blob = platform::protectForMachine(common::asView(*key));
  common::wipe(*key);
  if (!blob)
    return common::failWrap("DPAPI protect",
                            common::Error::wrap("DPAPI call failed", blob.error()));
  if (auto st = common::mkdirAll(common::pathDir(*path), 0755); !st)
    return common::fail(st.error());
  auto created = createNoClobber(*path, common::asView(*blob), 0600);
  if (!created) return common::fail(created.error());
  if (!*created) return std::string("master key already present");
  return "master key provisioned (sealed to /etc/machine-id) at " + *path;
}

common::Result<std::string> deleteMasterKey() {
  auto path = masterKeyFilePath();
  if (!path) return common::fail(path.error());
  if (!common::lexists(*path)) return std::string("no master key present");
  if (::unlink(path->c_str()) != 0) {
    if (errno == ENOENT) return std::string("no master key present");
    return common::fail(common::Error::fromErrno("remove " + *path, errno));
  }
  return std::string("master key blob deleted");
}

}  // namespace kessimbar::manager
